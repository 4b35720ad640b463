// Real-world images made by other programs: each opens or is refused as its
// origin says, and reads its known content; the Windows dynamic image, whose
// blocks leave gaps and are out of index order, also takes random writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/ql_status.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FixtureCase {
    const char *gz_name;
    int32_t open_code;   // 0: opens
    const char *sha256;  // content when it opens
    const char *beside;  // another fixture unpacked into the same folder, under this name ("from=to")
};

const FixtureCase kFixtures[] = {
    {"windows-dynamic-512m.vhd.gz", 0, "c461afded0b54cc1cfb5441e08f4d7f9d699d2eff7d9526d1cf6ad227da26683", nullptr},
    {"windows-fixed-10m.vhd.gz", 0, "fa0490edf13cf9699ac7ead2b2024f2ec7921f583ff824039bca0529055e409d", nullptr},
    {"qemu-dynamic-ext2-4m.vhd.gz", 0, "870be7ae16c1fa8faab05c6eb9205dc9a7ae35c5f552c5cf8a267c0bc6a5cb99", nullptr},
    // Its parent (C:\...\fat-parent.vhd, .\fat-parent.vhd) is not there.
    {"windows-differencing-4m-noparent.vhd.gz", -2, nullptr, nullptr},
    // Dynamic header checksum is wrong.
    {"qemu-dynamic-100k.vhd.gz", -87, nullptr, nullptr},
    // Names "image.vhd" only in Parent Unicode Name; that parent is damaged and its Time Stamp differs.
    {"differencing-100k-of-qemu-dynamic-100k.vhd.gz", -87, nullptr, "qemu-dynamic-100k.vhd.gz=image.vhd"},
};

void UnpackBeside(const qltest::TempDir &dir, const char *spec) {
    const std::string text = spec;
    const size_t equals = text.find('=');
    const std::string unpacked = qltest::UnpackFixture(dir, text.substr(0, equals));
    std::filesystem::rename(unpacked, dir.file(text.substr(equals + 1)));
}

TEST(EngineFixtures, OpenOrRefuseAndReadKnownContent) {
    for (const FixtureCase &c : kFixtures) {
        SCOPED_TRACE(c.gz_name);
        qltest::TempDir dir;
        if (c.beside != nullptr) UnpackBeside(dir, c.beside);
        const std::string path = qltest::UnpackFixture(dir, c.gz_name);
        const Bytes before = qltest::ReadFile(path);
        for (const bool unbuffered : {false, true}) {
            SCOPED_TRACE(unbuffered ? "unbuffered" : "buffered");
            const QlVhdOpenOptions options = qltest::Options(4, true, unbuffered);
            QlVhdImage *image = nullptr;
            QlOsSetLastError(0);
            const QlStatus st = QlVhdOpen(path.c_str(), &options, &image);
            EXPECT_EQ(st.code, c.open_code) << "line " << st.line << " of " << st.file;
            if (st.code == 0 && c.sha256 != nullptr) {
                EXPECT_EQ(qltest::Sha256Hex(qltest::ReadWholeDisk(image)), c.sha256);
            }
            QlVhdClose(image);
        }
        EXPECT_EQ(qltest::ReadFile(path), before) << "opening changed the file";
    }
}

// Random writes into the image from Windows: into its blocks (gaps between
// them, out of index order) and into new ones, read back through the library
// and through qemu-img.
TEST(EngineFixtures, WindowsDynamicTakesRandomWrites) {
    qltest::TempDir dir;
    const std::string path = qltest::UnpackFixture(dir, "windows-dynamic-512m.vhd.gz");
    for (const uint32_t cache_units : {1u, 4u}) {
        SCOPED_TRACE("cache units " + std::to_string(cache_units));
        const QlVhdOpenOptions options = qltest::Options(cache_units);
        QlVhdImage *image = nullptr;
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        Bytes expected = qltest::ReadWholeDisk(image);
        std::mt19937_64 rng(cache_units);
        for (int i = 0; i < 300; ++i) {
            const uint64_t sectors = 1 + rng() % 2048;
            // Mostly the first 64 MiB, where the Windows image holds its blocks; sometimes anywhere.
            const uint64_t span = (rng() % 4 == 0 ? expected.size() : 64 << 20) / 512;
            const uint64_t offset = (rng() % (span - sectors)) * 512;
            const Bytes data = qltest::RandomBytes(rng, sectors * 512);
            const QlStatus st = QlVhdWrite(image, data.data(), offset, static_cast<uint32_t>(data.size()));
            ASSERT_EQ(st.code, 0) << "write " << i << " at " << offset << ": line " << st.line << " of " << st.file;
            std::copy(data.begin(), data.end(), expected.begin() + static_cast<ptrdiff_t>(offset));
            if (i % 50 == 49) {
                Bytes check(data.size());
                ASSERT_EQ(QlVhdRead(image, check.data(), offset, static_cast<uint32_t>(check.size())).code, 0);
                ASSERT_EQ(check, data);
            }
        }
        QlVhdClose(image);

        const QlVhdOpenOptions read_only = qltest::Options(2, true);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &read_only, &image).code, 0);
        EXPECT_TRUE(qltest::ReadWholeDisk(image) == expected) << "library reads other bytes after reopen";
        QlVhdClose(image);
        if (!qltest::HaveProgram("qemu-img")) continue;
        const std::string raw = dir.file("converted.raw");
        const qltest::CommandResult r =
            qltest::RunCommand("qemu-img convert -f vpc -O raw " + qltest::Quote(path) + " " + qltest::Quote(raw));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(qltest::ReadFile(raw) == expected) << "qemu-img reads other bytes";
    }
}

}  // namespace

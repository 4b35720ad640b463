// Images from qemu-img: they open and read what qemu-img reads; after random
// writes through the library qemu-img reads the model's bytes and libvhdi's
// vhdiinfo accepts the file.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each row becomes one qemu-img create call: subformat and force_size go into the -o options, size
// is the last argument.
struct InteropCase {
    const char *subformat;
    const char *size;  // as qemu-img takes it
    bool force_size;
};

// 10000000, 3000000 and 1048577 are no multiples of 512, so the disk cannot have exactly that many
// bytes. A row's position sets its seed: a row inserted in the middle changes the random data of
// the rows behind it.
const InteropCase kCases[] = {
    {"dynamic", "4M", false},       {"dynamic", "4M", true},     {"dynamic", "10000000", false},
    {"dynamic", "10000000", true},  {"dynamic", "1048577", true}, {"dynamic", "33554432", false},
    {"fixed", "4M", false},         {"fixed", "4M", true},       {"fixed", "3000000", false},
    {"fixed", "3000000", true},
};

std::string Name(const InteropCase &c) {
    return std::string(c.subformat) + " " + c.size + (c.force_size ? " force_size" : "");
}

// What qemu-img reads of the image. qemu counts a fixed image's footer sector
// as disk data, so only the library's Current Size bytes are compared.
Bytes QemuContent(const qltest::TempDir &dir, const std::string &path, size_t disk_size) {
    // Both calls for one image use this name, so the second conversion replaces the first; the
    // caller keeps the first result in memory.
    const std::string raw = dir.file("qemu.raw");
    const qltest::CommandResult r =
        qltest::RunCommand("qemu-img convert -f vpc -O raw " + qltest::Quote(path) + " " + qltest::Quote(raw));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns one.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    Bytes bytes = qltest::ReadFile(raw);
    EXPECT_GE(bytes.size(), disk_size);
    // Only a surplus is cut; a result that is too short stays short and cannot equal the model.
    if (bytes.size() > disk_size) bytes.resize(disk_size);
    return bytes;
}

// Puts data into the fresh image with qemu-io, so the library reads blocks that qemu allocated.
void SeedWithQemu(const std::string &path, std::mt19937_64 &rng, uint64_t disk_size) {
    if (!qltest::HaveProgram("qemu-io")) return;
    std::string commands;
    for (int i = 0; i < 6; ++i) {
        const uint64_t length = (1 + rng() % 256) * 512;
        // Needs a disk of more than 256 sectors, or the difference can be zero or wrap. With 2048
        // sectors and a length of 256 the start is one of 0 to 1791, so the last sector is never
        // seeded.
        const uint64_t offset = (rng() % ((disk_size - length) / 512)) * 512;
        // The pattern byte is 1 to 250, never 0, so seeded sectors stand out from sectors that
        // read as zeros.
        commands += " -c " + qltest::Quote("write -P " + std::to_string(1 + rng() % 250) + " " + std::to_string(offset) +
                                           " " + std::to_string(length));
    }
    const qltest::CommandResult r = qltest::RunCommand("qemu-io -f vpc" + commands + " " + qltest::Quote(path));
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

TEST(EngineInterop, QemuImagesReadAndWriteLikeQemu) {
    if (!qltest::HaveProgram("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    const bool have_vhdiinfo = qltest::HaveProgram("vhdiinfo");
    uint64_t seed = 0;
    for (const InteropCase &c : kCases) {
        SCOPED_TRACE(Name(c));
        std::mt19937_64 rng(++seed);
        qltest::TempDir dir;
        const std::string path = dir.file("q.vhd");
        const std::string options = std::string("subformat=") + c.subformat + (c.force_size ? ",force_size=on" : "");
        const qltest::CommandResult made = qltest::RunCommand("qemu-img create -q -f vpc -o " + options + " " +
                                                              qltest::Quote(path) + " " + c.size);
        ASSERT_EQ(made.exit_code, 0) << made.output;
        QlVhdImage *image = nullptr;
        QlVhdOpenOptions open_options = qltest::Options(2);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &open_options, &image).code, 0);
        QlVhdGeometry geometry{};
        ASSERT_EQ(QlVhdGetSize(image, &geometry).code, 0);
        QlVhdClose(image);
        // The size comes from the opened image and not from the table, whose text may name a size
        // that is not whole sectors. The image is closed again before qemu-io writes to the file.
        const uint64_t disk_size = geometry.total_sectors * 512;
        ASSERT_NO_FATAL_FAILURE(SeedWithQemu(path, rng, disk_size));

        Bytes model = QemuContent(dir, path, disk_size);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &open_options, &image).code, 0);
        ASSERT_TRUE(qltest::ReadWholeDisk(image) == model) << "the library reads other bytes than qemu-img";
        for (int i = 0; i < 200; ++i) {
            const uint64_t sectors = 1 + rng() % 1024;
            // The + 1 lets a write end exactly at the disk end: 1024 sectors on a disk of 2048 can
            // start at 0 to 1024.
            const uint64_t offset = (rng() % (disk_size / 512 - sectors + 1)) * 512;
            const Bytes data = rng() % 5 == 0 ? Bytes(sectors * 512) : qltest::RandomBytes(rng, sectors * 512);
            const QlStatus st = QlVhdWrite(image, data.data(), offset, static_cast<uint32_t>(data.size()));
            ASSERT_EQ(st.code, 0) << "line " << st.line << " of " << st.file;
            std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(offset));
        }
        // The file must be closed before qemu-img reads it, since written data may still lie in
        // the library's cache.
        QlVhdClose(image);
        EXPECT_TRUE(QemuContent(dir, path, disk_size) == model) << "qemu-img reads other bytes than were written";
        if (have_vhdiinfo) {
            const qltest::CommandResult info = qltest::RunCommand("vhdiinfo " + qltest::Quote(path));
            EXPECT_EQ(info.exit_code, 0) << info.output;
        }
    }
}

}  // namespace

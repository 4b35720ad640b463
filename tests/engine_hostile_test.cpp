// Damaged and hostile images: each is refused at open with a failed-check
// record, nothing crashes, and closing what the failed open left behind
// leaves the file as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/ql_status.h"
#include "qlvhd/vhd_format.h"
#include "support/hostile_images.h"
#include "support/image_builder.h"
#include "support/mem_io.h"
#include "support/test_support.h"

namespace {

using qltest::Bytes;
using qltest::HostileCase;
using qltest::HostileCases;
using qltest::MakeHostileImage;
constexpr uint64_t kDiskSize = qltest::kHostileDiskSize;
constexpr uint32_t kBlockSectors = qltest::kHostileBlockSectors;

qltest::VhdSpec Spec(uint32_t disk_type, uint64_t id_seed) { return qltest::HostileSpec(disk_type, id_seed); }
Bytes SomeContent() { return qltest::HostileContent(); }

// A refusal must come from a check in the library itself, with a line recorded and no platform
// error attached.
void ExpectCheckFailed(const QlStatus &st) {
    EXPECT_EQ(st.code, -87);
    EXPECT_EQ(st.has_os_error, 0u);
    EXPECT_EQ(st.os_error, 0u);
    EXPECT_NE(st.line, 0);
    EXPECT_STREQ(st.file, "qlvhd.cpp");
}

// Opens the image at path, from its file or (host_io) from the files of its
// folder held in memory and served through QlVhdIo; written back after the close.
class Opener {
  public:
    Opener(bool host_io, const qltest::TempDir &dir) : host_io_(host_io) {
        if (!host_io) return;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path())) memory_.Load({entry.path().string()});
    }
    [[nodiscard]] QlStatus Open(const std::string &path, const QlVhdOpenOptions &options, QlVhdImage **image) {
        return host_io_ ? memory_.Open(path, options, image) : QlVhdOpen(path.c_str(), &options, image);
    }
    void Close(QlVhdImage *image) {
        QlVhdClose(image);
        if (!host_io_) return;
        EXPECT_EQ(memory_.OpenTables(), 0u) << "a table the library was handed was not closed";
        memory_.Store();
    }

  private:
    bool host_io_;
    qltest::MemIoSet memory_;
};

constexpr bool kThroughFileAndHost[] = {false, true};

TEST(EngineHostile, DamagedImagesAreRefusedAndLeftUnchanged) {
    for (const bool host_io : kThroughFileAndHost) {
        for (const HostileCase &c : HostileCases()) {
            for (const bool read_only : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (read_only ? " read-only" : " read-write") +
                             (host_io ? " through host I/O" : ""));
                qltest::TempDir dir;
                const std::string path = MakeHostileImage(dir, c);
                if (HasFatalFailure()) return;
                const Bytes before = qltest::ReadFile(path);
                const QlVhdOpenOptions options = qltest::Options(4, read_only);
                QlVhdImage *image = nullptr;
                QlOsSetLastError(0);
                Opener opener(host_io, dir);
                const QlStatus st = opener.Open(path, options, &image);
                ExpectCheckFailed(st);
                opener.Close(image);
                EXPECT_EQ(qltest::ReadFile(path), before) << "the failed open or its close changed the file";
            }
        }
    }
}

// Differencing images whose parent chain leads back into itself.
TEST(EngineHostile, ParentChainsThatLoopAreRefused) {
    struct LoopCase {
        const char *name;
        int length;  // images in the loop
    };
    for (const bool host_io : kThroughFileAndHost) {
        for (const LoopCase c : {LoopCase{"self", 1}, LoopCase{"two", 2}, LoopCase{"three", 3}}) {
            SCOPED_TRACE(std::string(c.name) + (host_io ? " through host I/O" : ""));
            qltest::TempDir dir;
            std::vector<qltest::VhdSpec> specs;
            for (int i = 0; i < c.length; ++i) specs.push_back(Spec(4, 100 + static_cast<uint64_t>(i)));
            std::vector<std::string> paths;
            for (int i = 0; i < c.length; ++i) paths.push_back(dir.file("loop" + std::to_string(i) + ".vhd"));
            for (int i = 0; i < c.length; ++i) {
                const int next = (i + 1) % c.length;
                specs[i].parent_unique_id = specs[next].unique_id;
                specs[i].parent_time_stamp = specs[next].time_stamp;
                specs[i].parent_absolute = paths[next];
                specs[i].parent_relative = ".\\loop" + std::to_string(next) + ".vhd";
                (void)qltest::WriteImage(paths[i], specs[i], SomeContent());
            }
            const Bytes before = qltest::ReadFile(paths[0]);
            const QlVhdOpenOptions options = qltest::Options(4);
            QlVhdImage *image = nullptr;
            QlOsSetLastError(0);
            Opener opener(host_io, dir);
            ExpectCheckFailed(opener.Open(paths[0], options, &image));
            opener.Close(image);
            EXPECT_EQ(qltest::ReadFile(paths[0]), before);
        }
    }
}

// A BAT that covers less than Current Size opens; requests past it fail with -87.
TEST(EngineHostile, ShortBatOpensAndRefusesRequestsPastIt) {
    qltest::TempDir dir;
    qltest::VhdSpec spec = Spec(3, 5);
    // The disk size stays at its full value; only the table is shortened.
    spec.max_table_entries = 4;  // 4 of 16 blocks
    const Bytes content = SomeContent();
    const std::string path = dir.file("short.vhd");
    (void)qltest::WriteImage(path, spec, content);
    const QlVhdOpenOptions options = qltest::Options(2);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    constexpr uint32_t kCovered = 4 * kBlockSectors * 512;
    Bytes buffer(kCovered);
    // Ends exactly at the last covered byte, so the largest valid request from offset 0 must still
    // succeed.
    ASSERT_EQ(QlVhdRead(image, buffer.data(), 0, kCovered).code, 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin()));
    struct Request {
        uint64_t offset;
        uint32_t length;
    };
    // The first request starts right at the end of the covered range. The second straddles it,
    // with one sector inside and one outside. The third is the last sector of the disk, within the
    // disk size but far past the table.
    for (const Request r : {Request{kCovered, 512}, Request{kCovered - 512, 1024}, Request{kDiskSize - 512, 512}}) {
        SCOPED_TRACE(r.offset);
        Bytes data(r.length, 0x77);
        EXPECT_EQ(QlVhdRead(image, data.data(), r.offset, r.length).code, -87);
        // The image is open for writing, so this refusal is not due to a read-only mode.
        EXPECT_EQ(QlVhdWrite(image, data.data(), r.offset, r.length).code, -87);
    }
    QlVhdClose(image);
}

}  // namespace

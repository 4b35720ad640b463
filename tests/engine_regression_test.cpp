// Cases that once lost data or refused good images, kept so they stay mended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "qlvhd/qlvhd_image.h"
#include "support/disk_model.h"
#include "support/disks.h"
#include "support/fake_syscalls.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Disk full part-way through a window write-back that covers the old trailing
// footer: the kernel writes what fits (short pwrite), then refuses (ENOSPC).
TEST(EngineRegression, DiskFullDuringWriteBackOverTheFooterKeepsTheImage) {
    std::mt19937_64 rng(5);
    qltest::TempDir dir;
    qltest::DiskModel disk(1 << 20);
    disk.Scatter(rng, 0.1);
    qltest::VhdSpec spec;
    spec.disk_size = 1 << 20;
    spec.block_sectors = 64;
    spec.unique_id = qltest::RandomId(rng);
    const std::string path = dir.file("d.vhd");
    (void)qltest::WriteImage(path, spec, disk.own_data(), disk.own_sectors());
    const Bytes before = disk.Contents();

    QlVhdOpenOptions options = qltest::Options(4);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    ASSERT_EQ(QlVhdFlush(image).code, 0);
    // Find an unallocated block and write a new block there (appended in the window).
    Bytes data = qltest::RandomBytes(rng, 4096);
    uint64_t target = 0;
    for (uint64_t b = 0; b < 32; ++b) {
        const uint64_t off = b * 64 * 512;
        if (std::all_of(before.begin() + off, before.begin() + off + 64 * 512, [](uint8_t x) { return x == 0; })) {
            target = off;
            break;
        }
    }
    ASSERT_EQ(QlVhdWrite(image, data.data(), target, 4096).code, 0);
    {
        qltest::FaultInjector faults;
        faults.ShortTransfer(qltest::Call::kPwrite, 1, 1024);
        for (uint64_t n = 2; n < 50; ++n) faults.FailCall(qltest::Call::kPwrite, n, ENOSPC);
        const QlStatus st = QlVhdFlush(image);
        EXPECT_EQ(st.code, -112);
        // Crash here: the file as it lies now.
        const std::string copy = dir.file("copy.vhd");
        qltest::WriteFile(copy, qltest::ReadFile(path));
        QlVhdImage *c = nullptr;
        const QlVhdOpenOptions ro = qltest::Options(2, true);
        const QlStatus oc = QlVhdOpen(copy.c_str(), &ro, &c);
        EXPECT_EQ(oc.code, 0) << "file after a failed (disk full) write-back does not open; line " << oc.line << " " << oc.file;
        QlVhdClose(c);
        // The host gives up and closes while the disk is still full.
        QlVhdClose(image);
    }
    QlVhdImage *again = nullptr;
    const QlVhdOpenOptions ro = qltest::Options(2, true);
    const QlStatus st = QlVhdOpen(path.c_str(), &ro, &again);
    EXPECT_EQ(st.code, 0) << "image no longer opens after close on a full disk; line " << st.line << " " << st.file;
    if (st.code == 0) {
        EXPECT_EQ(qltest::ReadWholeDisk(again), before);
    }
    QlVhdClose(again);
}

// Creation refuses blocks that open could not serve, and accepts large ones that it can.
TEST(EngineRegression, CreationAndOpenAgreeOnTheLargestBlocks) {
    qltest::TempDir dir;
    const std::string refused = dir.file("refused.vhd");
    const QlVhdCreateParams too_large = qltest::CreateParams(3, 8388608, 4194304);  // 2 GiB blocks
    EXPECT_EQ(QlVhdCreate(refused.c_str(), &too_large).code, -87);
    EXPECT_FALSE(std::filesystem::exists(refused));
    const std::string path = dir.file("large.vhd");
    const QlVhdCreateParams large = qltest::CreateParams(3, 8388608, 2097152);  // 1 GiB blocks
    ASSERT_EQ(QlVhdCreate(path.c_str(), &large).code, 0);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(0, true);
    const QlStatus st = QlVhdOpen(path.c_str(), &options, &image);
    EXPECT_EQ(st.code, 0) << "line " << st.line << " " << st.file;
    QlVhdClose(image);
}

// A ZRK image first used buffered (alignment 512), later opened unbuffered on a 4096-byte-sector volume.
TEST(EngineRegression, ImageUsedWith512ByteTransfersOpensOnA4096Volume) {
    qltest::TempDir dir;
    const std::string path = dir.file("z.vhd");
    const QlVhdCreateParams p = qltest::CreateParams(3, 2048 * 4, 4096);  // 4 MiB disk, 2 MiB blocks
    ASSERT_EQ(QlVhdCreate(path.c_str(), &p).code, 0);
    std::mt19937_64 rng(1);
    const Bytes data = qltest::RandomBytes(rng, 8192);
    {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions o = qltest::Options(1, false, false);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &o, &image).code, 0);
        ASSERT_EQ(image->sector_align, 512u);
        ASSERT_EQ(QlVhdWrite(image, data.data(), 0, 8192).code, 0);
        QlVhdClose(image);
    }
    qltest::Emulate4096Volume volume;
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions o = qltest::Options(1, false, true);
    const QlStatus st = QlVhdOpen(path.c_str(), &o, &image);
    EXPECT_EQ(st.code, 0) << "line " << st.line << " " << st.file;
    if (st.code == 0) {
        Bytes back(8192);
        EXPECT_EQ(QlVhdRead(image, back.data(), 0, 8192).code, 0);
        EXPECT_EQ(back, data);
    }
    QlVhdClose(image);
}

// A write-back that reaches the trailing footer puts the footer behind the
// new blocks; the space it wrote before the footer holds data from then on.
// A later write-back of those blocks (4096-byte transfers: blocks outside the
// window go through it) must not take that space for never written and skip
// its zero pieces: zeros written over data would come back as the old data.
TEST(EngineRegression, ZerosOverDataOfBlocksBehindAMovedFooterAreWritten) {
    qltest::TempDir dir;
    const std::string path = dir.file("zrk.vhd");
    constexpr uint64_t kBlock = 64 * 1024;
    (void)qltest::WriteImage(path, qltest::ZrkSpec(3, 16 * kBlock, 128, 4096), Bytes(16 * kBlock, 0));
    qltest::Emulate4096Volume volume;
    std::mt19937_64 rng(31);
    Bytes model(16 * kBlock, 0);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, false, true);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    ASSERT_EQ(image->sector_align, 4096u);
    const auto write = [&](uint64_t offset, const Bytes &data) {
        ASSERT_EQ(QlVhdWrite(image, data.data(), offset, static_cast<uint32_t>(data.size())).code, 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(offset));
    };
    for (uint64_t block = 0; block < 10; ++block) write(block * kBlock, qltest::RandomBytes(rng, kBlock));
    QlVhdClose(image);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    // New blocks, in the window, past the footer; then the window moves away and the footer goes behind them.
    write(12 * kBlock + 4096, qltest::RandomBytes(rng, 16384));
    write(13 * kBlock, qltest::RandomBytes(rng, 4096));
    write(4096, qltest::RandomBytes(rng, 4096));
    write(12 * kBlock + 4096, Bytes(16384, 0));                  // and back, to write zeros over the new data
    QlVhdClose(image);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    EXPECT_TRUE(qltest::SameDisk(qltest::ReadWholeDisk(image), model));
    QlVhdClose(image);
}
}  // namespace

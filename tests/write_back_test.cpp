// Write-back of dynamic and differencing images: the flush modes of
// QlVhdSetFlushMode (which system calls each makes, and that every mode
// leaves the same image), and the holes that write-backs leave for all-zero
// pieces of new blocks, checked against an in-memory model with runs of zeros
// written over data before and after it reached the file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace {

using qltest::AllocatedBytes;

using qltest::Call;

constexpr uint32_t kSector = 512;

struct ModeCase {
    const char *name;
    uint32_t mode;
    bool device_flushes;
    bool early_write_back;
};

constexpr ModeCase kModes[] = {
    {"device", QLVHD_FLUSH_DEVICE, true, false},
    {"none", QLVHD_FLUSH_NONE, false, false},
    {"early", QLVHD_FLUSH_EARLY, true, true},
    {"none_early", QLVHD_FLUSH_NONE | QLVHD_FLUSH_EARLY, false, true},
};

class FlushModes : public ::testing::TestWithParam<ModeCase> {};

// Writes over several blocks with a small window, flushes, writes again and
// closes; the system calls match the mode and the image reads back whole.
TEST_P(FlushModes, CallsMatchTheModeAndTheImageIsTheSame) {
    const ModeCase &mode = GetParam();
    const qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    const QlVhdCreateParams params = qltest::CreateParams(3, 8192, 128);
    ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    std::mt19937_64 rng(11);
    std::vector<uint8_t> model(8192 * kSector);
    uint64_t fsyncs = 0, write_backs = 0;
    {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        ASSERT_EQ(QlVhdSetFlushMode(image, mode.mode).code, 0);
        qltest::FaultInjector counter;
        for (const uint64_t offset : {0u, 300u << 10, 1u << 20, 2u << 20}) {
            const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, 200 << 10);
            ASSERT_EQ(QlVhdWrite(image, bytes.data(), offset, static_cast<uint32_t>(bytes.size())).code, 0);
            std::memcpy(model.data() + offset, bytes.data(), bytes.size());
            if (offset == (1u << 20)) {
                ASSERT_EQ(QlVhdFlush(image).code, 0);
            }
        }
        QlVhdClose(image);
        fsyncs = counter.calls(Call::kFsync);
        write_backs = counter.calls(Call::kSyncFileRange);
    }
    EXPECT_EQ(fsyncs > 0, mode.device_flushes) << fsyncs << " device flushes";
    EXPECT_EQ(write_backs > 0, mode.early_write_back) << write_backs << " early write-backs";
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, true);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    EXPECT_TRUE(qltest::ReadWholeDisk(image) == model);
    QlVhdClose(image);
}

// A differencing child whose blocks exist: single sectors into each of them
// set bits that wait for a device flush behind their data (more of them than
// the cache keeps, so that it flushes on its own too). The barriers that this
// needs follow the mode as well, and the image reads back whole.
TEST_P(FlushModes, DifferencingBitsFollowTheMode) {
    const ModeCase &mode = GetParam();
    const qltest::TempDir dir;
    const std::string parent = dir.file("parent.vhd");
    const std::string child = dir.file("child.vhd");
    constexpr uint32_t kBlockSectors = 8;
    constexpr uint64_t kSectors = 200 * kBlockSectors;
    const QlVhdCreateParams parent_params = qltest::CreateParams(3, kSectors, kBlockSectors);
    ASSERT_EQ(QlVhdCreate(parent.c_str(), &parent_params).code, 0);
    const QlVhdCreateParams child_params = qltest::CreateParams(4, 0, kBlockSectors, parent.c_str());
    ASSERT_EQ(QlVhdCreate(child.c_str(), &child_params).code, 0);
    std::mt19937_64 rng(12);
    std::vector<uint8_t> model(kSectors * kSector);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(1);
    const auto write = [&](uint64_t sector) {
        const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, kSector);
        ASSERT_EQ(QlVhdWrite(image, bytes.data(), sector * kSector, kSector).code, 0);
        std::memcpy(model.data() + sector * kSector, bytes.data(), kSector);
    };
    ASSERT_EQ(QlVhdOpen(child.c_str(), &options, &image).code, 0);
    for (uint64_t block = 0; block < kSectors / kBlockSectors; ++block) ASSERT_NO_FATAL_FAILURE(write(block * kBlockSectors));
    QlVhdClose(image);
    ASSERT_EQ(QlVhdOpen(child.c_str(), &options, &image).code, 0);
    ASSERT_EQ(QlVhdSetFlushMode(image, mode.mode).code, 0);
    uint64_t fsyncs = 0;
    {
        qltest::FaultInjector counter;
        for (uint64_t block = 0; block < kSectors / kBlockSectors; ++block) {
            ASSERT_NO_FATAL_FAILURE(write(block * kBlockSectors + 3));
        }
        ASSERT_EQ(QlVhdFlush(image).code, 0);
        for (uint64_t block = 0; block < kSectors / kBlockSectors; block += 3) {
            ASSERT_NO_FATAL_FAILURE(write(block * kBlockSectors + 5));
        }
        QlVhdClose(image);
        fsyncs = counter.calls(Call::kFsync);
    }
    EXPECT_EQ(fsyncs > 0, mode.device_flushes) << fsyncs << " device flushes";
    ASSERT_EQ(QlVhdOpen(child.c_str(), &options, &image).code, 0);
    EXPECT_TRUE(qltest::ReadWholeDisk(image) == model);
    QlVhdClose(image);
}

// A differencing child written block after block through a small window:
// each block is flushed, gets new bits while the window still holds it, and
// is left when the next block comes. Those bits wait for the next commit
// instead of a device flush at every window move, reads see them meanwhile,
// and the commit writes them. With 4096-byte transfers a bitmap waits in an
// alignment unit shared with block data, and every write goes through the
// window: one that brings the window back to a block whose bits wait writes
// them first (their barrier, then the waiting units).
TEST(WindowMoves, NewBitsOfNamedBlocksWaitForTheCommit) {
    for (const bool sector4096 : {false, true}) {
        SCOPED_TRACE(sector4096 ? "4096-byte transfers" : "512-byte transfers");
        const qltest::TempDir dir;
        const std::string parent = dir.file("parent.vhd");
        const std::string child = dir.file("child.vhd");
        constexpr uint32_t kBlockSectors = 16;
        constexpr uint64_t kBlocks = 24;
        constexpr uint64_t kSectors = kBlocks * kBlockSectors;
        std::mt19937_64 rng(21);
        std::vector<uint8_t> model = qltest::RandomBytes(rng, kSectors * kSector);
        const QlVhdCreateParams parent_params = qltest::CreateParams(3, kSectors, kBlockSectors);
        ASSERT_EQ(QlVhdCreate(parent.c_str(), &parent_params).code, 0);
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions fill = qltest::Options(2);
        ASSERT_EQ(QlVhdOpen(parent.c_str(), &fill, &image).code, 0);
        ASSERT_EQ(QlVhdWrite(image, model.data(), 0, static_cast<uint32_t>(model.size())).code, 0);
        QlVhdClose(image);
        const QlVhdCreateParams child_params = qltest::CreateParams(4, 0, kBlockSectors, parent.c_str());
        ASSERT_EQ(QlVhdCreate(child.c_str(), &child_params).code, 0);
        const std::unique_ptr<qltest::Emulate4096Volume> volume =
            sector4096 ? std::make_unique<qltest::Emulate4096Volume>() : nullptr;
        const QlVhdOpenOptions options = qltest::Options(1, false, sector4096);
        ASSERT_EQ(QlVhdOpen(child.c_str(), &options, &image).code, 0);
        const auto write = [&](uint64_t sector) {
            const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, kSector);
            ASSERT_EQ(QlVhdWrite(image, bytes.data(), sector * kSector, kSector).code, 0);
            std::memcpy(model.data() + sector * kSector, bytes.data(), kSector);
        };
        uint64_t fsyncs = 0;
        {
            qltest::FaultInjector counter;
            for (uint64_t block = 0; block < kBlocks; ++block) {
                ASSERT_NO_FATAL_FAILURE(write(block * kBlockSectors));  // a new block, through the window
                const uint64_t before = counter.calls(Call::kFsync);
                ASSERT_EQ(QlVhdFlush(image).code, 0);
                fsyncs -= counter.calls(Call::kFsync) - before;  // the commits' own do not count
                ASSERT_NO_FATAL_FAILURE(write(block * kBlockSectors + 1 + rng() % (kBlockSectors - 1)));
                ASSERT_NO_FATAL_FAILURE(write(block * kBlockSectors + 1 + rng() % (kBlockSectors - 1)));
            }
            // Bits of the blocks left behind wait: reads see what was written all the same.
            EXPECT_TRUE(qltest::ReadWholeDisk(image) == model);
            fsyncs += counter.calls(Call::kFsync);
            EXPECT_EQ(fsyncs, 0u) << "window moves flushed the device";
            const uint64_t before_return = counter.calls(Call::kFsync);
            ASSERT_NO_FATAL_FAILURE(write(5));                                       // away from the last block
            ASSERT_NO_FATAL_FAILURE(write((kBlocks - 1) * kBlockSectors + kBlockSectors - 1));  // and back
            EXPECT_TRUE(qltest::ReadWholeDisk(image) == model) << "back in the last block";
            EXPECT_EQ(counter.calls(Call::kFsync) > before_return, sector4096)
                << "only a window that loads waiting units flushes";
        }
        QlVhdClose(image);
        ASSERT_EQ(QlVhdOpen(child.c_str(), &options, &image).code, 0);
        EXPECT_TRUE(qltest::ReadWholeDisk(image) == model);
        QlVhdClose(image);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FlushModes, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase> &param) { return std::string(param.param.name); });

TEST(FlushMode, RefusesUnknownModesAndNoImage) {
    const qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    const QlVhdCreateParams params = qltest::CreateParams(3, 2048, 128);
    ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    EXPECT_EQ(QlVhdSetFlushMode(image, 4).code, -87);
    EXPECT_EQ(QlVhdSetFlushMode(image, ~0u).code, -87);
    EXPECT_EQ(QlVhdSetFlushMode(nullptr, QLVHD_FLUSH_NONE).code, -87);
    // A refused mode changes nothing: flushes still reach the device.
    const std::vector<uint8_t> bytes(kSector, 0x5A);
    ASSERT_EQ(QlVhdWrite(image, bytes.data(), 0, kSector).code, 0);
    qltest::FaultInjector counter;
    ASSERT_EQ(QlVhdFlush(image).code, 0);
    EXPECT_GT(counter.calls(Call::kFsync), 0u);
    QlVhdClose(image);
}

// Half-used 2 MiB blocks of a new image: the zero halves take no space,
// whether the halves come in writes of their own or each block comes whole
// (then most blocks land in the room that a footer written ahead keeps).
TEST(Holes, ZeroHalvesOfNewBlocksTakeNoSpace) {
    for (const bool whole : {false, true}) {
        const qltest::TempDir dir;
        const std::string path = dir.file("image.vhd");
        constexpr uint64_t kBlock = 2 << 20;
        constexpr uint32_t kBlocks = 8;
        const QlVhdCreateParams params = qltest::CreateParams(3, kBlocks * kBlock / kSector);
        ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
        const uint64_t empty = AllocatedBytes(path);
        std::mt19937_64 rng(5);
        std::vector<uint8_t> model(kBlocks * kBlock);
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(3);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        const std::vector<uint8_t> zeros(kBlock / 2);
        for (uint64_t block = 0; block < kBlocks; ++block) {
            std::vector<uint8_t> data = qltest::RandomBytes(rng, kBlock / 2);
            std::memcpy(model.data() + block * kBlock, data.data(), data.size());
            if (whole) {
                data.resize(kBlock);
                ASSERT_EQ(QlVhdWrite(image, data.data(), block * kBlock, kBlock).code, 0);
                continue;
            }
            ASSERT_EQ(QlVhdWrite(image, data.data(), block * kBlock, kBlock / 2).code, 0);
            // Every other block has its zeros written explicitly.
            if (block % 2 == 1) {
                ASSERT_EQ(QlVhdWrite(image, zeros.data(), block * kBlock + kBlock / 2, kBlock / 2).code, 0);
            }
        }
        QlVhdClose(image);
        // The data, each block's bitmap and the file-system blocks at the edges of each run.
        const uint64_t limit = empty + kBlocks * (kBlock / 2 + 3 * 4096) + 4096;
        EXPECT_LE(AllocatedBytes(path), limit) << (whole ? "whole blocks" : "halves");
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        EXPECT_TRUE(qltest::ReadWholeDisk(image) == model);
        QlVhdClose(image);
    }
}

// Zeros written over data that a flush put into the file, while the window
// still holds its block and a new block joins it: the zeros reach the file.
TEST(Holes, ZerosOverFlushedDataReachTheFile) {
    for (const uint32_t cache_units : {1u, 3u}) {
        const qltest::TempDir dir;
        const std::string path = dir.file("image.vhd");
        constexpr uint32_t kBlock = 16 * kSector;
        const QlVhdCreateParams params = qltest::CreateParams(3, 64, 16);
        ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
        std::mt19937_64 rng(3);
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(cache_units);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        const std::vector<uint8_t> data = qltest::RandomBytes(rng, 2 * kBlock);
        const std::vector<uint8_t> zeros(kBlock);
        ASSERT_EQ(QlVhdWrite(image, data.data(), 0, kBlock).code, 0);
        ASSERT_EQ(QlVhdFlush(image).code, 0);
        ASSERT_EQ(QlVhdWrite(image, zeros.data(), 0, kBlock).code, 0);
        ASSERT_EQ(QlVhdWrite(image, data.data() + kBlock, kBlock, kBlock).code, 0);
        QlVhdClose(image);
        std::vector<uint8_t> model(64 * kSector);
        std::memcpy(model.data() + kBlock, data.data() + kBlock, kBlock);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        EXPECT_TRUE(qltest::ReadWholeDisk(image) == model) << cache_units << " units";
        QlVhdClose(image);
    }
}

struct HoleCase {
    const char *name;
    uint32_t disk_type;  // 3 dynamic, 4 differencing over a dynamic parent with data
    uint32_t block_sectors;
    uint32_t cache_units;
};

constexpr HoleCase kHoleCases[] = {
    {"dynamic_8k_cache1", 3, 16, 1},
    {"dynamic_8k_cache3", 3, 16, 3},
    {"dynamic_2m_cache1", 3, 4096, 1},
    {"diff_8k_cache2", 4, 16, 2},
    {"diff_64k_cache1", 4, 128, 1},
};

class HoleModel : public ::testing::TestWithParam<HoleCase> {};

// Random writes of data and of zeros (often over data that was written, and
// written back, before), flushes and reopenings, against a model of the disk.
TEST_P(HoleModel, ZeroRunsReadBackAsWritten) {
    const HoleCase &c = GetParam();
    const qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    const std::string parent = dir.file("parent.vhd");
    const uint64_t sectors = 24 * c.block_sectors;
    std::mt19937_64 rng(17);
    std::vector<uint8_t> model(sectors * kSector);
    if (c.disk_type == 4) {
        const QlVhdCreateParams base = qltest::CreateParams(3, sectors, c.block_sectors);
        ASSERT_EQ(QlVhdCreate(parent.c_str(), &base).code, 0);
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(4);
        ASSERT_EQ(QlVhdOpen(parent.c_str(), &options, &image).code, 0);
        model = qltest::RandomBytes(rng, model.size());
        ASSERT_EQ(QlVhdWrite(image, model.data(), 0, static_cast<uint32_t>(model.size())).code, 0);
        QlVhdClose(image);
    }
    const QlVhdCreateParams params =
        qltest::CreateParams(c.disk_type, sectors, c.block_sectors, c.disk_type == 4 ? parent.c_str() : nullptr);
    ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    const QlVhdOpenOptions options = qltest::Options(c.cache_units);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    uint64_t last = 0;
    for (int step = 0; step < 300; ++step) {
        // Half the writes go back into the block written last, which the window may still hold.
        const uint64_t first = rng() % 2 == 0 ? last / c.block_sectors * c.block_sectors + rng() % c.block_sectors
                                              : rng() % sectors;
        last = first;
        const uint64_t count = 1 + rng() % std::min<uint64_t>(sectors - first, 3 * c.block_sectors);
        std::vector<uint8_t> bytes(count * kSector);
        if (rng() % 2 == 0) bytes = qltest::RandomBytes(rng, bytes.size());
        ASSERT_EQ(QlVhdWrite(image, bytes.data(), first * kSector, static_cast<uint32_t>(bytes.size())).code, 0);
        std::memcpy(model.data() + first * kSector, bytes.data(), bytes.size());
        const uint64_t action = rng() % 8;
        if (action == 0) {
            ASSERT_EQ(QlVhdFlush(image).code, 0);
        }
        if (action == 1) {
            QlVhdClose(image);
            image = nullptr;
            ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        }
        if (step % 50 == 49) {
            ASSERT_TRUE(qltest::ReadWholeDisk(image) == model) << "step " << step;
        }
    }
    QlVhdClose(image);
    const QlVhdOpenOptions read_only = qltest::Options(2, true);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &read_only, &image).code, 0);
    EXPECT_TRUE(qltest::ReadWholeDisk(image) == model);
    QlVhdClose(image);
}

INSTANTIATE_TEST_SUITE_P(Cases, HoleModel, ::testing::ValuesIn(kHoleCases),
                         [](const ::testing::TestParamInfo<HoleCase> &param) { return std::string(param.param.name); });

}  // namespace

// Whole-image operations on images laid on block devices (emulated through
// the system-call table, so that power loss and failing calls can be put
// under them): whatever write the power fails at, and whatever call fails,
// the device keeps its size, its footer stays in the last sector once the
// image opens again, and the disk reads as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/disks.h"
#include "support/fake_syscalls.h"
#include "support/image_builder.h"
#include "support/op_harness.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qltest::Describe;
using qltest::SameDisk;

constexpr uint64_t kSector = 512;
constexpr uint64_t kDiskSize = 256 << 10;
constexpr uint32_t kBlockSectors = 16;
constexpr uint64_t kDeviceSize = 1 << 20;

// Blocks of data, blocks of zeros that are allocated all the same (compaction frees them), and holes.
Bytes Content(std::vector<bool> *present) {
    std::mt19937_64 rng(8);
    const uint64_t block = uint64_t{kBlockSectors} * kSector;
    Bytes content(kDiskSize, 0);
    present->assign(kDiskSize / kSector, false);
    for (uint64_t b = 0; b < kDiskSize / block; ++b) {
        if (b % 4 == 3) continue;
        std::fill_n(present->begin() + static_cast<ptrdiff_t>(b * kBlockSectors), kBlockSectors, true);
        if (b % 4 == 1) continue;
        const Bytes data = qltest::RandomBytes(rng, block / 2);
        std::copy(data.begin(), data.end(), content.begin() + static_cast<ptrdiff_t>(b * block));
    }
    return content;
}

// An image whose blocks lie 1.5 KiB apart (compaction moves some by way of
// a bounce place), laid on a "device" of kDeviceSize bytes: its footer in
// the last sector, old bytes in front of it.
std::string DeviceImage(const qltest::TempDir &dir, Bytes *content) {
    std::vector<bool> present;
    *content = Content(&present);
    qltest::VhdSpec spec = qltest::ZrkSpec(3, kDiskSize, kBlockSectors, 512);
    spec.block_gap = 1536;
    Bytes bytes = qltest::BuildImage(spec, *content, present).bytes;
    const Bytes footer(bytes.end() - 512, bytes.end());
    bytes.resize(bytes.size() - 512);
    bytes.resize(kDeviceSize - 512, 0x6D);
    bytes.insert(bytes.end(), footer.begin(), footer.end());
    const std::string path = dir.file("device");
    qltest::WriteFile(path, bytes);
    return path;
}

// The device as it must stay: its size, a valid footer in the last sector.
::testing::AssertionResult FooterPinned(const std::string &path) {
    const Bytes bytes = qltest::ReadFile(path);
    if (bytes.size() != kDeviceSize) return ::testing::AssertionFailure() << "the device is " << bytes.size() << " bytes";
    if (!VhdFooterValid(bytes.data() + kDeviceSize - 512)) return ::testing::AssertionFailure() << "no footer in the last sector";
    return ::testing::AssertionSuccess();
}

struct Operation {
    const char *name;
    QlStatus (*run)(const std::string &path);
    uint64_t disk_size;  // what the disk reads as afterwards
};

QlStatus Compact(const std::string &path) { return QlVhdCompact(path.c_str(), nullptr, nullptr, nullptr); }
// A grown BAT moves blocks in its way behind the others, in front of the pinned footer.
QlStatus Grow(const std::string &path) { return QlVhdResize(path.c_str(), 4 * kDiskSize, 0, nullptr, nullptr, nullptr); }

const Operation kOperations[] = {{"compact", Compact, kDiskSize}, {"resize", Grow, 4 * kDiskSize}};

class DeviceOperation : public ::testing::TestWithParam<Operation> {
  protected:
    void SetUp() override {
        path_ = DeviceImage(dir_, &before_);
        after_ = before_;
        after_.resize(GetParam().disk_size, 0);
        devices_.emplace();
    }

    [[nodiscard]] QlStatus Run() const { return GetParam().run(path_); }

    // The disk reads as before the operation or as after it.
    [[nodiscard]] ::testing::AssertionResult BeforeOrAfter(const Bytes &disk) const {
        return SameDisk(disk, disk.size() == after_.size() ? after_ : before_);
    }

    // The operation done again goes through, and leaves the footer pinned.
    void ExpectRunAgainWorks() const {
        EXPECT_TRUE(FooterPinned(path_));
        const QlStatus again = Run();
        ASSERT_EQ(again.code, 0) << Describe(again);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path_), after_));
        EXPECT_TRUE(FooterPinned(path_));
    }

    qltest::TempDir dir_;
    std::string path_;
    Bytes before_;
    Bytes after_;
    std::optional<qltest::EmulateBlockDevices> devices_;
};

TEST_P(DeviceOperation, RunsOnTheDeviceAndKeepsItsFooterPinned) {
    const QlStatus status = Run();
    ASSERT_EQ(status.code, 0) << Describe(status);
    EXPECT_TRUE(FooterPinned(path_));
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path_), after_));
    QlVhdCheckSummary check{};
    ASSERT_EQ(QlVhdCheck(path_.c_str(), nullptr, nullptr, &check).code, 0);
    EXPECT_EQ(check.corruptions, 0u);
    // Neither leaves leaked space: compaction gives back what lies between blocks, a grown BAT claims what it moved.
    EXPECT_EQ(check.leaks, 0u) << "the operation left leaked space";
}

TEST_P(DeviceOperation, EveryCutLeavesTheContentAndTheFooterPinned) {
    const qltest::Snapshot snapshot({path_});
    qltest::CutAtEveryPoint(snapshot, [&] { return Run(); }, 200, [&](uint64_t, qltest::Survival) {
        bool repaired = false;
        ASSERT_TRUE(BeforeOrAfter(qltest::DiskOrRepaired(path_, {path_}, &repaired))) << (repaired ? "repaired" : "");
        ExpectRunAgainWorks();
    });
}

TEST_P(DeviceOperation, EveryCallFailedInTurn) {
    const qltest::Snapshot snapshot({path_});
    qltest::FailEveryCall(snapshot, [&] { return Run(); }, [&](const qltest::Fault &, uint64_t, const QlStatus &status) {
        if (status.code != 0) {
            EXPECT_TRUE(qltest::WellFormedFailure(status));
        }
        ASSERT_TRUE(BeforeOrAfter(qltest::LibraryDisk(path_)));
        ExpectRunAgainWorks();
    });
}

INSTANTIATE_TEST_SUITE_P(Operations, DeviceOperation, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation> &param) { return std::string(param.param.name); });

}  // namespace

// Injected faults on the cache's write-back: the host sees the platform's
// record, the dirty data stays, and a retry once the fault clears leaves the
// right data in the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "support/disk_model.h"
#include "support/fake_syscalls.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kDiskSize = 4 << 20;
constexpr uint32_t kBlockSectors = 64;
constexpr uint32_t kBlockBytes = kBlockSectors * 512;

void ExpectDiskFull(const QlStatus &st) {
    EXPECT_EQ(st.code, -112);
    EXPECT_EQ(st.os_error, 112u);
    EXPECT_EQ(st.has_os_error, 1u);
    EXPECT_STREQ(st.file, "qlos_win.cpp");
}

// How the failing write-back is reached.
enum class Trigger { kFlush, kWindowMove };

struct FaultCase {
    const char *name;
    uint32_t disk_type;
    Trigger trigger;
};

TEST(EngineFaults, DiskFullOnWriteBackKeepsDirtyDataForARetry) {
    const FaultCase cases[] = {
        {"dynamic-flush", 3, Trigger::kFlush},
        {"dynamic-window-move", 3, Trigger::kWindowMove},
        {"differencing-flush", 4, Trigger::kFlush},
        {"differencing-window-move", 4, Trigger::kWindowMove},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(c.disk_type * 10 + static_cast<unsigned>(c.trigger));
        qltest::TempDir dir;
        qltest::DiskModel base(kDiskSize);
        base.Scatter(rng, 0.2);
        qltest::VhdSpec spec;
        spec.disk_size = kDiskSize;
        spec.block_sectors = kBlockSectors;
        spec.unique_id = qltest::RandomId(rng);
        std::string path = dir.file("base.vhd");
        (void)qltest::WriteImage(path, spec, base.own_data(), base.own_sectors());
        qltest::DiskModel child(kDiskSize, &base);
        qltest::DiskModel &disk = c.disk_type == 4 ? child : base;
        if (c.disk_type == 4) {
            spec.disk_type = 4;
            spec.unique_id = qltest::RandomId(rng);
            qltest::LinkToParent(spec, path, "base.vhd");
            path = dir.file("child.vhd");
            (void)qltest::WriteImage(path, spec, child.own_data(), child.own_sectors());
        }

        const QlVhdOpenOptions options = qltest::Options(1);
        QlVhdImage *image = nullptr;
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        // Dirty data in the window: a new block and a change to an existing one.
        for (const uint64_t offset : {uint64_t{0}, uint64_t{7} * kBlockBytes + 1024}) {
            const Bytes data = qltest::RandomBytes(rng, 2048);
            ASSERT_EQ(QlVhdWrite(image, data.data(), offset, 2048).code, 0);
            disk.Write(offset, data);
        }
        const uint64_t far = kDiskSize - kBlockBytes;  // another block: the window must move
        const Bytes far_data = qltest::RandomBytes(rng, 4096);
        {
            qltest::FaultInjector faults;
            faults.FailCall(qltest::Call::kPwrite, 1, ENOSPC);
            const QlStatus st = c.trigger == Trigger::kFlush ? QlVhdFlush(image)
                                                             : QlVhdWrite(image, far_data.data(), far, 4096);
            ExpectDiskFull(st);
            EXPECT_EQ(faults.calls(qltest::Call::kPwrite), 1u) << "writes went on after the failed write-back";
            // Reads still see the dirty data, which the cache keeps.
            EXPECT_EQ(qltest::ReadWholeDisk(image), disk.Contents());
        }
        // The fault has cleared: the retry succeeds.
        if (c.trigger == Trigger::kFlush) {
            EXPECT_EQ(QlVhdFlush(image).code, 0);
        } else {
            ASSERT_EQ(QlVhdWrite(image, far_data.data(), far, 4096).code, 0);
            disk.Write(far, far_data);
        }
        QlVhdClose(image);
        const QlVhdOpenOptions read_only = qltest::Options(2, true);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &read_only, &image).code, 0);
        EXPECT_EQ(qltest::ReadWholeDisk(image), disk.Contents());
        QlVhdClose(image);
    }
}

}  // namespace

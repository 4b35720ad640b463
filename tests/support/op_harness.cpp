#include <gtest/gtest.h>

#include "support/op_harness.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "qlos_win/qlos_win.h"
#include "support/test_support.h"

namespace qltest {

namespace {

// An error of 0 stands for a short transfer instead of an errno, which is why kPread and kPwrite
// appear twice.
constexpr Fault kFaults[] = {
    {Call::kOpen, EIO},        {Call::kPread, EIO},      {Call::kPread, 0},      {Call::kPwrite, ENOSPC},
    {Call::kPwrite, 0},        {Call::kFsync, EIO},      {Call::kFtruncate, EIO}, {Call::kFstat, EIO},
    {Call::kStat, EIO},        {Call::kFlock, EWOULDBLOCK}, {Call::kMmap, ENOMEM}, {Call::kRealpath, EIO},
    {Call::kFallocate, EIO},   {Call::kUnlink, EIO},
};

}  // namespace

Snapshot::Snapshot(std::vector<std::string> paths) : paths_(std::move(paths)) {
    for (const std::string &path : paths_) {
        // A path that does not exist gets no entry, and Restore takes that as the order to delete
        // whatever the operation created there.
        if (std::filesystem::exists(path)) bytes_[path] = ReadFile(path);
    }
}

void Snapshot::Restore() const {
    for (const std::string &path : paths_) {
        const auto saved = bytes_.find(path);
        if (saved == bytes_.end()) {
            std::filesystem::remove(path);
        } else {
            WriteFile(path, saved->second);
        }
    }
}

uint64_t CountCutPoints(const Snapshot &snapshot, const Run &run) {
    snapshot.Restore();
    uint64_t points = 0;
    {
        // With kNever no cut happens, so the run passes through its points and merely counts them.
        // The scope ends the simulation before the caller starts its own.
        PowerLoss power(PowerLoss::kNever, Survival::kAll, 1);
        const QlStatus status = run();
        EXPECT_EQ(status.code, 0) << "the operation fails without a power cut: " << Describe(status);
        points = power.points();
        power.Settle();
    }
    return points;
}

void CutAtEveryPoint(const Snapshot &snapshot, const Run &run, uint64_t limit,
                     const std::function<void(uint64_t point, Survival survival)> &check) {
    const uint64_t points = CountCutPoints(snapshot, run);
    ASSERT_GT(points, 0u);
    const std::vector<uint64_t> chosen = SpreadEvenly(0, points - 1, EnvCap("QLVHD_TEST_CUTS", limit));
    for (const uint64_t point : chosen) {
        for (const Survival survival : {Survival::kNone, Survival::kAll, Survival::kRandomSectors}) {
            SCOPED_TRACE("cut at point " + std::to_string(point) + " of " + std::to_string(points) + ", " +
                         SurvivalName(survival) + " of the unflushed writes survive");
            snapshot.Restore();
            {
                PowerLoss power(point, survival, point * 3 + 1);
                (void)run();
                EXPECT_TRUE(power.power_failed());
                power.Settle();
            }
            check(point, survival);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    std::printf("[ cuts ] %llu cut points, %zu tried with 3 survivals each\n", static_cast<unsigned long long>(points),
                chosen.size());
}

std::span<const Fault> OperationFaults() { return kFaults; }

void FailEveryCall(const Snapshot &snapshot, const Run &run,
                   const std::function<void(const Fault &fault, uint64_t n, const QlStatus &status)> &check,
                   std::span<const Fault> faults) {
    std::map<Call, uint64_t> counts;
    snapshot.Restore();
    {
        FaultInjector injector;
        const QlStatus status = run();
        EXPECT_EQ(status.code, 0) << "the operation fails without faults: " << Describe(status);
        for (const Call call : kAllCalls) counts[call] = injector.calls(call);
    }
    unsigned sites = 0;
    for (const Fault &fault : faults) {
        if (counts[fault.call] == 0) continue;
        for (const uint64_t n : SpreadEvenly(1, counts[fault.call], EnvCap("QLVHD_TEST_FAULTS", UINT64_MAX))) {
            SCOPED_TRACE(std::string(CallName(fault.call)) + " #" + std::to_string(n) + " " +
                         (fault.error == 0 ? "short" : std::strerror(fault.error)));
            snapshot.Restore();
            const size_t descriptors = OpenDescriptorCount();
            QlStatus status{};
            {
                FaultInjector injector;
                if (fault.error == 0) {
                    injector.ShortTransfer(fault.call, n, 512);
                } else {
                    injector.FailCall(fault.call, n, fault.error);
                }
                status = run();
            }
            EXPECT_EQ(OpenDescriptorCount(), descriptors) << "descriptors leaked";
            QlOsSetLastError(0);
            check(fault, n, status);
            ++sites;
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    std::printf("[ faults ] %u sites\n", sites);
}

::testing::AssertionResult WellFormedFailure(const QlStatus &status) {
    static const std::set<std::string> modules = {"vhd_ops.cpp", "qlvhd.cpp", "vhd_cache.cpp", "qlos_win.cpp"};
    const std::string file(status.file, strnlen(status.file, sizeof status.file));
    // A failure needs a negative code, a line number and one of the listed names, matched exactly,
    // so a name with a folder in front is refused.
    if (status.code >= 0 || status.line == 0 || !modules.contains(file)) {
        return ::testing::AssertionFailure() << "not a failure record: " << Describe(status);
    }
    return ::testing::AssertionSuccess();
}

std::string Describe(const QlStatus &status) {
    // strnlen stops at the field's size, so a name that fills it without a terminator is still
    // read within bounds.
    const std::string file(status.file, strnlen(status.file, sizeof status.file));
    return "code " + std::to_string(status.code) + " os_error " + std::to_string(status.os_error) + " (" +
           std::to_string(status.has_os_error) + ") at " + file + ":" + std::to_string(status.line);
}

}  // namespace qltest

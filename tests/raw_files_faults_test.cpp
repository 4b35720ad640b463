// The hosts' raw files under failing system calls: each failure reaches the
// caller with the system's own errno, interrupted calls are repeated, short
// transfers are carried on.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/fake_syscalls.h"
#include "support/raw_session.h"
#include "support/test_support.h"

namespace {

using qltest::Call;

TEST(RawFilesFaults, EachFailedCallIsReportedWithItsErrno) {
    qltest::TempDir dir;
    for (const Call call : {Call::kOpen, Call::kFlock, Call::kFstat, Call::kFtruncate, Call::kPwrite, Call::kPread,
                            Call::kFsync}) {
        SCOPED_TRACE(qltest::CallName(call));
        qltest::FaultInjector faults;
        faults.FailCall(call, 1, EIO);
        std::vector<uint8_t> back;
        const QlVhdRawResult result = qltest::RunRawSession(dir.file("disk.raw"), &back);
        EXPECT_NE(result.code, 0);
        EXPECT_EQ(result.system_error, EIO);
        EXPECT_GE(faults.calls(call), 1u);
    }
}

TEST(RawFilesFaults, InterruptedAndShortCallsAreCarriedOn) {
    qltest::TempDir dir;
    std::vector<uint8_t> back;
    {
        qltest::FaultInjector faults;
        faults.EintrStorm(3);
        ASSERT_EQ(qltest::RunRawSession(dir.file("disk.raw"), &back).code, 0);
        EXPECT_EQ(back, std::vector<uint8_t>(qltest::kRawSessionLength, qltest::kRawSessionByte));
    }
    qltest::FaultInjector faults;
    faults.ShortTransfer(Call::kPwrite, 1, 100);
    faults.ShortTransfer(Call::kPread, 1, 7);
    ASSERT_EQ(qltest::RunRawSession(dir.file("disk.raw"), &back).code, 0);
    EXPECT_EQ(back, std::vector<uint8_t>(qltest::kRawSessionLength, qltest::kRawSessionByte));
    EXPECT_GE(faults.calls(Call::kPwrite), 2u);
}

// A write the system takes nothing of is a full disk, not a loop without end.
TEST(RawFilesFaults, AWriteThatMovesNothingIsAFullDisk) {
    qltest::TempDir dir;
    qltest::FaultInjector faults;
    faults.ShortTransfer(Call::kPwrite, 1, 0);
    std::vector<uint8_t> back;
    const QlVhdRawResult result = qltest::RunRawSession(dir.file("disk.raw"), &back);
    EXPECT_EQ(result.code, -112);
    EXPECT_EQ(result.system_error, ENOSPC);
}

}  // namespace

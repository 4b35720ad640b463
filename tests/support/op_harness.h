// Adversarial runs of a whole-image operation: power loss at every cut
// point, and every system call failed in turn. The scenario's files are
// saved once and put back before every run; the test says how to run the
// operation and what must hold afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "support/fake_syscalls.h"
#include "support/powerloss.h"

namespace qltest {

// The bytes of a set of files, put back on demand (a file that did not exist is removed).
class Snapshot {
  public:
    explicit Snapshot(std::vector<std::string> paths);
    void Restore() const;

  private:
    std::vector<std::string> paths_;
    std::map<std::string, std::vector<uint8_t>> bytes_;
};

using Run = std::function<QlStatus()>;

// Writes, truncations and fsyncs that one run makes.
[[nodiscard]] uint64_t CountCutPoints(const Snapshot &snapshot, const Run &run);
// For each cut point (all of them, or `limit` spread evenly over them, the
// first and last included) and each survival: restore, run with the power
// failing there, settle, then `check` what the files hold.
void CutAtEveryPoint(const Snapshot &snapshot, const Run &run, uint64_t limit,
                     const std::function<void(uint64_t point, Survival survival)> &check);

// One way for a call to fail.
struct Fault {
    Call call;
    int error;  // 0: a short transfer (pread, pwrite)
};
// The faults that whole-image operations meet.
[[nodiscard]] std::span<const Fault> OperationFaults();
// For each fault and each call of its kind that one run makes: restore, run
// with that call failing, then `check(status)`; no descriptor may leak.
void FailEveryCall(const Snapshot &snapshot, const Run &run,
                   const std::function<void(const Fault &fault, uint64_t n, const QlStatus &status)> &check,
                   std::span<const Fault> faults = OperationFaults());
// A failure record as the library forms them: a code, a module, a line.
[[nodiscard]] ::testing::AssertionResult WellFormedFailure(const QlStatus &status);
[[nodiscard]] std::string Describe(const QlStatus &status);

}  // namespace qltest

// The fault injector's part that every platform shares: the names of the
// call kinds (on Windows each kind stands for the calls that do its work
// there), the rules and the counts.
#include "support/fault_rules.h"

#include <cerrno>
#include <stdexcept>

namespace qltest {

const char *CallName(Call call) {
    static constexpr const char *kNames[] = {"open",  "close",    "pread",     "pwrite", "fsync",  "ftruncate",
                                             "fstat", "stat",     "flock",     "fcntl",  "realpath", "getrandom",
                                             "mmap",  "munmap",   "clock_gettime", "ioctl", "getdents64", "fallocate",
                                             "unlink", "sync_file_range", "fcntl_lock", "madvise", "statx", "lseek",
                                             "fadvise"};
    static_assert(std::size(kNames) == std::size(kAllCalls));
    return kNames[static_cast<size_t>(call)];
}

FaultOutcome FaultInjector::State::Next(Call call, bool interruptible) {
    const std::lock_guard lock(mutex);
    const auto kind = static_cast<size_t>(call);
    const uint64_t n = ++calls[kind];
    if (interruptible && eintr_given[kind] < eintr_times) {
        ++eintr_given[kind];
        return {EINTR};
    }
    eintr_given[kind] = 0;
    for (const Rule &rule : rules)
        if (rule.call == call && rule.n == n) return rule.outcome;
    return {};
}

void FaultInjector::FailCall(Call call, uint64_t n, int error) {
    const std::lock_guard lock(state_->mutex);
    state_->rules.push_back({call, n, {error}});
}

void FaultInjector::ShortTransfer(Call call, uint64_t n, size_t bytes) {
    if (call != Call::kPread && call != Call::kPwrite) throw std::logic_error("only transfers can be short");
    const std::lock_guard lock(state_->mutex);
    state_->rules.push_back({call, n, {0, bytes}});
}

uint64_t FaultInjector::calls(Call call) const {
    const std::lock_guard lock(state_->mutex);
    return state_->calls[static_cast<size_t>(call)];
}

}  // namespace qltest

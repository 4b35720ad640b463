// The fault injector's rules and counts, the same on every platform; each
// platform's fake_syscalls file puts its table's entries in front of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

#include "support/fake_syscalls.h"

namespace qltest {

struct FaultOutcome {
    int error = 0;            // non-zero: the call fails with it
    size_t limit = SIZE_MAX;  // most bytes that a transfer may move
};

struct FaultInjector::State {
    struct Rule {
        Call call;
        uint64_t n;
        FaultOutcome outcome;
    };

    // Counts the call and decides what happens to it; a call that a signal
    // can interrupt may be given EINTR by a storm.
    [[nodiscard]] FaultOutcome Next(Call call, bool interruptible);

    const QlOsSyscalls *next = nullptr;
    mutable std::mutex mutex;
    std::array<uint64_t, std::size(kAllCalls)> calls{};
    std::array<unsigned, std::size(kAllCalls)> eintr_given{};
    unsigned eintr_times = 0;
    std::vector<Rule> rules;
};

}  // namespace qltest

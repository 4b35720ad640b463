// The call recorder's log, the same on every platform; each platform's
// fake_syscalls file puts its table's entries in front of it, keyed by the
// descriptor or handle that the call was made on.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_syscalls.h"

namespace qltest {

struct CallRecorder::State {
    // A file or folder opened under `key`, at `path` (made absolute here).
    void Opened(uintptr_t key, const std::string &path, bool folder);
    // A call made on what `key` holds.
    void Made(Call call, uintptr_t key);
    // A listing of the folder that `key` holds, counted once per open.
    void Listing(uintptr_t key);
    // A listing of a folder by its path, with no open of its own.
    void ListingOf(const std::string &path);

    const QlOsSyscalls *next = nullptr;
    mutable std::mutex mutex;
    std::map<uintptr_t, Event> open;  // each key's file as its kOpen event
    std::set<uintptr_t> listed;
    std::vector<Event> events;
};

}  // namespace qltest

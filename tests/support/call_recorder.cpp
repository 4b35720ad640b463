#include "support/call_recorder.h"

#include <algorithm>
#include <filesystem>

namespace qltest {

namespace {

std::string AbsolutePath(const std::string &path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

}  // namespace

void CallRecorder::State::Opened(uintptr_t key, const std::string &path, bool folder) {
    const std::lock_guard lock(mutex);
    const Event event{Call::kOpen, AbsolutePath(path), folder};
    open[key] = event;
    listed.erase(key);
    events.push_back(event);
}

void CallRecorder::State::Made(Call call, uintptr_t key) {
    const std::lock_guard lock(mutex);
    const Event &file = open[key];
    events.push_back({call, file.path, file.folder});
}

void CallRecorder::State::Listing(uintptr_t key) {
    bool first = false;
    {
        const std::lock_guard lock(mutex);
        first = listed.insert(key).second;
    }
    if (first) Made(Call::kGetdents64, key);
}

void CallRecorder::State::ListingOf(const std::string &path) {
    const std::lock_guard lock(mutex);
    events.push_back({Call::kGetdents64, AbsolutePath(path), true});
}

std::vector<CallRecorder::Event> CallRecorder::events() const {
    const std::lock_guard lock(state_->mutex);
    return state_->events;
}

size_t CallRecorder::count(Call call) const {
    const std::lock_guard lock(state_->mutex);
    return static_cast<size_t>(
        std::ranges::count_if(state_->events, [call](const Event &event) { return event.call == call; }));
}

}  // namespace qltest

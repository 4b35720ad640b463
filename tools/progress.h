// The progress bar of long commands: on standard error, redrawn when the
// percentage moves, shown on a terminal or when asked for (-p).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qlvhd/qlvhd_ops.h"

// -p was given, or standard error is a terminal.
[[nodiscard]] inline bool ProgressWanted(bool asked) { return asked || QlVhdStandardStreamIsTerminal(2) != 0; }

class Progress {
  public:
    // A total of 0: not known yet (a library callback brings it).
    Progress(bool shown, uint64_t total) : shown_(shown), total_(total) {
        if (total_ != 0) Update(0);
    }
    ~Progress() {
        if (shown_ && percent_ >= 0) std::fputc('\n', stderr);
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void Update(uint64_t done) {
        const int percent = total_ == 0 ? 100 : static_cast<int>(std::min(done, total_) * 100 / total_);
        if (!shown_ || percent == percent_) return;
        percent_ = percent;
        constexpr int kWidth = 40;
        const std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
        std::fprintf(stderr, "\r[%-*s] %3d%%", kWidth, bar.c_str(), percent);
        std::fflush(stderr);
    }
    // A QlVhdProgress callback over a Progress (the context); never cancels.
    static int Callback(void *context, uint64_t done, uint64_t total) {
        auto *self = static_cast<Progress *>(context);
        self->total_ = total;
        self->Update(done);
        return 0;
    }

  private:
    bool shown_;
    uint64_t total_;
    int percent_ = -1;
};

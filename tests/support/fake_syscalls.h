// System-call fakes for tests: a replaceable table, an emulated volume with
// 4096-byte sectors, and a fault injector. Each installs its table for the
// whole process while it lives; fakes of different kinds nest (the inner one
// calls on through the outer one), and only one of each kind lives at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qlos_win/qlos_win.h"

namespace qltest {

// Installs a copy of the table in use, whose entries the test may replace with
// plain functions; the table that was in use returns on destruction.
class ScopedSyscalls {
  public:
    ScopedSyscalls();
    ~ScopedSyscalls();
    ScopedSyscalls(const ScopedSyscalls &) = delete;
    ScopedSyscalls &operator=(const ScopedSyscalls &) = delete;

    // The installed table: a changed entry takes effect at once.
    [[nodiscard]] QlOsSyscalls &table() { return table_; }
    // The table in use before, for replacement entries to call on.
    [[nodiscard]] const QlOsSyscalls &next() const { return next_; }

  private:
    const QlOsSyscalls *previous_;
    QlOsSyscalls next_;
    QlOsSyscalls table_;
};

// Descriptors opened with O_DIRECT (which is stripped, so any file system
// serves) accept pread/pwrite only with offset, length and buffer address all
// multiples of 4096; other transfers fail with EINVAL and are counted. The
// sector-size probe's own attempts below 4096 bytes are refused too, so tests
// compare refused() before and after the operations they check. statx reports
// the volume's direct-I/O alignment, 4096, for every file.
class Emulate4096Volume {
  public:
    // Some file systems take a direct read of any alignment that lies wholly
    // in a hole of the file (it touches no sector): kHolesTakeAnyRead does so too.
    enum Holes { kHolesRefuseUnaligned, kHolesTakeAnyRead };
    explicit Emulate4096Volume(Holes holes = kHolesRefuseUnaligned);
    ~Emulate4096Volume();
    Emulate4096Volume(const Emulate4096Volume &) = delete;
    Emulate4096Volume &operator=(const Emulate4096Volume &) = delete;

    [[nodiscard]] uint64_t refused() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
    ScopedSyscalls syscalls_;
};

// The system clock stands just short of the second after a chosen Unix second
// (so a clock read that rounds instead of cutting is seen).
class FixedClock {
  public:
    explicit FixedClock(int64_t unix_seconds);
    ~FixedClock();
    FixedClock(const FixedClock &) = delete;
    FixedClock &operator=(const FixedClock &) = delete;

    void Set(int64_t unix_seconds);

  private:
    ScopedSyscalls syscalls_;
};

// Every file looks like a block device: fstat reports S_IFBLK and no size,
// BLKGETSIZE64 gives the file's length, ftruncate fails with EINVAL. The library then takes the ways it
// takes on a device (nothing is cut, an image's footer stays in the last
// sector) on any file system, under the other fakes too.
class EmulateBlockDevices {
  public:
    EmulateBlockDevices();
    ~EmulateBlockDevices();
    EmulateBlockDevices(const EmulateBlockDevices &) = delete;
    EmulateBlockDevices &operator=(const EmulateBlockDevices &) = delete;

    struct State;

  private:
    std::unique_ptr<State> state_;
    ScopedSyscalls syscalls_;
};

// Every entry of the system-call table, in its order.
enum class Call {
    kOpen, kClose, kPread, kPwrite, kFsync, kFtruncate, kFstat, kStat,
    kFlock, kFcntl, kRealpath, kGetrandom, kMmap, kMunmap, kClockGettime, kIoctl, kGetdents64, kFallocate, kUnlink,
    kSyncFileRange, kFcntlLock, kMadvise, kStatx, kLseek, kFadvise,
};
inline constexpr Call kAllCalls[] = {
    Call::kOpen,  Call::kClose, Call::kPread,    Call::kPwrite,    Call::kFsync, Call::kFtruncate,
    Call::kFstat, Call::kStat,  Call::kFlock,    Call::kFcntl,     Call::kRealpath, Call::kGetrandom,
    Call::kMmap,  Call::kMunmap, Call::kClockGettime, Call::kIoctl, Call::kGetdents64, Call::kFallocate,
    Call::kUnlink, Call::kSyncFileRange, Call::kFcntlLock, Call::kMadvise, Call::kStatx, Call::kLseek,
    Call::kFadvise,
};
[[nodiscard]] const char *CallName(Call call);

// Faults in any call of the table. Calls are counted per kind from 1, from
// when the injector was installed; every attempt counts, also one that a
// fault or an EINTR storm refused. A failing call does nothing, except close,
// which releases the descriptor first as Linux does whatever close returns.
class FaultInjector {
  public:
    FaultInjector();
    ~FaultInjector();
    FaultInjector(const FaultInjector &) = delete;
    FaultInjector &operator=(const FaultInjector &) = delete;

    // Call number n of this kind fails with the errno.
    void FailCall(Call call, uint64_t n, int error);
    // Call number n of pread or pwrite moves at most `bytes` bytes.
    void ShortTransfer(Call call, uint64_t n, size_t bytes);
    // Every call that a signal can interrupt (open, close, pread, pwrite,
    // fsync, ftruncate, flock, getrandom, sync_file_range) fails with EINTR `times` times
    // before one goes through.
    void EintrStorm(unsigned times);
    [[nodiscard]] uint64_t calls(Call call) const;

    struct State;

  private:
    std::unique_ptr<State> state_;
    ScopedSyscalls syscalls_;
};

// The file-system calls made while it lives, in order: opens (kOpen), writes
// (kPwrite), flushes (kFsync), length changes (kFtruncate) and the start of
// each folder listing (kGetdents64), each kind standing for the Windows calls
// that FaultInjector counts under it.
class CallRecorder {
  public:
    struct Event {
        Call call;
        std::string path;  // of the file or folder, absolute as the working folder was at the open
        bool folder = false;
    };
    CallRecorder();
    ~CallRecorder();
    CallRecorder(const CallRecorder &) = delete;
    CallRecorder &operator=(const CallRecorder &) = delete;

    [[nodiscard]] std::vector<Event> events() const;
    [[nodiscard]] size_t count(Call call) const;

    struct State;

  private:
    std::unique_ptr<State> state_;
    ScopedSyscalls syscalls_;
};

}  // namespace qltest

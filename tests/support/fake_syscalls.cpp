#include "support/fake_syscalls.h"
#include "support/call_recorder.h"
#include "support/fault_rules.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace qltest {

// next_ and table_ are separate copies: edits to table_ must not reach next_, or a replaced entry
// that calls on would call itself.
ScopedSyscalls::ScopedSyscalls()
    : previous_(&QlOsCurrentSyscalls()), next_(*previous_), table_(*previous_) {
    QlOsSetSyscalls(&table_);
}

// Puts back whatever was in use at construction, so nested fakes must end in reverse order of
// creation.
ScopedSyscalls::~ScopedSyscalls() { QlOsSetSyscalls(previous_); }

namespace {

// Claims the one slot of a fake kind; its functions read the state from there.
template <typename State>
void Claim(State *&slot, State *state) {
    // The fake's ScopedSyscalls member is already built when this throws, so unwinding restores
    // the earlier table. The fake's destructor does not run, so the first owner keeps its slot.
    if (slot != nullptr) throw std::logic_error("this system-call fake is installed already");
    slot = state;
}

}  // namespace

// ---- a fixed clock -----------------------------------------------------------

namespace {

FixedClock *g_clock = nullptr;
int64_t g_clock_seconds = 0;

int FixedClockGettime(clockid_t, struct timespec *ts) {
    ts->tv_sec = static_cast<time_t>(g_clock_seconds);
    ts->tv_nsec = 999999999;
    return 0;
}

}  // namespace

FixedClock::FixedClock(int64_t unix_seconds) {
    Claim(g_clock, this);
    Set(unix_seconds);
    syscalls_.table().clock_gettime = FixedClockGettime;
}

FixedClock::~FixedClock() { g_clock = nullptr; }

void FixedClock::Set(int64_t unix_seconds) { g_clock_seconds = unix_seconds; }

// ---- emulated 4096-byte sectors ------------------------------------------------

struct Emulate4096Volume::State {
    const QlOsSyscalls *next = nullptr;
    std::mutex mutex;
    std::set<int> direct;
    uint64_t refused = 0;
    bool holes_take_any_read = false;
};

namespace {

Emulate4096Volume::State *g_volume = nullptr;
constexpr uint64_t kVolumeSector = 4096;

int VolumeOpen(const char *path, int flags, mode_t mode) {
    // The real file is opened without O_DIRECT; the descriptor is remembered instead, and the
    // alignment rule is applied by VolumeAccepts.
    const int fd = g_volume->next->open(path, flags & ~O_DIRECT, mode);
    if (fd >= 0 && (flags & O_DIRECT) != 0) {
        const std::lock_guard lock(g_volume->mutex);
        g_volume->direct.insert(fd);
    }
    return fd;
}

int VolumeClose(int fd) {
    {
        // The descriptor is forgotten before the real close. Afterwards another thread could be
        // given the same number by open, and a late erase would remove its entry.
        const std::lock_guard lock(g_volume->mutex);
        g_volume->direct.erase(fd);
    }
    return g_volume->next->close(fd);
}

// True when no data of the file lies in [offset, offset + count).
bool InHole(int fd, size_t count, off_t offset) {
    const off_t data = ::lseek(fd, offset, SEEK_DATA);
    return data < 0 ? errno == ENXIO : static_cast<uint64_t>(data) >= static_cast<uint64_t>(offset) + count;
}

// False (and counted) when a direct descriptor gets a transfer out of line.
bool VolumeAccepts(int fd, const void *buf, size_t count, off_t offset, bool read) {
    const std::lock_guard lock(g_volume->mutex);
    if (!g_volume->direct.contains(fd)) return true;
    const bool aligned = static_cast<uint64_t>(offset) % kVolumeSector == 0 && count % kVolumeSector == 0 &&
                         reinterpret_cast<uintptr_t>(buf) % kVolumeSector == 0;
    if (aligned || (read && g_volume->holes_take_any_read && InHole(fd, count, offset))) return true;
    ++g_volume->refused;
    return false;
}

ssize_t VolumePread(int fd, void *buf, size_t count, off_t offset) {
    if (!VolumeAccepts(fd, buf, count, offset, true)) {
        errno = EINVAL;
        return -1;
    }
    return g_volume->next->pread(fd, buf, count, offset);
}

ssize_t VolumePwrite(int fd, const void *buf, size_t count, off_t offset) {
    if (!VolumeAccepts(fd, buf, count, offset, false)) {
        errno = EINVAL;
        return -1;
    }
    return g_volume->next->pwrite(fd, buf, count, offset);
}

int VolumeStatx(int dirfd, const char *path, int flags, unsigned mask, struct statx *buf) {
    if (g_volume->next->statx(dirfd, path, flags, mask, buf) != 0) return -1;
    buf->stx_mask |= STATX_DIOALIGN;
    buf->stx_dio_mem_align = kVolumeSector;
    buf->stx_dio_offset_align = kVolumeSector;
    return 0;
}

}  // namespace

Emulate4096Volume::Emulate4096Volume(Holes holes) : state_(std::make_unique<State>()) {
    Claim(g_volume, state_.get());
    state_->next = &syscalls_.next();
    state_->holes_take_any_read = holes == kHolesTakeAnyRead;
    QlOsSyscalls &table = syscalls_.table();
    table.open = VolumeOpen;
    table.close = VolumeClose;
    table.pread = VolumePread;
    table.pwrite = VolumePwrite;
    table.statx = VolumeStatx;
}

// The members go after this body, in reverse order: syscalls_ restores the table, then state_ is
// freed. No other thread may be making calls through the table meanwhile, as the slot is already
// empty.
Emulate4096Volume::~Emulate4096Volume() { g_volume = nullptr; }

uint64_t Emulate4096Volume::refused() const {
    const std::lock_guard lock(state_->mutex);
    return state_->refused;
}

// ---- block devices ---------------------------------------------------------------

struct EmulateBlockDevices::State {
    const QlOsSyscalls *next = nullptr;
};

namespace {

EmulateBlockDevices::State *g_devices = nullptr;

int DeviceFstat(int fd, struct stat *st) {
    if (g_devices->next->fstat(fd, st) != 0) return -1;
    st->st_mode = S_IFBLK | (st->st_mode & ~S_IFMT);
    st->st_size = 0;
    return 0;
}

int DeviceIoctl(int fd, unsigned long request, void *arg) {
    if (request != BLKGETSIZE64) return g_devices->next->ioctl(fd, request, arg);
    struct stat st {};
    if (g_devices->next->fstat(fd, &st) != 0) return -1;
    *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(st.st_size);
    return 0;
}

// A device cannot be cut or grown.
int DeviceFtruncate(int, off_t) {
    errno = EINVAL;
    return -1;
}

}  // namespace

EmulateBlockDevices::EmulateBlockDevices() : state_(std::make_unique<State>()) {
    Claim(g_devices, state_.get());
    state_->next = &syscalls_.next();
    syscalls_.table().fstat = DeviceFstat;
    syscalls_.table().ioctl = DeviceIoctl;
    syscalls_.table().ftruncate = DeviceFtruncate;
}

EmulateBlockDevices::~EmulateBlockDevices() { g_devices = nullptr; }

// ---- fault injection ---------------------------------------------------------------

namespace {

// Limits EintrStorm to these kinds; the others pass through a storm unchanged.
constexpr bool Interruptible(Call call) {
    switch (call) {
        case Call::kOpen: case Call::kClose: case Call::kPread: case Call::kPwrite:
        case Call::kFsync: case Call::kFtruncate: case Call::kFlock: case Call::kGetrandom: case Call::kFallocate:
        case Call::kSyncFileRange: return true;
        default: return false;
    }
}

FaultInjector::State *g_faults = nullptr;

// What each kind of call returns when it fails.
template <typename Result>
Result FailureValue() {
    // mmap reports failure with MAP_FAILED, which is not null, so void pointers need a case apart
    // from other pointers such as realpath's result.
    if constexpr (std::is_same_v<Result, void *>) {
        return MAP_FAILED;
    } else if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
    } else {
        return Result{-1};
    }
}

// A short transfer cuts the byte count, the only size_t argument of pread and pwrite.
template <typename Arg>
Arg Limited(Arg arg, size_t) {
    return arg;
}
// Overload resolution picks this non-template for size_t arguments. Kinds other than pread and
// pwrite keep the limit SIZE_MAX, so their sizes pass unchanged.
size_t Limited(size_t count, size_t limit) { return std::min(count, limit); }

// The table entry `entry` with faults in front: one template for every kind.
template <Call call, auto entry, typename Result, typename... Args>
Result Faulty(Args... args) {
    const FaultOutcome outcome = g_faults->Next(call, Interruptible(call));
    // close releases the descriptor even when it fails.
    if (outcome.error != 0 && call != Call::kClose) {
        errno = outcome.error;
        return FailureValue<Result>();
    }
    const Result result = (g_faults->next->*entry)(Limited(args, outcome.limit)...);
    if (outcome.error == 0) return result;
    errno = outcome.error;
    return FailureValue<Result>();
}

template <Call call, auto entry>
void Hook(QlOsSyscalls &table) {
    // Result and Args are deduced from the type of the table entry, so one Hook serves every
    // signature.
    table.*entry = Faulty<call, entry>;
}

}  // namespace

FaultInjector::FaultInjector() : state_(std::make_unique<State>()) {
    Claim(g_faults, state_.get());
    state_->next = &syscalls_.next();
    QlOsSyscalls &table = syscalls_.table();
    Hook<Call::kOpen, &QlOsSyscalls::open>(table);
    Hook<Call::kClose, &QlOsSyscalls::close>(table);
    Hook<Call::kPread, &QlOsSyscalls::pread>(table);
    Hook<Call::kPwrite, &QlOsSyscalls::pwrite>(table);
    Hook<Call::kFsync, &QlOsSyscalls::fsync>(table);
    Hook<Call::kFtruncate, &QlOsSyscalls::ftruncate>(table);
    Hook<Call::kFstat, &QlOsSyscalls::fstat>(table);
    Hook<Call::kStat, &QlOsSyscalls::stat>(table);
    Hook<Call::kFlock, &QlOsSyscalls::flock>(table);
    Hook<Call::kFcntl, &QlOsSyscalls::fcntl>(table);
    Hook<Call::kRealpath, &QlOsSyscalls::realpath>(table);
    Hook<Call::kGetrandom, &QlOsSyscalls::getrandom>(table);
    Hook<Call::kMmap, &QlOsSyscalls::mmap>(table);
    Hook<Call::kMunmap, &QlOsSyscalls::munmap>(table);
    Hook<Call::kClockGettime, &QlOsSyscalls::clock_gettime>(table);
    Hook<Call::kIoctl, &QlOsSyscalls::ioctl>(table);
    Hook<Call::kGetdents64, &QlOsSyscalls::getdents64>(table);
    Hook<Call::kFallocate, &QlOsSyscalls::fallocate>(table);
    Hook<Call::kUnlink, &QlOsSyscalls::unlink>(table);
    Hook<Call::kSyncFileRange, &QlOsSyscalls::sync_file_range>(table);
    Hook<Call::kFcntlLock, &QlOsSyscalls::fcntl_lock>(table);
    Hook<Call::kMadvise, &QlOsSyscalls::madvise>(table);
    Hook<Call::kStatx, &QlOsSyscalls::statx>(table);
    Hook<Call::kLseek, &QlOsSyscalls::lseek>(table);
    Hook<Call::kFadvise, &QlOsSyscalls::fadvise>(table);
}

// As with the emulated volume, the table is restored after this body, so calls from other threads
// must have ended.
FaultInjector::~FaultInjector() { g_faults = nullptr; }

void FaultInjector::EintrStorm(unsigned times) {
    const std::lock_guard lock(state_->mutex);
    state_->eintr_times = times;
}

// ---- the call recorder ---------------------------------------------------------

namespace {

CallRecorder::State *g_recorder = nullptr;

uintptr_t Key(int fd) { return static_cast<uintptr_t>(fd); }

int RecordedOpen(const char *path, int flags, mode_t mode) {
    const int fd = g_recorder->next->open(path, flags, mode);
    if (fd >= 0) g_recorder->Opened(Key(fd), path, (flags & O_DIRECTORY) != 0);
    return fd;
}

ssize_t RecordedPwrite(int fd, const void *buf, size_t count, off_t offset) {
    g_recorder->Made(Call::kPwrite, Key(fd));
    return g_recorder->next->pwrite(fd, buf, count, offset);
}

int RecordedFsync(int fd) {
    g_recorder->Made(Call::kFsync, Key(fd));
    return g_recorder->next->fsync(fd);
}

int RecordedFtruncate(int fd, off_t length) {
    g_recorder->Made(Call::kFtruncate, Key(fd));
    return g_recorder->next->ftruncate(fd, length);
}

ssize_t RecordedGetdents64(int fd, void *buf, size_t count) {
    g_recorder->Listing(Key(fd));
    return g_recorder->next->getdents64(fd, buf, count);
}

}  // namespace

CallRecorder::CallRecorder() : state_(std::make_unique<State>()) {
    Claim(g_recorder, state_.get());
    state_->next = &syscalls_.next();
    QlOsSyscalls &table = syscalls_.table();
    table.open = RecordedOpen;
    table.pwrite = RecordedPwrite;
    table.fsync = RecordedFsync;
    table.ftruncate = RecordedFtruncate;
    table.getdents64 = RecordedGetdents64;
}

CallRecorder::~CallRecorder() { g_recorder = nullptr; }

}  // namespace qltest

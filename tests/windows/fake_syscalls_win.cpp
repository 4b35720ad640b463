// The system-call fakes of support/fake_syscalls.h on the Windows table: the
// replaceable table, a volume with 4096-byte sectors on which unbuffered
// handles refuse unaligned transfers with ERROR_INVALID_PARAMETER, as Windows
// does (wine itself does not refuse them), a fixed clock, and the fault
// injector.
#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "qlos_win/ql_status.h"
#include "support/call_recorder.h"
#include "support/fake_syscalls.h"
#include "support/fault_rules.h"

namespace qltest {

ScopedSyscalls::ScopedSyscalls() : previous_(&QlOsCurrentSyscalls()), next_(*previous_), table_(*previous_) {
    QlOsSetSyscalls(&table_);
}

ScopedSyscalls::~ScopedSyscalls() { QlOsSetSyscalls(previous_); }

struct Emulate4096Volume::State {
    const QlOsSyscalls *next = nullptr;
    std::mutex mutex;
    std::set<HANDLE> unbuffered;
    uint64_t refused = 0;
};

namespace {

Emulate4096Volume::State *g_volume = nullptr;
constexpr uint64_t kVolumeSector = 4096;

HANDLE WINAPI VolumeCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE template_file) {
    const HANDLE handle = g_volume->next->CreateFileW(name, access, share, security, disposition,
                                                      flags & ~DWORD{FILE_FLAG_NO_BUFFERING}, template_file);
    if (handle != INVALID_HANDLE_VALUE && (flags & FILE_FLAG_NO_BUFFERING) != 0) {
        const std::lock_guard lock(g_volume->mutex);
        g_volume->unbuffered.insert(handle);
    }
    return handle;
}

BOOL WINAPI VolumeCloseHandle(HANDLE handle) {
    {
        const std::lock_guard lock(g_volume->mutex);
        g_volume->unbuffered.erase(handle);
    }
    return g_volume->next->CloseHandle(handle);
}

// False (and counted, with the system's error set) when an unbuffered handle
// gets a transfer out of line. Without an OVERLAPPED offset the transfer is
// at the handle's own position.
bool VolumeAccepts(HANDLE handle, const void *buffer, DWORD length, LPOVERLAPPED overlapped) {
    const std::lock_guard lock(g_volume->mutex);
    if (!g_volume->unbuffered.contains(handle)) return true;
    uint64_t offset = 0;
    if (overlapped != nullptr) {
        offset = uint64_t{overlapped->OffsetHigh} << 32 | overlapped->Offset;
    } else {
        LARGE_INTEGER position{};
        (void)SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT);
        offset = static_cast<uint64_t>(position.QuadPart);
    }
    const bool aligned = offset % kVolumeSector == 0 && length % kVolumeSector == 0 &&
                         reinterpret_cast<uintptr_t>(buffer) % kVolumeSector == 0;
    if (!aligned) {
        ++g_volume->refused;
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    return aligned;
}

BOOL WINAPI VolumeReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped) {
    if (!VolumeAccepts(handle, buffer, length, overlapped)) return FALSE;
    return g_volume->next->ReadFile(handle, buffer, length, count, overlapped);
}

BOOL WINAPI VolumeWriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped) {
    if (!VolumeAccepts(handle, buffer, length, overlapped)) return FALSE;
    return g_volume->next->WriteFile(handle, buffer, length, count, overlapped);
}

// The volume's sector, as Windows reports it for an unbuffered handle's alignment.
BOOL WINAPI VolumeFileInformation(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information, DWORD size) {
    if (kind != FileStorageInfo || size < sizeof(FILE_STORAGE_INFO)) {
        return g_volume->next->GetFileInformationByHandleEx(handle, kind, information, size);
    }
    auto *storage = static_cast<FILE_STORAGE_INFO *>(information);
    *storage = {};
    storage->LogicalBytesPerSector = kVolumeSector;
    storage->PhysicalBytesPerSectorForAtomicity = kVolumeSector;
    storage->PhysicalBytesPerSectorForPerformance = kVolumeSector;
    storage->FileSystemEffectivePhysicalBytesPerSectorForAtomicity = kVolumeSector;
    return TRUE;
}

}  // namespace

// wine has no holes in files, so both kinds of volume refuse every transfer out of line.
Emulate4096Volume::Emulate4096Volume(Holes) : state_(std::make_unique<State>()) {
    if (g_volume != nullptr) throw std::logic_error("this system-call fake is installed already");
    g_volume = state_.get();
    state_->next = &syscalls_.next();
    QlOsSyscalls &table = syscalls_.table();
    table.CreateFileW = VolumeCreateFileW;
    table.CloseHandle = VolumeCloseHandle;
    table.ReadFile = VolumeReadFile;
    table.WriteFile = VolumeWriteFile;
    table.GetFileInformationByHandleEx = VolumeFileInformation;
}

Emulate4096Volume::~Emulate4096Volume() { g_volume = nullptr; }

uint64_t Emulate4096Volume::refused() const {
    const std::lock_guard lock(state_->mutex);
    return state_->refused;
}

namespace {

FixedClock *g_clock = nullptr;
int64_t g_clock_seconds = 0;

// FILETIME counts 100-nanosecond ticks from 1601-01-01 UTC.
constexpr uint64_t kTicksAtUnixEpoch = 116444736000000000ull;
constexpr uint64_t kTicksPerSecond = 10000000;

void WINAPI FixedSystemTime(LPFILETIME time) {
    const uint64_t ticks =
        kTicksAtUnixEpoch + static_cast<uint64_t>(g_clock_seconds) * kTicksPerSecond + kTicksPerSecond - 1;
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

}  // namespace

FixedClock::FixedClock(int64_t unix_seconds) {
    if (g_clock != nullptr) throw std::logic_error("this system-call fake is installed already");
    g_clock = this;
    Set(unix_seconds);
    syscalls_.table().GetSystemTimeAsFileTime = FixedSystemTime;
}

FixedClock::~FixedClock() { g_clock = nullptr; }

void FixedClock::Set(int64_t unix_seconds) { g_clock_seconds = unix_seconds; }

}  // namespace qltest

// ---- fault injection ---------------------------------------------------------------
//
// Each kind of the table stands for the Windows calls that do its work: open
// CreateFileW; close CloseHandle and FindClose; pread ReadFile; pwrite
// WriteFile; fsync FlushFileBuffers; ftruncate SetEndOfFile; lseek
// SetFilePointer and the allocated-range query; fstat GetFileSize,
// GetFileType and the handle's information; stat the attribute queries;
// realpath the full and long path names; getdents64 the folder listing;
// fallocate the sparse and zeroing control codes, ioctl the others; mmap
// VirtualAlloc, munmap VirtualFree; getrandom UuidCreate; clock_gettime
// GetSystemTimeAsFileTime (counted; it cannot fail). A failure sets the
// Windows error that the errno maps to. flock, fcntl, fcntl_lock,
// sync_file_range, madvise and statx have no counterpart: the sharing mode
// of CreateFileW locks, and nothing counts them.

namespace qltest {

namespace {

FaultInjector::State *g_faults = nullptr;

// No Windows call is interrupted by a signal.
FaultOutcome NextOutcome(Call call) { return g_faults->Next(call, false); }

// A short transfer cuts the byte count, the only DWORD argument of ReadFile and WriteFile.
template <typename Arg>
Arg Limited(Arg arg, size_t) {
    return arg;
}
DWORD Limited(DWORD count, size_t limit) { return static_cast<DWORD>(std::min<size_t>(count, limit)); }

// The value by which each entry says that it failed.
template <auto value>
auto Value() {
    return value;
}
HANDLE InvalidHandle() { return INVALID_HANDLE_VALUE; }

// The table entry `entry` with faults in front; `failed` gives its failure value.
template <Call call, auto entry, auto failed, typename Result, typename... Args>
Result WINAPI Faulty(Args... args) {
    const FaultOutcome outcome = NextOutcome(call);
    // A handle is released even when closing it fails.
    if (outcome.error != 0 && call != Call::kClose) {
        SetLastError(QlOsErrnoToWindows(outcome.error));
        return failed();
    }
    const Result result = (g_faults->next->*entry)(Limited(args, outcome.limit)...);
    if (outcome.error == 0) return result;
    SetLastError(QlOsErrnoToWindows(outcome.error));
    return failed();
}

// Deduces the entry's signature for Faulty.
template <Call call, auto entry, auto failed, typename Result, typename... Args>
void HookAs(QlOsSyscalls &table, Result(WINAPI *QlOsSyscalls::*)(Args...)) {
    table.*entry = Faulty<call, entry, failed, Result, Args...>;
}

template <Call call, auto entry, auto failed>
void Hook(QlOsSyscalls &table) {
    HookAs<call, entry, failed>(table, entry);
}

// The control codes of sparse files stand for fallocate and lseek, the rest for ioctl.
Call ControlKind(DWORD code) {
    switch (code) {
        case FSCTL_SET_SPARSE: case FSCTL_SET_ZERO_DATA: return Call::kFallocate;
        case FSCTL_QUERY_ALLOCATED_RANGES: return Call::kLseek;
        default: return Call::kIoctl;
    }
}

BOOL WINAPI FaultyDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                  LPDWORD returned, LPOVERLAPPED overlapped) {
    const FaultOutcome outcome = NextOutcome(ControlKind(code));
    if (outcome.error != 0) {
        SetLastError(QlOsErrnoToWindows(outcome.error));
        return FALSE;
    }
    return g_faults->next->DeviceIoControl(handle, code, in, in_size, out, out_size, returned, overlapped);
}

void WINAPI CountedSystemTime(LPFILETIME time) {
    (void)NextOutcome(Call::kClockGettime);
    g_faults->next->GetSystemTimeAsFileTime(time);
}

}  // namespace

FaultInjector::FaultInjector() : state_(std::make_unique<State>()) {
    if (g_faults != nullptr) throw std::logic_error("this system-call fake is installed already");
    g_faults = state_.get();
    state_->next = &syscalls_.next();
    QlOsSyscalls &table = syscalls_.table();
    using S = QlOsSyscalls;
    Hook<Call::kOpen, &S::CreateFileW, InvalidHandle>(table);
    Hook<Call::kClose, &S::CloseHandle, Value<BOOL{FALSE}>>(table);
    Hook<Call::kClose, &S::FindClose, Value<BOOL{FALSE}>>(table);
    Hook<Call::kPread, &S::ReadFile, Value<BOOL{FALSE}>>(table);
    Hook<Call::kPwrite, &S::WriteFile, Value<BOOL{FALSE}>>(table);
    Hook<Call::kFsync, &S::FlushFileBuffers, Value<BOOL{FALSE}>>(table);
    Hook<Call::kFtruncate, &S::SetEndOfFile, Value<BOOL{FALSE}>>(table);
    Hook<Call::kLseek, &S::SetFilePointer, Value<DWORD{INVALID_SET_FILE_POINTER}>>(table);
    Hook<Call::kFstat, &S::GetFileSize, Value<DWORD{INVALID_FILE_SIZE}>>(table);
    Hook<Call::kFstat, &S::GetFileType, Value<DWORD{FILE_TYPE_UNKNOWN}>>(table);
    Hook<Call::kFstat, &S::GetFileInformationByHandle, Value<BOOL{FALSE}>>(table);
    Hook<Call::kFstat, &S::GetFileInformationByHandleEx, Value<BOOL{FALSE}>>(table);
    Hook<Call::kStat, &S::GetFileAttributesW, Value<DWORD{INVALID_FILE_ATTRIBUTES}>>(table);
    Hook<Call::kStat, &S::GetFileAttributesExW, Value<BOOL{FALSE}>>(table);
    Hook<Call::kRealpath, &S::GetFullPathNameW, Value<DWORD{0}>>(table);
    Hook<Call::kRealpath, &S::GetLongPathNameW, Value<DWORD{0}>>(table);
    Hook<Call::kGetdents64, &S::FindFirstFileW, InvalidHandle>(table);
    Hook<Call::kGetdents64, &S::FindNextFileW, Value<BOOL{FALSE}>>(table);
    Hook<Call::kUnlink, &S::DeleteFileW, Value<BOOL{FALSE}>>(table);
    Hook<Call::kMmap, &S::VirtualAlloc, Value<LPVOID{nullptr}>>(table);
    Hook<Call::kMunmap, &S::VirtualFree, Value<BOOL{FALSE}>>(table);
    Hook<Call::kGetrandom, &S::UuidCreate, Value<RPC_STATUS{RPC_S_UUID_NO_ADDRESS}>>(table);
    table.DeviceIoControl = FaultyDeviceIoControl;
    table.GetSystemTimeAsFileTime = CountedSystemTime;
}

FaultInjector::~FaultInjector() { g_faults = nullptr; }

// No Windows call is interrupted by a signal.
void FaultInjector::EintrStorm(unsigned) {
    throw std::logic_error("Windows has no interrupted calls to storm");
}

}  // namespace qltest

// ---- the call recorder ---------------------------------------------------------
//
// The kinds stand for the Windows calls as the fault injector counts them:
// open CreateFileW, pwrite WriteFile, fsync FlushFileBuffers, ftruncate
// SetEndOfFile; a listing is one FindFirstFileW, of the folder that its
// pattern names.

namespace qltest {

namespace {

CallRecorder::State *g_recorder = nullptr;

uintptr_t Key(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

std::string Utf8(LPCWSTR name) {
    const QlUniqueStr text(QlOsWideToUtf8Dup(reinterpret_cast<const char16_t *>(name)));
    return text ? text.get() : std::string();
}

HANDLE WINAPI RecordedCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE template_file) {
    const HANDLE handle = g_recorder->next->CreateFileW(name, access, share, security, disposition, flags, template_file);
    if (handle != INVALID_HANDLE_VALUE) {
        const DWORD attributes = ::GetFileAttributesW(name);
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        g_recorder->Opened(Key(handle), Utf8(name), folder);
    }
    return handle;
}

BOOL WINAPI RecordedWriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped) {
    g_recorder->Made(Call::kPwrite, Key(handle));
    return g_recorder->next->WriteFile(handle, buffer, length, count, overlapped);
}

BOOL WINAPI RecordedFlushFileBuffers(HANDLE handle) {
    g_recorder->Made(Call::kFsync, Key(handle));
    return g_recorder->next->FlushFileBuffers(handle);
}

BOOL WINAPI RecordedSetEndOfFile(HANDLE handle) {
    g_recorder->Made(Call::kFtruncate, Key(handle));
    return g_recorder->next->SetEndOfFile(handle);
}

HANDLE WINAPI RecordedFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    const std::string text = Utf8(pattern);
    const size_t separator = text.find_last_of("\\/");
    g_recorder->ListingOf(separator == std::string::npos ? std::string(".") : text.substr(0, separator));
    return g_recorder->next->FindFirstFileW(pattern, data);
}

}  // namespace

CallRecorder::CallRecorder() : state_(std::make_unique<State>()) {
    if (g_recorder != nullptr) throw std::logic_error("this system-call fake is installed already");
    g_recorder = state_.get();
    state_->next = &syscalls_.next();
    QlOsSyscalls &table = syscalls_.table();
    table.CreateFileW = RecordedCreateFileW;
    table.WriteFile = RecordedWriteFile;
    table.FlushFileBuffers = RecordedFlushFileBuffers;
    table.SetEndOfFile = RecordedSetEndOfFile;
    table.FindFirstFileW = RecordedFindFirstFileW;
}

CallRecorder::~CallRecorder() { g_recorder = nullptr; }

}  // namespace qltest

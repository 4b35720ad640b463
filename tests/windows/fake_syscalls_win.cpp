// The system-call fakes of support/fake_syscalls.h on the Windows table: the
// replaceable table, and a volume with 4096-byte sectors on which unbuffered
// handles refuse unaligned transfers with ERROR_INVALID_PARAMETER, as Windows
// does (wine itself does not refuse them).
#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "support/fake_syscalls.h"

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

// The Windows system-call table: the system's own calls, and the table in use.
#include <atomic>

#include "qlos_win/qlos_syscalls_win.h"

namespace {

constexpr QlOsSyscalls kDefaultSyscalls = {
    .CreateFileW = ::CreateFileW,
    .CloseHandle = ::CloseHandle,
    .ReadFile = ::ReadFile,
    .WriteFile = ::WriteFile,
    .SetFilePointer = ::SetFilePointer,
    .SetEndOfFile = ::SetEndOfFile,
    .GetFileSize = ::GetFileSize,
    .FlushFileBuffers = ::FlushFileBuffers,
    .GetFileType = ::GetFileType,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .GetFileInformationByHandleEx = ::GetFileInformationByHandleEx,
    .DeviceIoControl = ::DeviceIoControl,
    .GetFileAttributesW = ::GetFileAttributesW,
    .GetFileAttributesExW = ::GetFileAttributesExW,
    .DeleteFileW = ::DeleteFileW,
    .GetFullPathNameW = ::GetFullPathNameW,
    .GetLongPathNameW = ::GetLongPathNameW,
    .FindFirstFileW = ::FindFirstFileW,
    .FindNextFileW = ::FindNextFileW,
    .FindClose = ::FindClose,
    .VirtualAlloc = ::VirtualAlloc,
    .VirtualFree = ::VirtualFree,
    .GetEnvironmentVariableW = ::GetEnvironmentVariableW,
    .GetSystemTimeAsFileTime = ::GetSystemTimeAsFileTime,
    .UuidCreate = ::UuidCreate,
};

std::atomic<const QlOsSyscalls *> g_syscalls{&kDefaultSyscalls};

}  // namespace

const QlOsSyscalls &QlOsDefaultSyscalls() { return kDefaultSyscalls; }

const QlOsSyscalls &QlOsCurrentSyscalls() { return *g_syscalls.load(std::memory_order_acquire); }

void QlOsSetSyscalls(const QlOsSyscalls *table) {
    g_syscalls.store(table != nullptr ? table : &kDefaultSyscalls, std::memory_order_release);
}

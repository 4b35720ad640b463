// Helpers shared by the platform layer's Windows sources; not for other modules.
#pragma once

#include <cstdint>
#include <memory>

#include "qlos_win/qlos_syscalls_win.h"

// The table in use.
[[nodiscard]] inline const QlOsSyscalls &QlOsSys() { return QlOsCurrentSyscalls(); }

// Carries the system's error of the call that just failed into the thread's
// last error; the number is the system's own, nothing is mapped.
inline void QlOsCaptureLastError() { QlOsSetLastError(static_cast<uint32_t>(::GetLastError())); }

// Form 2 from the error of the Windows call that just failed.
#define QL_WIN_FAILURE() (QlOsCaptureLastError(), QL_OS_FAILURE())

// UTF-16 units of the library are the system's WCHARs.
static_assert(sizeof(char16_t) == sizeof(WCHAR));
[[nodiscard]] inline LPCWSTR QlOsWide(const char16_t *text) { return reinterpret_cast<LPCWSTR>(text); }

// True for non-empty, well-formed UTF-8 (paths, variable names); malformed
// text leaves 1113 as the thread's error, empty text sets nothing.
[[nodiscard]] bool QlOsUtf8NonEmpty(const char *path);

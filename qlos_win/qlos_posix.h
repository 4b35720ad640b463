// Helpers shared by the platform layer's own sources; not for other modules.
#pragma once

#include <cerrno>
#include <cstdint>

#include "qlos_win/qlos_win.h"

// Carries errno into the thread's last error (Windows numbering).
inline void QlOsCaptureErrno() { QlOsSetLastError(QlOsErrnoToWindows(errno)); }

// Form 2 from the errno of the system call that just failed.
#define QL_ERRNO_FAILURE() (QlOsCaptureErrno(), QL_OS_FAILURE())

// Repeats a system call that a signal interrupted.
template <typename Call>
[[nodiscard]] auto QlOsRetry(Call call) {
    auto result = call();
    while (result == -1 && errno == EINTR) result = call();
    return result;
}

// True for non-empty, well-formed UTF-8 (paths, variable names); malformed
// text leaves 1113 as the thread's error, empty text sets nothing.
[[nodiscard]] bool QlOsUtf8NonEmpty(const char *path);

// Status records: how every module forms a QlStatus, and the error translation.
// Owns: record forming, the Windows-numbered thread-local last error (and its
// clean start at every exported operation), the errno-to-Windows map and the
// Windows-to-status translation.
// May call: nothing but the C++ standard library.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "qlvhd/qlvhd.h"

// Windows' C library has no quota error; there a quota is reported as a full disk.
#ifndef EDQUOT
#define EDQUOT ENOSPC
#endif

// Thread's last error, always a Windows error number (0: none pending).
[[nodiscard]] uint32_t QlOsGetLastError();
void QlOsSetLastError(uint32_t error);
// Maps an errno value into the Windows numbering (anything unknown: 31).
[[nodiscard]] uint32_t QlOsErrnoToWindows(int error);
// The errno that a captured Windows error stands for (the first of the ones
// that map to it: EACCES for 5, EWOULDBLOCK for 32); 0 when none does.
[[nodiscard]] int QlOsWindowsToErrno(uint32_t error);
// Windows error number to status code; pure.
[[nodiscard]] int32_t QlOsTranslateError(uint32_t error);

// Forms a record: all 32 bytes written, file NUL-filled to the end. Inline:
// every call that succeeds forms one, and with the module name known here the
// compiler reduces the copy of the name to a few stores.
[[nodiscard]] inline QlStatus QlStatusMake(int32_t code, uint32_t os_error, uint32_t has_os_error, unsigned line,
                                           const char *module) {
    QlStatus status;
    std::memset(&status, 0, sizeof status);
    status.code = code;
    status.os_error = os_error;
    status.has_os_error = has_os_error;
    status.line = static_cast<uint16_t>(line);
    // The last byte stays NUL whatever the name's length. The compiler knows
    // the length of a constant name (strnlen it does not fold everywhere).
    if (module != nullptr) {
        const size_t length = std::min(std::char_traits<char>::length(module), sizeof status.file - 1);
        std::memcpy(status.file, module, length);
    }
    return status;
}
// Form 2: from the thread's last error right now.
[[nodiscard]] QlStatus QlStatusFromLastError(unsigned line, const char *module);
// Form 3: form 2, or -87 with no system error when none is pending.
[[nodiscard]] QlStatus QlStatusCheckFailed(unsigned line, const char *module);

// Opens every exported operation that returns a record: the thread's last
// error starts clean, so that a failed check (form 3) reports what went wrong
// in this call, never an error that an earlier call left pending.
struct QlExportedCall {
    QlExportedCall() noexcept { QlOsSetLastError(0); }
};

[[nodiscard]] inline bool QlFailed(const QlStatus &status) { return status.code != 0; }

constexpr int32_t kQlInvalidParameter = -87;
constexpr int32_t kQlNoMemory = -8;
constexpr int32_t kQlGenFailure = -31;
constexpr int32_t kQlNotSupported = -50;
constexpr int32_t kQlAccessDenied = -5;
constexpr int32_t kQlDiskFull = -112;

// Each source file defines `constexpr const char *kQlModule = "<module>.cpp";`
// before using these.
#define QL_STATUS(code) QlStatusMake((code), 0, 0, __LINE__, kQlModule)
#define QL_SUCCESS() QL_STATUS(0)
#define QL_OS_FAILURE() QlStatusFromLastError(__LINE__, kQlModule)
#define QL_CHECK_FAILED() QlStatusCheckFailed(__LINE__, kQlModule)
#define QL_INVALID_ARG() QL_STATUS(kQlInvalidParameter)
#define QL_NO_MEMORY() QL_STATUS(kQlNoMemory)
#define QL_SHORT_WRITE() QL_STATUS(kQlGenFailure)

// Returns the callee's record unchanged when it failed.
#define QL_TRY(expr)                          \
    do {                                      \
        const QlStatus ql_try_status = (expr); \
        if (QlFailed(ql_try_status)) return ql_try_status; \
    } while (0)

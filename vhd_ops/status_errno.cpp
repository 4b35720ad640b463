// QlVhdStatusErrno: a status record in Linux terms, for hosts that report to
// Linux users and clients.
#include <cerrno>

#include "qlos_win/ql_status.h"
#include "vhd_ops/vhd_ops.h"

extern "C" QLVHD_API int QlVhdStatusErrno(QlStatus status) {
    if (status.code == 0) return 0;
    if (status.has_os_error != 0) {
        if (const int error = QlOsWindowsToErrno(status.os_error); error != 0) return error;
    }
    // The codes are negated Windows numbers too; some have no system error behind them.
    if (status.code < 0) {
        if (const int error = QlOsWindowsToErrno(static_cast<uint32_t>(-status.code)); error != 0) return error;
    }
    return EIO;
}

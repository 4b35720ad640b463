// Status records, the thread's last error and the error translations.
#include <cerrno>
#include <cstring>

#include "qlos_win/ql_status.h"

namespace {

// Keeps one pending error number per thread and turns it into status records. A failed system
// call's errno is mapped to a Windows number and stored here; forming a record then reads that
// number and translates it to a status code, keeping both. Reading does not clear the value, so it
// stays until the next store on the same thread, and a record has to be formed before another
// failure overwrites it.
thread_local uint32_t t_last_error = 0;

struct ErrorCode {
    uint32_t error;
    int32_t code;
};

// Windows error numbers that map to a code of their own; everything else is -31.
constexpr ErrorCode kTranslation[] = {
    {0, 0},          {2, -2},          {3, -2},          {4, -4},          {5, -5},          {8, -8},
    {13, -13},       {19, -19},        {21, -5023},      {23, -23},        {32, -32},        {34, -34},
    {50, -50},       {53, -53},        {64, -67},        {67, -67},        {71, -71},        {80, -80},
    {86, -86},       {87, -87},        {112, -112},      {121, -121},      {123, -123},      {126, -2},
    {170, -170},     {183, -80},       {193, -1392},     {234, -234},      {327, -327},      {1113, -1113},
    {1219, -1219},   {1326, -1326},    {1327, -1327},    {1328, -1328},    {1329, -1329},    {1330, -1330},
    {1331, -1331},   {1380, -1380},    {1385, -1380},    {1392, -1392},    {1396, -1396},    {1450, -1450},
    {1630, -1630},   {5023, -5023},    {6000, -6000},    {6001, -6001},    {6002, -6002},
};

// A security-package status that callers pass on as it is.
constexpr uint32_t kSecurityStatus = 0x80090352;

struct ErrnoError {
    int errno_value;
    uint32_t error;
};

// EAGAIN is EWOULDBLOCK on Linux but a number of its own in Windows' C library.
constexpr ErrnoError kErrnoMap[] = {
    {ENOENT, 2},   {ENOTDIR, 3},    {EMFILE, 4},  {ENFILE, 4},     {EACCES, 5},     {EPERM, 5},
    {EISDIR, 5},   {EBADF, 5},      {ENOMEM, 8},  {EROFS, 19},     {ENXIO, 21},     {ENODEV, 21},
    {EWOULDBLOCK, 32}, {EAGAIN, 32}, {EOPNOTSUPP, 50}, {EEXIST, 80}, {EINVAL, 87}, {ENOSPC, 112}, {EDQUOT, 112},
    {EFBIG, 112},  {ETIMEDOUT, 121}, {EBUSY, 170}, {ENAMETOOLONG, 206}, {EILSEQ, 1113}, {EIO, 1117},
};

constexpr uint32_t kGenFailure = 31;

}  // namespace

uint32_t QlOsGetLastError() { return t_last_error; }

void QlOsSetLastError(uint32_t error) { t_last_error = error; }

uint32_t QlOsErrnoToWindows(int error) {
    for (const ErrnoError &entry : kErrnoMap)
        if (entry.errno_value == error) return entry.error;
    // errno 0 lands here too: a call that failed must never read as success.
    return kGenFailure;
}

int QlOsWindowsToErrno(uint32_t error) {
    for (const ErrnoError &entry : kErrnoMap)
        if (entry.error == error) return entry.errno_value;
    return 0;
}

int32_t QlOsTranslateError(uint32_t error) {
    // Passed on with its bits unchanged, not negated like most table entries; as an int32_t it is
    // already negative, so it still counts as a failure.
    if (error == kSecurityStatus) return static_cast<int32_t>(kSecurityStatus);
    for (const ErrorCode &entry : kTranslation)
        if (entry.error == error) return entry.code;
    // ENAMETOOLONG ends here: it maps to 206, which has no entry, so the record carries code -31
    // with os_error 206.
    return -static_cast<int32_t>(kGenFailure);
}

QlStatus QlStatusFromLastError(unsigned line, const char *module) {
    const uint32_t error = QlOsGetLastError();
    // With nothing pending, the code is 0 and QlFailed reads the record as success, so an error
    // must have been set before this is used to report a failure.
    return QlStatusMake(QlOsTranslateError(error), error, 1, line, module);
}

QlStatus QlStatusCheckFailed(unsigned line, const char *module) {
    const QlStatus status = QlStatusFromLastError(line, module);
    if (status.code != 0) return status;
    return QlStatusMake(kQlInvalidParameter, 0, 0, line, module);
}

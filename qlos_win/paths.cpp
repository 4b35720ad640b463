// Path normalisation and recognition of Windows volume roots.
#include <cstdlib>
#include <cstring>

#include "qlos_win/qlos_posix.h"

// Turns a path into its resolved absolute form, and decides whether a UTF-16 path names a whole
// Windows volume. The first job goes through the replaceable system-call table and hands back a
// malloc'd string. The second is a pure character test that fixes the length first, so the
// matchers in the anonymous namespace can index without bounds checks of their own.
constexpr const char *kQlModule = "qlos_win.cpp";

namespace {

#ifndef _WIN32
// Frees what realpath returns.
using RealPath = std::unique_ptr<char, QlFreeDeleter>;

[[nodiscard]] bool IsDirectory(const char *path) {
    struct stat st {};
    return QlOsCurrentSyscalls().stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
#endif

[[nodiscard]] constexpr bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

[[nodiscard]] constexpr bool IsHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

[[nodiscard]] constexpr char16_t ToUpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// \\?\, \\.\ or \??\ at the start of p (at least four units available).
[[nodiscard]] bool HasRootPrefix(const char16_t *p) {
    if (p[0] != u'\\' || p[3] != u'\\') return false;
    return (p[1] == u'\\' && (p[2] == u'?' || p[2] == u'.')) || (p[1] == u'?' && p[2] == u'?');
}

[[nodiscard]] bool IsDriveColon(const char16_t *p) { return IsAsciiLetter(p[0]) && p[1] == u':'; }

// Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
[[nodiscard]] bool IsVolumeGuid(const char16_t *p) {
    constexpr char16_t kWord[] = u"VOLUME";
    for (size_t i = 0; i < 6; ++i)
        if (ToUpperAscii(p[i]) != kWord[i]) return false;
    constexpr char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // The bound leaves out the array's terminating NUL: 38 characters, which after the 4-unit
    // prefix and the 6-unit word make up the 48 that the caller has checked.
    for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const char16_t c = p[6 + i];
        if (kShape[i] == 'x' ? !IsHexDigit(c) : c != static_cast<char16_t>(kShape[i])) return false;
    }
    return true;
}

}  // namespace

#ifndef _WIN32
// Windows: paths_win.cpp.
QlStatus QlOsGetFullPath(const char *path, char **full_path) {
    if (path == nullptr || full_path == nullptr) return QL_INVALID_ARG();
    *full_path = nullptr;
    if (!QlOsUtf8NonEmpty(path)) return QL_NO_MEMORY();
    const RealPath resolved(QlOsCurrentSyscalls().realpath(path, nullptr));
    if (!resolved) return QL_ERRNO_FAILURE();
    // The root already ends in its separator and would otherwise become "//". If stat fails here,
    // the path is still returned, just without the slash.
    const bool add_separator = std::strcmp(resolved.get(), "/") != 0 && IsDirectory(resolved.get());
    char *result = QlOsStrConcat(resolved.get(), add_separator ? "/" : "");
    if (result == nullptr) return QL_NO_MEMORY();
    *full_path = result;
    return QL_SUCCESS();
}

bool QlOsPathIsAbsolute(const char *path) { return path != nullptr && path[0] == '/'; }

size_t QlOsPathVolumeComponents(const char *) { return 0; }
#endif

bool QlOsIsVolumeRoot(const char16_t *path) {
    if (path == nullptr) return false;
    // Counting stops at 49, which is enough to rule out every accepted form, so a long string is
    // not walked to its end.
    size_t length = 0;
    while (path[length] != 0 && length <= 48) ++length;
    switch (length) {
    case 2: return IsDriveColon(path);
    case 6: return HasRootPrefix(path) && IsDriveColon(path + 4);
    case 48: return HasRootPrefix(path) && IsVolumeGuid(path + 4);
    default: return false;
    }
}

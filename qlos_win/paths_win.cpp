// Path normalisation on Windows: GetFullPathNameW for every unprefixed form,
// GetLongPathNameW for long names, FindFirstFileW per component for the stored
// letter case, and the long-path prefix for drive paths and shares.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string_view>

#include "qlos_win/qlos_windows.h"

constexpr const char *kQlModule = "qlos_win.cpp";

namespace {

constexpr size_t kUnits = 32768;           // each work buffer, in UTF-16 units
constexpr uint32_t kFilenameExcedRange = 206;
constexpr std::u16string_view kLongPrefix = u"\\\\?\\";
constexpr std::u16string_view kUncPrefix = u"\\\\?\\UNC\\";

using WideBuffer = std::unique_ptr<char16_t, QlFreeDeleter>;

[[nodiscard]] WideBuffer AllocateUnits() { return WideBuffer(static_cast<char16_t *>(std::malloc(kUnits * sizeof(char16_t)))); }

[[nodiscard]] size_t Length(const char16_t *text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length] != 0) ++length;
    return length;
}

// Copies at most `limit` units and always terminates (destination has limit + 1 units).
size_t CopyTruncated(char16_t *destination, const char16_t *source, size_t limit) {
    const size_t length = Length(source, limit);
    std::copy(source, source + length, destination);
    destination[length] = 0;
    return length;
}

[[nodiscard]] bool IsLetter(char16_t c) { return std::iswalpha(static_cast<wint_t>(c)) != 0; }

[[nodiscard]] QlStatus Fail(uint32_t error) {
    QlOsSetLastError(error);
    return QL_OS_FAILURE();
}

// \\?\ and \\.\ paths go to the system as they are, so nothing may be resolved in them.
[[nodiscard]] bool IsPrefixed(const char16_t *path) {
    return path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.') && path[3] == u'\\';
}

// Step 4: the absolute form of the input. A prefixed path stays as it is; any
// other form is expanded by the system (relative parts, '.', '..' and '/'
// resolved, which a prefixed path would not have) and put behind the long-path
// prefix: \\?\C:\... for a drive path, \\?\UNC\server\share\... for a share.
[[nodiscard]] QlStatus PlaceAbsolute(const char16_t *path, char16_t *assembly) {
    if (IsPrefixed(path)) {
        (void)CopyTruncated(assembly, path, kUnits - 1);
        return QL_SUCCESS();
    }
    const WideBuffer full = AllocateUnits();
    if (!full) return QL_NO_MEMORY();
    const DWORD got = QlOsSys().GetFullPathNameW(QlOsWide(path), static_cast<DWORD>(kUnits - 1),
                                                 reinterpret_cast<LPWSTR>(full.get()), nullptr);
    if (got == 0) return QL_WIN_FAILURE();
    // A larger result is the size it would need: nothing was written.
    if (got >= kUnits - 1) return Fail(kFilenameExcedRange);
    // A prefixed form written with slashes comes back prefixed.
    const bool share = !IsPrefixed(full.get()) && full.get()[0] == u'\\' && full.get()[1] == u'\\';
    const std::u16string_view prefix = IsPrefixed(full.get()) ? std::u16string_view{} : share ? kUncPrefix : kLongPrefix;
    const char16_t *rest = full.get() + (share ? 2 : 0);
    if (prefix.size() + Length(rest, kUnits) >= kUnits - 1) return Fail(kFilenameExcedRange);
    std::copy(prefix.begin(), prefix.end(), assembly);
    (void)CopyTruncated(assembly + prefix.size(), rest, kUnits - 1 - prefix.size());
    return QL_SUCCESS();
}

// Appends one component behind a backslash and puts in the name that the
// file system stores for it, when a search finds it.
size_t AppendComponent(char16_t *assembly, size_t length, const char16_t *component, size_t component_length) {
    if (length + 1 >= kUnits - 1) return length;
    assembly[length++] = u'\\';
    const size_t room = kUnits - 1 - length;
    const size_t start = length;
    const size_t taken = std::min(component_length, room);
    std::copy(component, component + taken, assembly + start);
    assembly[start + taken] = 0;
    if (taken == 2 && IsLetter(assembly[start]) && assembly[start + 1] == u':')
        assembly[start] = static_cast<char16_t>(std::towupper(static_cast<wint_t>(assembly[start])));
    WIN32_FIND_DATAW found{};
    const HANDLE search = QlOsSys().FindFirstFileW(QlOsWide(assembly), &found);
    if (search == INVALID_HANDLE_VALUE || search == nullptr) return start + taken;
    const size_t stored = CopyTruncated(assembly + start, reinterpret_cast<const char16_t *>(found.cFileName), room);
    (void)QlOsSys().FindClose(search);
    return start + stored;
}

// Step 6: rebuilt from a single backslash, component by component, so a long
// form that begins with two backslashes keeps them.
size_t Rebuild(const char16_t *long_form, char16_t *assembly) {
    assembly[0] = u'\\';
    assembly[1] = 0;
    size_t length = 1;
    for (const char16_t *p = long_form; *p != 0;) {
        while (*p == u'\\') ++p;
        const char16_t *end = p;
        while (*end != 0 && *end != u'\\') ++end;
        if (end != p) length = AppendComponent(assembly, length, p, static_cast<size_t>(end - p));
        p = end;
    }
    return length;
}

[[nodiscard]] bool IsDirectory(const char16_t *path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return QlOsSys().GetFileAttributesExW(QlOsWide(path), GetFileExInfoStandard, &data) &&
           (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

size_t QlOsPathVolumeComponents(const char *full_path) {
    if (full_path == nullptr) return 0;
    const bool unc = std::strncmp(full_path, "\\\\?\\UNC\\", 8) == 0 || std::strncmp(full_path, "//?/UNC/", 8) == 0;
    return unc ? 4 : 2;
}

bool QlOsPathIsAbsolute(const char *path) {
    if (path == nullptr || path[0] == 0) return false;
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (separator(path[0]) && separator(path[1])) return true;
    const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    return letter && path[1] == ':' && separator(path[2]);
}

QlStatus QlOsGetFullPath(const char *path, char **full_path) {
    if (path == nullptr || full_path == nullptr) return QL_INVALID_ARG();
    *full_path = nullptr;
    const WideBuffer wide(QlOsUtf8ToWideDup(path));
    if (!wide) return QL_NO_MEMORY();
    const WideBuffer assembly = AllocateUnits();
    const WideBuffer long_form = AllocateUnits();
    if (!assembly || !long_form) return QL_NO_MEMORY();
    QL_TRY(PlaceAbsolute(wide.get(), assembly.get()));
    assembly.get()[kUnits - 1] = 0;
    const DWORD got = QlOsSys().GetLongPathNameW(QlOsWide(assembly.get()), reinterpret_cast<LPWSTR>(long_form.get()),
                                                 static_cast<DWORD>(kUnits - 1));
    if (got == 0) return QL_WIN_FAILURE();
    if (got >= kUnits - 1) return Fail(kFilenameExcedRange);
    // The path must exist; not every GetLongPathNameW looks for a prefixed one (wine copies it).
    if (QlOsSys().GetFileAttributesW(QlOsWide(long_form.get())) == INVALID_FILE_ATTRIBUTES) return QL_WIN_FAILURE();
    size_t length = Rebuild(long_form.get(), assembly.get());
    const bool separated = length > 0 && assembly.get()[length - 1] == u'\\';
    if (!separated && length + 1 < kUnits && (IsDirectory(assembly.get()) || QlOsIsVolumeRoot(assembly.get()))) {
        assembly.get()[length++] = u'\\';
        assembly.get()[length] = 0;
    }
    char *result = QlOsWideToUtf8Dup(assembly.get());
    if (result == nullptr) return QL_NO_MEMORY();
    *full_path = result;
    return QL_SUCCESS();
}

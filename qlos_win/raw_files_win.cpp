// Raw files of the hosts on the Windows file API: the sharing mode locks as
// the image opens do (reading shared, writing and creation share nothing),
// positional transfers through an OVERLAPPED offset, standard input and
// output by their handles. Windows has no unnamed files and no early
// write-back; physical drives and volumes (\\.\) are not opened here.
// Errors keep the system's own number beside the code.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "qlos_win/qlos_windows.h"
#include "qlos_win/raw_files.h"

struct QlVhdRawFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool owned = true;  // standard input and output stay open
};

namespace {

struct RawOpenMode {
    DWORD access;
    DWORD share;
    DWORD disposition;
};

// Indexed by QLVHD_RAW_READ .. QLVHD_RAW_STREAM_OUT.
constexpr RawOpenMode kRawOpenModes[] = {
    {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING},
    {GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING},
    {GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS},
    {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING},
    {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING},
};

constexpr DWORD kDiskFull = 112;

[[nodiscard]] QlVhdRawResult Failed(DWORD error) {
    return {QlOsTranslateError(static_cast<uint32_t>(error)), static_cast<int32_t>(error)};
}
[[nodiscard]] QlVhdRawResult LastFailure() { return Failed(::GetLastError()); }

[[nodiscard]] bool StartsWith(const char *path, const char *prefix) { return _strnicmp(path, prefix, std::strlen(prefix)) == 0; }
[[nodiscard]] bool IsDevicePath(const char *path) { return StartsWith(path, "\\\\.\\") || StartsWith(path, "//./"); }
[[nodiscard]] bool IsPipePath(const char *path) { return StartsWith(path, "\\\\.\\pipe\\") || StartsWith(path, "//./pipe/"); }

// The path as the system takes it; empty when it is no valid UTF-8.
using WidePath = std::unique_ptr<char16_t, QlFreeDeleter>;

[[nodiscard]] HANDLE OpenPath(const char *path, const RawOpenMode &mode, DWORD flags) {
    const WidePath wide(QlOsUtf8ToWideDup(path));
    if (!wide) {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return QlOsSys().CreateFileW(QlOsWide(wide.get()), mode.access, mode.share, nullptr, mode.disposition, flags, nullptr);
}

[[nodiscard]] QlVhdRawResult HandOut(HANDLE handle, bool owned, QlVhdRawFile **file) {
    *file = new (std::nothrow) QlVhdRawFile{handle, owned};
    if (*file != nullptr) return QlRawSuccess();
    if (owned) (void)QlOsSys().CloseHandle(handle);
    return QlRawFailure(kQlNoMemory);
}

[[nodiscard]] bool SizeOf(HANDLE handle, uint64_t *size) {
    DWORD high = 0;
    ::SetLastError(ERROR_SUCCESS);
    const DWORD low = QlOsSys().GetFileSize(handle, &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != ERROR_SUCCESS) return false;
    *size = uint64_t{high} << 32 | low;
    return true;
}

[[nodiscard]] bool CutAt(HANDLE handle, uint64_t length) {
    LONG high = static_cast<LONG>(static_cast<uint32_t>(length >> 32));
    ::SetLastError(ERROR_SUCCESS);
    const DWORD low = QlOsSys().SetFilePointer(handle, static_cast<LONG>(static_cast<uint32_t>(length)), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != ERROR_SUCCESS) return false;
    return QlOsSys().SetEndOfFile(handle) != 0;
}

[[nodiscard]] OVERLAPPED At(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Reads into the buffer until it is full or the file (or the pipe's writer) ends.
[[nodiscard]] QlVhdRawResult ReadFrom(QlVhdRawFile *file, const uint64_t *offset, void *buffer, uint32_t length,
                                      uint32_t *count) {
    if (file == nullptr || (buffer == nullptr && length != 0) || count == nullptr) return QlRawFailure(kQlInvalidParameter);
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        DWORD got = 0;
        OVERLAPPED at = At(offset != nullptr ? *offset + done : 0);
        const DWORD piece = std::min<uint32_t>(length - done, kQlRawPiece);
        if (!QlOsSys().ReadFile(file->handle, bytes + done, piece, &got, offset != nullptr ? &at : nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
            return Failed(error);
        }
        if (got == 0) break;
        done += got;
    }
    *count = done;
    return QlRawSuccess();
}

[[nodiscard]] QlVhdRawResult WriteTo(QlVhdRawFile *file, const uint64_t *offset, const void *buffer, uint32_t length) {
    if (file == nullptr || (buffer == nullptr && length != 0)) return QlRawFailure(kQlInvalidParameter);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    for (uint32_t done = 0; done < length;) {
        DWORD put = 0;
        OVERLAPPED at = At(offset != nullptr ? *offset + done : 0);
        const DWORD piece = std::min<uint32_t>(length - done, kQlRawPiece);
        if (!QlOsSys().WriteFile(file->handle, bytes + done, piece, &put, offset != nullptr ? &at : nullptr)) {
            return LastFailure();
        }
        if (put == 0) return Failed(kDiskFull);
        done += put;
    }
    return QlRawSuccess();
}

[[nodiscard]] HANDLE StandardHandle(int stream) {
    constexpr DWORD kHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    return stream >= 0 && stream <= 2 ? ::GetStdHandle(kHandles[stream]) : INVALID_HANDLE_VALUE;
}

[[nodiscard]] bool IsConsole(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && QlOsSys().GetFileType(handle) == FILE_TYPE_CHAR;
}

}  // namespace

extern "C" QLVHD_API QlVhdRawResult QlVhdRawOpen(const char *path, uint32_t mode, QlVhdRawFile **file) {
    const QlExportedCall exported_call;
    if (file == nullptr) return QlRawFailure(kQlInvalidParameter);
    *file = nullptr;
    if (path == nullptr || mode > QLVHD_RAW_STREAM_OUT) return QlRawFailure(kQlInvalidParameter);
    const bool stream = mode == QLVHD_RAW_STREAM_IN || mode == QLVHD_RAW_STREAM_OUT;
    if (stream && std::strcmp(path, "-") == 0) {
        const HANDLE handle = StandardHandle(mode == QLVHD_RAW_STREAM_IN ? 0 : 1);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Failed(ERROR_INVALID_HANDLE);
        return HandOut(handle, false, file);
    }
    if (IsDevicePath(path) && !(stream && IsPipePath(path))) return QlRawFailure(kQlNotSupported);
    const HANDLE handle = OpenPath(path, kRawOpenModes[mode], FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) return LastFailure();
    // Created files are emptied only once no other open shares them: a file someone uses is left intact.
    uint64_t size = 0;
    if (mode == QLVHD_RAW_CREATE && (!SizeOf(handle, &size) || (size != 0 && !CutAt(handle, 0)))) {
        const QlVhdRawResult result = LastFailure();
        (void)QlOsSys().CloseHandle(handle);
        return result;
    }
    return HandOut(handle, true, file);
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawCreateUnnamed(const char *folder, QlVhdRawFile **file) {
    const QlExportedCall exported_call;
    if (file == nullptr || folder == nullptr) return QlRawFailure(kQlInvalidParameter);
    *file = nullptr;
    return QlRawFailure(kQlNotSupported);
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawLink(QlVhdRawFile *file, const char *path) {
    const QlExportedCall exported_call;
    if (file == nullptr || path == nullptr) return QlRawFailure(kQlInvalidParameter);
    return QlRawFailure(kQlNotSupported);
}

extern "C" QLVHD_API void QlVhdRawClose(QlVhdRawFile *file) {
    if (file == nullptr) return;
    if (file->owned && file->handle != INVALID_HANDLE_VALUE) (void)QlOsSys().CloseHandle(file->handle);
    delete file;
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawReadAt(QlVhdRawFile *file, uint64_t offset, void *buffer, uint32_t length,
                                                   uint32_t *count) {
    const QlExportedCall exported_call;
    return ReadFrom(file, &offset, buffer, length, count);
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawWriteAt(QlVhdRawFile *file, uint64_t offset, const void *buffer, uint32_t length) {
    const QlExportedCall exported_call;
    return WriteTo(file, &offset, buffer, length);
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawReadNext(QlVhdRawFile *file, void *buffer, uint32_t length, uint32_t *count) {
    const QlExportedCall exported_call;
    return ReadFrom(file, nullptr, buffer, length, count);
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawWriteNext(QlVhdRawFile *file, const void *buffer, uint32_t length) {
    const QlExportedCall exported_call;
    return WriteTo(file, nullptr, buffer, length);
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawGetSize(QlVhdRawFile *file, uint64_t *size) {
    const QlExportedCall exported_call;
    if (file == nullptr || size == nullptr) return QlRawFailure(kQlInvalidParameter);
    if (!SizeOf(file->handle, size)) return LastFailure();
    return QlRawSuccess();
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawResize(QlVhdRawFile *file, uint64_t length) {
    const QlExportedCall exported_call;
    if (file == nullptr) return QlRawFailure(kQlInvalidParameter);
    if (!CutAt(file->handle, length)) return LastFailure();
    return QlRawSuccess();
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawFlush(QlVhdRawFile *file) {
    const QlExportedCall exported_call;
    if (file == nullptr) return QlRawFailure(kQlInvalidParameter);
    if (!QlOsSys().FlushFileBuffers(file->handle)) return LastFailure();
    return QlRawSuccess();
}

// Windows writes back on its own schedule; the flush that follows waits for it.
extern "C" QLVHD_API void QlVhdRawStartWriteBack(QlVhdRawFile *, uint64_t, uint64_t) {}

// NTFS journals a new name with the file's own metadata, which the file's flush makes durable.
extern "C" QLVHD_API QlVhdRawResult QlVhdRawFlushFolderOf(const char *path) {
    const QlExportedCall exported_call;
    if (path == nullptr) return QlRawFailure(kQlInvalidParameter);
    return QlRawSuccess();
}

extern "C" QLVHD_API int QlVhdRawIsTerminal(QlVhdRawFile *file) { return file != nullptr && IsConsole(file->handle) ? 1 : 0; }

extern "C" QLVHD_API int QlVhdStandardStreamIsTerminal(int stream) { return IsConsole(StandardHandle(stream)) ? 1 : 0; }

extern "C" QLVHD_API void QlVhdStandardStreamsBinary(void) {
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
}

extern "C" QLVHD_API int QlVhdStandardInputRemaining(uint64_t *remaining) {
    const HANDLE input = StandardHandle(0);
    uint64_t size = 0;
    if (remaining == nullptr || input == nullptr || input == INVALID_HANDLE_VALUE ||
        QlOsSys().GetFileType(input) != FILE_TYPE_DISK || !SizeOf(input, &size)) {
        return 0;
    }
    LONG high = 0;
    ::SetLastError(ERROR_SUCCESS);
    const DWORD low = QlOsSys().SetFilePointer(input, 0, &high, FILE_CURRENT);
    if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != ERROR_SUCCESS) return 0;
    const uint64_t position = uint64_t{static_cast<uint32_t>(high)} << 32 | low;
    if (position > size) return 0;
    *remaining = size - position;
    return 1;
}

extern "C" QLVHD_API uint32_t QlVhdRawPathKind(const char *path) {
    if (path == nullptr) return QLVHD_PATH_NONE;
    if (IsPipePath(path)) return QLVHD_PATH_FIFO;
    if (IsDevicePath(path)) return QLVHD_PATH_OTHER;
    const WidePath wide(QlOsUtf8ToWideDup(path));
    if (!wide) return QLVHD_PATH_NONE;
    const DWORD attributes = QlOsSys().GetFileAttributesW(QlOsWide(wide.get()));
    if (attributes == INVALID_FILE_ATTRIBUTES) return QLVHD_PATH_NONE;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? QLVHD_PATH_DIRECTORY : QLVHD_PATH_REGULAR;
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawAllocatedSize(const char *path, uint64_t *size) {
    const QlExportedCall exported_call;
    if (path == nullptr || size == nullptr) return QlRawFailure(kQlInvalidParameter);
    // Attributes only: it opens beside any other open of the file.
    constexpr RawOpenMode kAttributesOnly = {FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             OPEN_EXISTING};
    const HANDLE handle = OpenPath(path, kAttributesOnly, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) return LastFailure();
    FILE_STANDARD_INFO info{};
    const bool known = QlOsSys().GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) != 0;
    const QlVhdRawResult result = known ? QlRawSuccess() : LastFailure();
    (void)QlOsSys().CloseHandle(handle);
    if (known) *size = static_cast<uint64_t>(info.AllocationSize.QuadPart);
    return result;
}

extern "C" QLVHD_API void QlVhdRawErrorText(QlVhdRawResult result, char *text, uint32_t capacity) {
    if (text == nullptr || capacity == 0) return;
    if (result.system_error == 0) return QlRawCodeText(result.code, text, capacity);
    char words[256] = {};
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                          static_cast<DWORD>(result.system_error), 0, words, sizeof words, nullptr);
    // The system's sentences end in a full stop and a line break; the message goes on after them.
    std::string said(words, length);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.' || said.back() == ' ')) said.pop_back();
    if (said.empty()) said = "system error";
    std::snprintf(text, capacity, "%s (error %ld)", said.c_str(), static_cast<long>(result.system_error));
}

extern "C" QLVHD_API uint32_t QlVhdProcessId(void) { return static_cast<uint32_t>(::GetCurrentProcessId()); }

// File primitives on the Windows file API: CreateFileW with the sharing,
// disposition and buffering flags of each open form, transfers at 64-bit
// positions given as two 32-bit halves, sizes, the sector-size probe, file
// identities, sparse ranges and folder listings.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "qlos_win/qlos_windows.h"

constexpr const char *kQlModule = "qlos_win.cpp";

namespace {

constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kPathNotFound = 3;

// The three forms of opening. Creation and read-write share nothing, so a
// second open of the file fails with the system's ERROR_SHARING_VIOLATION;
// read-only shares reading with other readers.
struct OpenMode {
    DWORD access;
    DWORD share;
    DWORD disposition;
    DWORD buffered_flags;
    DWORD unbuffered_flags;
};

constexpr OpenMode kCreateOpen = {GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN,
                                  FILE_FLAG_NO_BUFFERING};
constexpr OpenMode kReadWriteOpen = {GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING,
                                     FILE_FLAG_RANDOM_ACCESS, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH};
constexpr OpenMode kReadOnlyOpen = {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, FILE_FLAG_NO_BUFFERING};
// Shares everything, so that it reads also beside a reader; a writer's open
// (sharing nothing) still refuses it, which POSIX's lock-free open does not.
constexpr OpenMode kUnlockedOpen = {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL,
                                    FILE_FLAG_NO_BUFFERING};

// Asks whether this process may write the file: shares everything, so that a
// holder of the file is not disturbed and nothing is written.
constexpr OpenMode kWriteProbeOpen = {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL};

constexpr uint32_t kSmallestTransfer = 512;
constexpr int32_t kLargestProbe = 4096;

using WidePath = std::unique_ptr<char16_t, QlFreeDeleter>;

[[nodiscard]] QlStatus SetError(uint32_t error) {
    QlOsSetLastError(error);
    return QL_OS_FAILURE();
}

[[nodiscard]] HANDLE Handle(const QlOsFile *file) { return static_cast<HANDLE>(file->handle); }

void ResetFile(QlOsFile *file) {
    file->handle = INVALID_HANDLE_VALUE;
    file->position = 0;
    file->device = false;
    file->direct = false;
}

// The device namespace (\\.\PhysicalDrive0, \\.\C:) is not a place for images here.
[[nodiscard]] bool IsDevicePath(const char *path) { return std::strncmp(path, "\\\\.\\", 4) == 0; }

// Closes the handle on every way out unless it is handed on.
class HandleGuard {
  public:
    explicit HandleGuard(HANDLE handle) : handle_(handle) {}
    HandleGuard(const HandleGuard &) = delete;
    HandleGuard &operator=(const HandleGuard &) = delete;
    ~HandleGuard() {
        if (handle_ != INVALID_HANDLE_VALUE) (void)QlOsSys().CloseHandle(handle_);
    }
    [[nodiscard]] HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

  private:
    HANDLE handle_;
};

// Only disk files hold images; pipes and character devices are refused as a folder is.
[[nodiscard]] QlStatus CheckOpensAsFile(HANDLE handle) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD type = QlOsSys().GetFileType(handle);
    if (type == FILE_TYPE_DISK) return QL_SUCCESS();
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) return QL_WIN_FAILURE();
    return SetError(kAccessDenied);
}

[[nodiscard]] QlStatus OpenWith(const char *path, const OpenMode &mode, bool unbuffered, uint32_t conversion_error,
                                QlOsFile *file) {
    ResetFile(file);
    const WidePath wide(QlOsUtf8ToWideDup(path));
    if (!wide) return QlStatusMake(kQlNoMemory, conversion_error, conversion_error != 0 ? 1 : 0, __LINE__, kQlModule);
    if (IsDevicePath(path)) return QL_STATUS(kQlNotSupported);
    const DWORD flags = unbuffered ? mode.unbuffered_flags : mode.buffered_flags;
    const HANDLE handle =
        QlOsSys().CreateFileW(QlOsWide(wide.get()), mode.access, mode.share, nullptr, mode.disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return QL_WIN_FAILURE();
    HandleGuard guard(handle);
    QL_TRY(CheckOpensAsFile(handle));
    file->handle = guard.release();
    file->direct = unbuffered;
    return QL_SUCCESS();
}

// The position's two halves as the system takes them, low then high.
void SplitPosition(uint64_t position, LONG *low, LONG *high) {
    *low = static_cast<LONG>(static_cast<uint32_t>(position));
    *high = static_cast<LONG>(static_cast<uint32_t>(position >> 32));
}

// A synchronous handle with an OVERLAPPED offset transfers at that offset.
[[nodiscard]] OVERLAPPED At(uint64_t position) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    return at;
}

[[nodiscard]] QlStatus AttributesOf(const char *path, DWORD *attributes) {
    if (path == nullptr) return QL_INVALID_ARG();
    // An empty path names nothing; without this the pending error would decide.
    if (*path == 0) return SetError(kPathNotFound);
    const WidePath wide(QlOsUtf8ToWideDup(path));
    if (!wide) return QL_OS_FAILURE();
    *attributes = QlOsSys().GetFileAttributesW(QlOsWide(wide.get()));
    if (*attributes == INVALID_FILE_ATTRIBUTES) return QL_WIN_FAILURE();
    return QL_SUCCESS();
}

[[nodiscard]] QlOsFileId IdOf(const BY_HANDLE_FILE_INFORMATION &info) {
    return {info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

[[nodiscard]] QlStatus HandleId(HANDLE handle, QlOsFileId *id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!QlOsSys().GetFileInformationByHandle(handle, &info)) return QL_WIN_FAILURE();
    *id = IdOf(info);
    return QL_SUCCESS();
}

// Closes a search on every way out.
class SearchGuard {
  public:
    explicit SearchGuard(HANDLE search) : search_(search) {}
    SearchGuard(const SearchGuard &) = delete;
    SearchGuard &operator=(const SearchGuard &) = delete;
    ~SearchGuard() { (void)QlOsSys().FindClose(search_); }

  private:
    HANDLE search_;
};

}  // namespace

QlStatus QlOsCreateFile(const char *path, bool unbuffered, QlOsFile *file) {
    if (file == nullptr) return QL_INVALID_ARG();
    return OpenWith(path, kCreateOpen, unbuffered, kNotEnoughMemory, file);
}

QlStatus QlOsOpenFile(const char *path, uint32_t disposition, bool unbuffered, QlOsFile *file) {
    if (file == nullptr || disposition != kQlOsOpenExisting) return QL_INVALID_ARG();
    return OpenWith(path, kReadWriteOpen, unbuffered, 0, file);
}

QlStatus QlOsOpenFileReadOnly(const char *path, bool unbuffered, QlOsFile *file) {
    if (file == nullptr) return QL_INVALID_ARG();
    return OpenWith(path, kReadOnlyOpen, unbuffered, kNotEnoughMemory, file);
}

QlStatus QlOsOpenFileUnlocked(const char *path, bool unbuffered, QlOsFile *file) {
    if (file == nullptr) return QL_INVALID_ARG();
    return OpenWith(path, kUnlockedOpen, unbuffered, kNotEnoughMemory, file);
}

QlStatus QlOsProbeWriteAccess(const char *path) {
    QlOsFile file;
    QL_TRY(OpenWith(path, kWriteProbeOpen, false, kNotEnoughMemory, &file));
    QlOsCloseFile(&file);
    return QL_SUCCESS();
}

void QlOsCloseFile(QlOsFile *file) {
    if (file == nullptr) return;
    if (QlOsFileValid(*file)) (void)QlOsSys().CloseHandle(Handle(file));
    ResetFile(file);
}

QlStatus QlOsFileExists(const char *path) {
    DWORD attributes = 0;
    return AttributesOf(path, &attributes);
}

QlStatus QlOsFlushFile(QlOsFile *file) {
    if (!QlOsSys().FlushFileBuffers(Handle(file))) return QL_WIN_FAILURE();
    return QL_SUCCESS();
}

// Windows has no call that starts write-back without waiting for it; the
// flush that follows does all of it.
QlStatus QlOsStartWriteBack(QlOsFile *, uint64_t, uint64_t) { return QL_SUCCESS(); }

// The cache manager has no call that drops a range of a file's cached pages;
// it ages them out by itself.
QlStatus QlOsDropCachedPages(QlOsFile *, uint64_t, uint64_t) { return QL_SUCCESS(); }

// NTFS journals a new file's directory entry with the file's own metadata,
// which the file's flush makes durable; a folder cannot be flushed without
// backup privileges.
QlStatus QlOsFlushFolderOf(const char *path) {
    if (path == nullptr) return QL_INVALID_ARG();
    return QL_SUCCESS();
}

// Unbuffered transfers are aligned to the volume's logical sector, which the
// file's storage information gives (Windows 8 on); where it is not given, the
// probe's answer (4096 when it finds none).
QlStatus QlOsTransferAlignment(QlOsFile *file, uint32_t *alignment) {
    *alignment = kSmallestTransfer;
    if (!file->direct) return QL_SUCCESS();
    FILE_STORAGE_INFO storage{};
    uint32_t needed = 0;
    if (QlOsSys().GetFileInformationByHandleEx(Handle(file), FileStorageInfo, &storage, sizeof storage)) {
        needed = storage.LogicalBytesPerSector;
    } else {
        int32_t probed = 0;
        QL_TRY(QlOsProbeSectorSizeChecked(file, static_cast<int32_t>(kSmallestTransfer), kLargestProbe, &probed));
        needed = probed == 0 ? static_cast<uint32_t>(kLargestProbe) : static_cast<uint32_t>(probed);
    }
    *alignment = std::max(needed, kSmallestTransfer);
    return QL_SUCCESS();
}

QlStatus QlOsGetFileSize(QlOsFile *file, uint64_t *size) {
    DWORD high = 0;
    ::SetLastError(ERROR_SUCCESS);
    const DWORD low = QlOsSys().GetFileSize(Handle(file), &high);
    // All ones is a size like any other unless an error is pending.
    if (low == INVALID_FILE_SIZE && ::GetLastError() != ERROR_SUCCESS) return QL_WIN_FAILURE();
    *size = uint64_t{high} << 32 | low;
    return QL_SUCCESS();
}

QlStatus QlOsSeekFile(QlOsFile *file, uint64_t position) {
    LONG low = 0;
    LONG high = 0;
    SplitPosition(position, &low, &high);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD moved = QlOsSys().SetFilePointer(Handle(file), low, &high, FILE_BEGIN);
    if (moved == INVALID_SET_FILE_POINTER && ::GetLastError() != ERROR_SUCCESS) return QL_WIN_FAILURE();
    file->position = position;
    return QL_SUCCESS();
}

// A synchronous file read returns less than asked at the end of the file,
// where asking again would be an unaligned transfer that an unbuffered handle
// refuses; anywhere else (a redirector may stop short) the rest is asked for.
QlStatus QlOsReadFileAt(QlOsFile *file, uint64_t position, void *buffer, uint32_t length, uint32_t *count) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        OVERLAPPED at = At(position + done);
        DWORD got = 0;
        if (!QlOsSys().ReadFile(Handle(file), bytes + done, length - done, &got, &at) &&
            ::GetLastError() != ERROR_HANDLE_EOF)
            return QL_WIN_FAILURE();
        done += got;
        if (got == 0 || (done < length && QlOsAtEndOfFile(file, position + done))) break;
    }
    if (count != nullptr) *count = done;
    return QL_SUCCESS();
}

QlStatus QlOsWriteFileAt(QlOsFile *file, uint64_t position, const void *buffer, uint32_t length) {
    OVERLAPPED at = At(position);
    DWORD put = 0;
    if (!QlOsSys().WriteFile(Handle(file), buffer, length, &put, &at)) return QL_WIN_FAILURE();
    // The system writes all or fails; anything else is a short write.
    if (put != length) return QL_SHORT_WRITE();
    return QL_SUCCESS();
}

QlStatus QlOsSetEndOfFile(QlOsFile *file, uint64_t position) {
    QL_TRY(QlOsSeekFile(file, position));
    if (!QlOsSys().SetEndOfFile(Handle(file))) return QL_WIN_FAILURE();
    return QL_SUCCESS();
}

QlStatus QlOsGetAllocatedSize(QlOsFile *file, uint64_t *size) {
    FILE_STANDARD_INFO info{};
    if (!QlOsSys().GetFileInformationByHandleEx(Handle(file), FileStandardInfo, &info, sizeof info))
        return QL_WIN_FAILURE();
    *size = static_cast<uint64_t>(info.AllocationSize.QuadPart);
    return QL_SUCCESS();
}

namespace {

// A file system that has no sparse ranges (FAT) refuses the control code;
// that is "not supported" (-50), with the system's own number beside it.
[[nodiscard]] QlStatus SparseFailure() {
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED) return QL_WIN_FAILURE();
    QlOsSetLastError(error);
    return QlStatusMake(kQlNotSupported, error, 1, __LINE__, kQlModule);
}

}  // namespace

// The file is made sparse first: only then does zeroing a range give its
// storage back.
QlStatus QlOsPunchHole(QlOsFile *file, uint64_t offset, uint64_t length) {
    if (length == 0) return QL_SUCCESS();
    DWORD returned = 0;
    FILE_SET_SPARSE_BUFFER sparse{};
    sparse.SetSparse = TRUE;
    if (!QlOsSys().DeviceIoControl(Handle(file), FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &returned,
                                   nullptr))
        return SparseFailure();
    FILE_ZERO_DATA_INFORMATION zero{};
    zero.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + length);
    if (!QlOsSys().DeviceIoControl(Handle(file), FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned,
                                   nullptr))
        return SparseFailure();
    return QL_SUCCESS();
}

// The allocated ranges of a sparse file; a file system without them (FAT)
// tells no holes apart, so all of the file is data.
QlStatus QlOsNextData(QlOsFile *file, uint64_t offset, uint64_t *start, uint64_t *end) {
    uint64_t size = 0;
    QL_TRY(QlOsGetFileSize(file, &size));
    *start = *end = UINT64_MAX;
    if (offset >= size) return QL_SUCCESS();
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    query.Length.QuadPart = static_cast<LONGLONG>(size - offset);
    FILE_ALLOCATED_RANGE_BUFFER range{};
    DWORD returned = 0;
    if (!QlOsSys().DeviceIoControl(Handle(file), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range, sizeof range,
                                   &returned, nullptr) &&
        ::GetLastError() != ERROR_MORE_DATA) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED) return QL_WIN_FAILURE();
        *start = offset;
        *end = UINT64_MAX;
        return QL_SUCCESS();
    }
    if (returned < sizeof range) return QL_SUCCESS();  // only holes lie behind the offset
    *start = std::max(offset, static_cast<uint64_t>(range.FileOffset.QuadPart));
    *end = static_cast<uint64_t>(range.FileOffset.QuadPart + range.Length.QuadPart);
    return QL_SUCCESS();
}

QlStatus QlOsDeleteFile(const char *path) {
    const WidePath wide(QlOsUtf8ToWideDup(path));
    if (!wide) return QL_OS_FAILURE();
    if (!QlOsSys().DeleteFileW(QlOsWide(wide.get()))) return QL_WIN_FAILURE();
    return QL_SUCCESS();
}

QlStatus QlOsGetFileId(QlOsFile *file, QlOsFileId *id) { return HandleId(Handle(file), id); }

// No access asked, so no sharing mode refuses it: also a file that a writer holds has an identity.
QlStatus QlOsGetPathId(const char *path, QlOsFileId *id) {
    DWORD attributes = 0;
    QL_TRY(AttributesOf(path, &attributes));
    const WidePath wide(QlOsUtf8ToWideDup(path));
    if (!wide) return QL_NO_MEMORY();
    const HANDLE handle =
        QlOsSys().CreateFileW(QlOsWide(wide.get()), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return QL_WIN_FAILURE();
    const HandleGuard guard(handle);
    return HandleId(handle, id);
}

QlStatus QlOsPathIsFile(const char *path, bool *is_file) {
    DWORD attributes = 0;
    QL_TRY(AttributesOf(path, &attributes));
    *is_file = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !IsDevicePath(path);
    return QL_SUCCESS();
}

QlStatus QlOsListFolder(const char *folder, std::vector<std::string> *names) {
    if (folder == nullptr || names == nullptr) return QL_INVALID_ARG();
    names->clear();
    if (!QlOsUtf8NonEmpty(folder)) return QL_OS_FAILURE();
    const size_t length = std::strlen(folder);
    const bool separated = folder[length - 1] == '\\' || folder[length - 1] == '/';
    const QlUniqueStr pattern(QlOsStrConcat(folder, separated ? "*" : "\\*"));
    const WidePath wide(pattern ? QlOsUtf8ToWideDup(pattern.get()) : nullptr);
    if (!wide) return QL_NO_MEMORY();
    WIN32_FIND_DATAW entry{};
    const HANDLE search = QlOsSys().FindFirstFileW(QlOsWide(wide.get()), &entry);
    if (search == INVALID_HANDLE_VALUE) return QL_WIN_FAILURE();
    const SearchGuard guard(search);
    do {
        const QlUniqueStr name(QlOsWideToUtf8Dup(reinterpret_cast<const char16_t *>(entry.cFileName)));
        if (!name) return QL_OS_FAILURE();
        if (std::strcmp(name.get(), ".") != 0 && std::strcmp(name.get(), "..") != 0) names->emplace_back(name.get());
    } while (QlOsSys().FindNextFileW(search, &entry));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return QL_WIN_FAILURE();
    return QL_SUCCESS();
}

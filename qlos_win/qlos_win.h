// Platform layer: the only module that makes system calls. One interface, two
// implementations chosen by the build: POSIX (files.cpp, paths.cpp,
// syscalls.cpp, system.cpp) and Windows (the *_win.cpp files, on kernel32 and
// rpcrt4).
// Owns: file primitives with their sharing rules and unbuffered I/O,
// page-aligned buffers, UTF-8/UTF-16 conversion, environment, UUIDs, path
// normalisation, the clock, and the replaceable system-call table that tests
// use to inject faults. Errors are reported in the Windows numbering (see
// ql_status.h): on Windows the system's own numbers, on POSIX errno carried
// into them.
// May call: the C library, the POSIX or Windows system libraries, ql_status.h.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "qlos_win/ql_status.h"

// ---- system-call table ------------------------------------------------------
// Every system call of the library goes through this table. Tests install a
// copy with some entries replaced; the library has no test-only branches.
// The Windows table, with the Windows signatures, is in qlos_syscalls_win.h
// (which brings in <windows.h>, kept away from the other modules).
#ifdef _WIN32
struct QlOsSyscalls;
#else
struct QlOsSyscalls {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*fstat)(int fd, struct stat *st);
    int (*stat)(const char *path, struct stat *st);
    int (*flock)(int fd, int operation);
    int (*fcntl)(int fd, int cmd, int arg);
    char *(*realpath)(const char *path, char *resolved);
    ssize_t (*getrandom)(void *buf, size_t count, unsigned flags);
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t length);
    int (*clock_gettime)(clockid_t clock, struct timespec *ts);
    int (*ioctl)(int fd, unsigned long request, void *arg);  // block-device size
    ssize_t (*getdents64)(int fd, void *buf, size_t count);  // folder listing (parent search)
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);  // punching holes
    int (*unlink)(const char *path);
    int (*sync_file_range)(int fd, off_t offset, off_t count, unsigned flags);  // early write-back
    int (*fcntl_lock)(int fd, int cmd, struct flock *lock);  // open-file-description locks
    int (*madvise)(void *addr, size_t length, int advice);  // huge pages for large buffers (advisory)
    int (*statx)(int dirfd, const char *path, int flags, unsigned mask, struct statx *buf);  // direct-I/O alignment
    off_t (*lseek)(int fd, off_t offset, int whence);       // finding holes (SEEK_DATA)
    int (*fadvise)(int fd, off_t offset, off_t length, int advice);  // dropping cached pages (advisory)
};
#endif

// The system's own calls.
[[nodiscard]] const QlOsSyscalls &QlOsDefaultSyscalls();
// The table in use (defaults until replaced).
[[nodiscard]] const QlOsSyscalls &QlOsCurrentSyscalls();
// Replaces the table for the whole process; nullptr restores the defaults.
// The table must outlive its use. Meant for tests.
void QlOsSetSyscalls(const QlOsSyscalls *table);

// ---- files ------------------------------------------------------------------
// Every open takes two kinds of lock that last as long as the descriptor:
// flock, and open-file-description (OFD) locks, the kind that qemu takes (the
// two kinds never see each other). Read-write opens and creation lock the
// whole file exclusively; read-only opens take shared locks that other
// readers, qemu's included, share, and refuse a qemu writer. A conflict is
// error 32.
//
// On Windows the sharing mode of CreateFileW does the same: read-write opens
// and creation share nothing, read-only opens share reading; a conflict is
// the system's ERROR_SHARING_VIOLATION (32).
//
// A file handle: the descriptor (the system's HANDLE on Windows) and the
// current position that seek sets and read/write advance (transfers are
// positional, one system call each). The "At" transfers leave the position
// alone, so several threads may use one handle with them at once.
struct QlOsFile {
#ifdef _WIN32
    void *handle = reinterpret_cast<void *>(~uintptr_t{0});  // INVALID_HANDLE_VALUE: none open
#else
    int fd = -1;
#endif
    uint64_t position = 0;
    bool device = false;  // a block device: its size is fixed, it cannot be cut or grown
    bool direct = false;  // unbuffered: offset, length and memory of a transfer must be aligned
};
#ifdef _WIN32
[[nodiscard]] inline bool QlOsFileValid(const QlOsFile &file) {
    return file.handle != nullptr && file.handle != reinterpret_cast<void *>(~uintptr_t{0});
}
#else
[[nodiscard]] inline bool QlOsFileValid(const QlOsFile &file) { return file.fd >= 0; }
#endif

// Creation dispositions accepted by QlOsOpenFile (only OPEN_EXISTING is used).
constexpr uint32_t kQlOsOpenExisting = 3;

// Create or replace (write access, exclusive lock taken before truncating: a
// file that someone holds is left intact and gives -32).
[[nodiscard]] QlStatus QlOsCreateFile(const char *path, bool unbuffered, QlOsFile *file);
// Open read-write, exclusive; unbuffered selects O_DIRECT|O_DSYNC where the
// file system allows it, buffered otherwise.
[[nodiscard]] QlStatus QlOsOpenFile(const char *path, uint32_t disposition, bool unbuffered, QlOsFile *file);
// Open read-only, shared with other readers.
[[nodiscard]] QlStatus QlOsOpenFileReadOnly(const char *path, bool unbuffered, QlOsFile *file);
// Open read-only without any lock: readable also while a writer holds the file.
[[nodiscard]] QlStatus QlOsOpenFileUnlocked(const char *path, bool unbuffered, QlOsFile *file);
// Opens the file read-write without a lock and closes it at once, writing
// nothing: whether the system lets this process write it (5: permission,
// 19: a read-only file system).
[[nodiscard]] QlStatus QlOsProbeWriteAccess(const char *path);
// Releases the descriptor (and its lock); the handle becomes invalid.
void QlOsCloseFile(QlOsFile *file);
[[nodiscard]] QlStatus QlOsFileExists(const char *path);
[[nodiscard]] QlStatus QlOsFlushFile(QlOsFile *file);
// Starts the device writing the file's dirty pages in the range without
// waiting for them; a later flush then has less to wait for. Advisory only.
[[nodiscard]] QlStatus QlOsStartWriteBack(QlOsFile *file, uint64_t offset, uint64_t length);
// Drops the clean cached pages of the file in the range: bytes that will not
// be read again, whose memory is better given back now. Advisory only.
[[nodiscard]] QlStatus QlOsDropCachedPages(QlOsFile *file, uint64_t offset, uint64_t length);
// Makes the directory entries of the folder that holds `path` durable (a new
// file's name, not only its bytes); file systems that cannot sync a folder
// (EINVAL) are taken as they are.
[[nodiscard]] QlStatus QlOsFlushFolderOf(const char *path);
// Smallest power-of-two transfer in [smallest, largest] that the handle
// accepts with offset, length and address aligned to it; 0 when none.
[[nodiscard]] int32_t QlOsProbeSectorSize(QlOsFile *file, int32_t smallest, int32_t largest);
// The same probe, but a read that fails for any reason other than alignment
// ends it with that record (size 0); refusals of every size give success and 0.
[[nodiscard]] QlStatus QlOsProbeSectorSizeChecked(QlOsFile *file, int32_t smallest, int32_t largest, int32_t *size);
// What transfers of the handle must be aligned to (offset, length and memory):
// 512 for a buffered handle; for a direct one what the file system reports
// for the file (statx), else a block device's logical sector size, else the
// probe's answer (4096 when it finds none). Never below 512; it may be above
// 4096, which the caller must then decline.
[[nodiscard]] QlStatus QlOsTransferAlignment(QlOsFile *file, uint32_t *alignment);
[[nodiscard]] QlStatus QlOsGetFileSize(QlOsFile *file, uint64_t *size);
[[nodiscard]] QlStatus QlOsSeekFile(QlOsFile *file, uint64_t position);
// Reads the whole length unless end of file comes first; count gets the bytes read.
[[nodiscard]] QlStatus QlOsReadFile(QlOsFile *file, void *buffer, uint32_t length, uint32_t *count);
// Writes the whole length or fails (-31 when the system stops moving bytes).
[[nodiscard]] QlStatus QlOsWriteFile(QlOsFile *file, const void *buffer, uint32_t length);
// The same two at a file offset, without seeking: the handle's position stays.
[[nodiscard]] QlStatus QlOsReadFileAt(QlOsFile *file, uint64_t position, void *buffer, uint32_t length,
                                      uint32_t *count);
[[nodiscard]] QlStatus QlOsWriteFileAt(QlOsFile *file, uint64_t position, const void *buffer, uint32_t length);
// True when the offset is at or past the file's end (false when the size cannot be read):
// where a short read may stop.
[[nodiscard]] bool QlOsAtEndOfFile(QlOsFile *file, uint64_t offset);
// Seeks to the position and cuts or extends the file there; a block device,
// which keeps its size, gives -50 (not supported) for any other length.
[[nodiscard]] QlStatus QlOsSetEndOfFile(QlOsFile *file, uint64_t position);
// The one predicate of an opened file about its end. A regular file can be
// cut and grown: an image in it ends with its trailing footer. A block device
// keeps its size: an image on it has its trailing footer pinned in the
// device's last 512 bytes, and the space in front of that is room for blocks.
[[nodiscard]] inline bool QlOsFileCanBeCut(const QlOsFile &file) { return !file.device; }
struct QlOsFileEnd {
    bool can_cut = true;
    uint64_t size = 0;        // the file's length now
    uint64_t footer_pin = 0;  // a file that cannot be cut: where the trailing footer lies (size - 512)
};
[[nodiscard]] QlStatus QlOsGetFileEnd(QlOsFile *file, QlOsFileEnd *end);
// The same for any file of `size` bytes that can or cannot be cut. Pure.
[[nodiscard]] QlOsFileEnd QlOsFileEndOf(uint64_t size, bool can_cut);
// Bytes the file occupies on its device (st_blocks), holes not counted.
[[nodiscard]] QlStatus QlOsGetAllocatedSize(QlOsFile *file, uint64_t *size);
// Gives the range's storage back to the file system; it reads as zeros and
// the file keeps its length. -50 where the file system cannot punch holes.
[[nodiscard]] QlStatus QlOsPunchHole(QlOsFile *file, uint64_t offset, uint64_t length);
// The first run of data at or behind `offset`: [*start, *end), both
// UINT64_MAX when only holes follow. Where the file system does not tell
// holes apart, all of the file is data ([offset, UINT64_MAX)).
[[nodiscard]] QlStatus QlOsNextData(QlOsFile *file, uint64_t offset, uint64_t *start, uint64_t *end);
// Removes a file's name.
[[nodiscard]] QlStatus QlOsDeleteFile(const char *path);
// Identity of an open file (device and inode), for recognising a file twice.
struct QlOsFileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const QlOsFileId &, const QlOsFileId &) = default;
};
[[nodiscard]] QlStatus QlOsGetFileId(QlOsFile *file, QlOsFileId *id);
// Identity of a path (following links); fails like QlOsFileExists.
[[nodiscard]] QlStatus QlOsGetPathId(const char *path, QlOsFileId *id);
// Whether an existing path (links followed) is something an image can live
// in: a regular file or a block device. Fails like QlOsFileExists.
[[nodiscard]] QlStatus QlOsPathIsFile(const char *path, bool *is_file);
// The names in one folder (without "." and ".."), in the order the system gives them.
[[nodiscard]] QlStatus QlOsListFolder(const char *folder, std::vector<std::string> *names);

// ---- sizes in memory ----------------------------------------------------------
// A length or index computed in 64 bits that is already bounded below a size_t
// (it lies within a buffer or table in memory, or under a checked small limit):
// the narrowing that a 32-bit host's size_t asks to see, exact by that bound.
[[nodiscard]] constexpr size_t QlBoundedSize(uint64_t value) { return static_cast<size_t>(value); }

// ---- page-aligned buffers ------------------------------------------------------
// Zero-filled, page-aligned anonymous memory; nullptr when unavailable.
// populate: the pages are committed at once (for memory about to be filled
// whole, which then takes no page fault per page; from 2 MiB on in huge pages
// where the system has them). Freed with the same size and populate.
[[nodiscard]] void *QlOsAllocPages(size_t size, bool populate = false);
void QlOsFreePages(void *pages, size_t size, bool populated = false);

// Owns one page allocation.
class QlPageBuffer {
  public:
    QlPageBuffer() = default;
    // Sizes come as 64-bit counts; one that a 32-bit process cannot hold gives no buffer.
    explicit QlPageBuffer(uint64_t size, bool populate = false)
        : data_(FitsMemory(size) ? static_cast<uint8_t *>(QlOsAllocPages(static_cast<size_t>(size), populate))
                                 : nullptr),
          size_(data_ ? static_cast<size_t>(size) : 0), populated_(populate) {}
    QlPageBuffer(QlPageBuffer &&other) noexcept
        : data_(other.data_), size_(other.size_), populated_(other.populated_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    QlPageBuffer &operator=(QlPageBuffer &&other) noexcept {
        if (this != &other) {
            reset();
            data_ = other.data_;
            size_ = other.size_;
            populated_ = other.populated_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    QlPageBuffer(const QlPageBuffer &) = delete;
    QlPageBuffer &operator=(const QlPageBuffer &) = delete;
    ~QlPageBuffer() { reset(); }

    void reset() {
        if (data_) QlOsFreePages(data_, size_, populated_);
        data_ = nullptr;
        size_ = 0;
    }
    [[nodiscard]] uint8_t *data() const { return data_; }
    [[nodiscard]] size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    [[nodiscard]] static bool FitsMemory(uint64_t size) {
        if constexpr (sizeof(size_t) < sizeof(uint64_t)) return size <= SIZE_MAX;
        return true;
    }

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    bool populated_ = false;
};

// ---- text -------------------------------------------------------------------------
// UTF-16 units are host-order char16_t. Counting mode: capacity 0.
[[nodiscard]] uint32_t QlOsUtf8ToWide(const char *source, uint32_t length, char16_t *destination, uint32_t capacity);
[[nodiscard]] char16_t *QlOsUtf8ToWideDup(const char *source);  // malloc'd; nullptr on failure or empty
[[nodiscard]] uint32_t QlOsWideToUtf8(const char16_t *source, uint32_t length, char *destination, uint32_t capacity);
[[nodiscard]] char *QlOsWideToUtf8Dup(const char16_t *source);  // malloc'd; nullptr on failure or empty
[[nodiscard]] const char *QlOsUtf8Next(const char *character);
[[nodiscard]] const char *QlOsPathFileName(const char *path);
[[nodiscard]] char *QlOsStrConcat(const char *first, const char *second);  // malloc'd
[[nodiscard]] char *QlOsGetEnv(const char *name);                          // malloc'd; nullptr when unset or empty

// Frees what the text functions return.
struct QlFreeDeleter {
    void operator()(void *p) const noexcept;
};
using QlUniqueStr = std::unique_ptr<char, QlFreeDeleter>;
using QlUniqueWideStr = std::unique_ptr<char16_t, QlFreeDeleter>;

// ---- identifiers, time, paths ---------------------------------------------------
[[nodiscard]] int QlOsCreateUuid(uint8_t uuid[16]);
[[nodiscard]] int QlOsUuidEqual(const uint8_t *a, const uint8_t *b);
// Seconds since 1970-01-01 UTC from the system clock.
[[nodiscard]] int64_t QlOsUnixTimeNow();
// Absolute path of an existing file (links resolved); directories end with '/'.
[[nodiscard]] QlStatus QlOsGetFullPath(const char *path, char **full_path);
// Whether a path needs no current folder to name its place: a leading '/' on
// POSIX; a drive path (C:\ or C:/) or one that starts with two separators
// (UNC, \\?\, \\.\) on Windows. Pure.
[[nodiscard]] bool QlOsPathIsAbsolute(const char *path);
// How many leading components of a full path (as QlOsGetFullPath gives it)
// name its volume rather than a folder: none on POSIX; "?" and "C:" of
// \\?\C:\..., or the four of \\?\UNC\server\share\... on Windows. Paths on two
// volumes have no relative path between them. Pure.
[[nodiscard]] size_t QlOsPathVolumeComponents(const char *full_path);
// The characters that separate a path's components.
#ifdef _WIN32
inline constexpr char kQlOsPathSeparators[] = "/\\";
#else
inline constexpr char kQlOsPathSeparators[] = "/";
#endif
// Windows volume-root forms (C:, \\?\C:, \\?\Volume{GUID}); pure.
[[nodiscard]] bool QlOsIsVolumeRoot(const char16_t *path);

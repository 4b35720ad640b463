// File primitives: opening with flock and OFD-lock sharing and direct I/O, whole-length
// positional transfers, sizes, the sector-size probe, file identities.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "qlos_win/qlos_posix.h"

constexpr const char *kQlModule = "qlos_win.cpp";

namespace {

constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kNotSupported = 50;  // what a block device says to a cut
// Linux moves at most about 2 GiB per call; larger transfers go in pieces.
constexpr size_t kMaxTransfer = size_t{1} << 30;
constexpr mode_t kFileMode = 0644;

[[nodiscard]] const QlOsSyscalls &Sys() { return QlOsCurrentSyscalls(); }

// Closes the descriptor on every way out unless it is handed on.
class DescriptorGuard {
  public:
    explicit DescriptorGuard(int fd) : fd_(fd) {}
    DescriptorGuard(const DescriptorGuard &) = delete;
    DescriptorGuard &operator=(const DescriptorGuard &) = delete;
    ~DescriptorGuard() {
        if (fd_ >= 0) (void)Sys().close(fd_);
    }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held and holds `fd` instead.
    void reset(int fd) {
        if (fd_ >= 0) (void)Sys().close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

struct OpenMode {
    int flags;         // access and creation
    int direct_flags;  // added when unbuffered
    int lock;          // flock operation, 0 for none
    short ofd_lock;    // OFD locks: F_WRLCK (writer), F_RDLCK (reader), F_UNLCK (none)
    bool truncate;     // emptied once the locks are held
};

constexpr OpenMode kCreateOpen = {O_WRONLY | O_CREAT, O_DIRECT, LOCK_EX, F_WRLCK, true};
constexpr OpenMode kReadWriteOpen = {O_RDWR, O_DIRECT | O_DSYNC, LOCK_EX, F_WRLCK, false};
constexpr OpenMode kReadOnlyOpen = {O_RDONLY, O_DIRECT, LOCK_SH, F_RDLCK, false};
constexpr OpenMode kUnlockedOpen = {O_RDONLY, O_DIRECT, 0, F_UNLCK, false};
constexpr OpenMode kWriteProbeOpen = {O_RDWR, 0, 0, F_UNLCK, false};
constexpr uint32_t kSharingViolation = 32;

[[nodiscard]] bool OpensAsFile(const struct stat &st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// O_NONBLOCK keeps a FIFO from hanging the open; it is cleared afterwards.
[[nodiscard]] int OpenNonBlocking(const char *path, int flags) {
    return QlOsRetry([&] { return Sys().open(path, flags | O_CLOEXEC | O_NONBLOCK, kFileMode); });
}

// A socket, or a FIFO opened for writing with no reader, fails with ENXIO;
// like every other thing that is no file, it is refused as access denied.
[[nodiscard]] uint32_t OpenError(const char *path, int error) {
    struct stat st {};
    if (error == ENXIO && Sys().stat(path, &st) == 0 && !OpensAsFile(st)) return kAccessDenied;
    return QlOsErrnoToWindows(error);
}

[[nodiscard]] QlStatus CheckOpensAsFile(int fd, bool *device) {
    struct stat st {};
    if (Sys().fstat(fd, &st) != 0) return QL_ERRNO_FAILURE();
    if (!OpensAsFile(st)) {
        QlOsSetLastError(kAccessDenied);
        return QL_OS_FAILURE();
    }
    *device = S_ISBLK(st.st_mode);
    return QL_SUCCESS();
}

[[nodiscard]] QlStatus ClearNonBlocking(int fd) {
    const int flags = Sys().fcntl(fd, F_GETFL, 0);
    if (flags < 0 || Sys().fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return QL_ERRNO_FAILURE();
    return QL_SUCCESS();
}

// OFD locks, the kind qemu takes. qemu marks each permission that it holds
// with a read lock on one byte at 100 + n and each that it refuses to share
// at 200 + n (n: 0 consistent read, 1 write, 3 resize; see /proc/locks while
// qemu-io runs). A writer here takes a write lock over the whole file, which
// every qemu user and every other lock refuses. A reader here takes read
// locks over the whole file except the bytes that would tell a qemu reader
// "writes", "resizes" or "refuses readers": so readers share, while its
// locks on the refuse-write and refuse-resize bytes stop a qemu writer that
// comes later, and a qemu writer already there (its lock on the write byte)
// makes this open fail.
struct LockRange {
    off_t start;
    off_t length;  // 0: up to any end
};
constexpr LockRange kReaderRanges[] = {{0, 101}, {102, 1}, {104, 96}, {201, 0}};
constexpr off_t kWriterByte = 101;

[[nodiscard]] QlStatus LockError(int error) {
    // ENOLCK, EINVAL, EOPNOTSUPP: a file system without OFD locks keeps the flock alone.
    if (error == ENOLCK || error == EINVAL || error == EOPNOTSUPP) return QL_SUCCESS();
    QlOsSetLastError(error == EAGAIN || error == EACCES ? kSharingViolation : QlOsErrnoToWindows(error));
    return QL_OS_FAILURE();
}

[[nodiscard]] QlStatus SetOfdLock(int fd, short type, const LockRange &range) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = range.start;
    lock.l_len = range.length;
    return Sys().fcntl_lock(fd, F_OFD_SETLK, &lock) == 0 ? QL_SUCCESS() : LockError(errno);
}

// Released with the descriptor; a holder of a conflicting lock gives 32.
[[nodiscard]] QlStatus TakeOfdLocks(int fd, short type) {
    if (type == F_WRLCK) return SetOfdLock(fd, F_WRLCK, {0, 0});
    for (const LockRange &range : kReaderRanges) QL_TRY(SetOfdLock(fd, F_RDLCK, range));
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kWriterByte;
    probe.l_len = 1;
    if (Sys().fcntl_lock(fd, F_OFD_GETLK, &probe) != 0) return LockError(errno);
    return probe.l_type == F_UNLCK ? QL_SUCCESS() : LockError(EAGAIN);
}

[[nodiscard]] QlStatus OpenLocked(const char *path, const OpenMode &mode, bool unbuffered, QlOsFile *file) {
    int fd = OpenNonBlocking(path, mode.flags | (unbuffered ? mode.direct_flags : 0));
    bool direct = unbuffered && fd >= 0;
    // File systems without direct I/O refuse O_DIRECT with EINVAL: use the file buffered.
    if (fd < 0 && unbuffered && errno == EINVAL) fd = OpenNonBlocking(path, mode.flags);
    if (fd < 0) {
        QlOsSetLastError(OpenError(path, errno));
        return QL_OS_FAILURE();
    }
    DescriptorGuard guard(fd);
    bool device = false;
    QL_TRY(CheckOpensAsFile(fd, &device));
    // A new image is laid on a device only when the system does not use it (a
    // mounted file system, a volume): creation claims it (O_EXCL), else -170.
    if (mode.truncate && device) {
        const int claimed = OpenNonBlocking(path, (mode.flags & ~O_CREAT) | O_EXCL | (direct ? mode.direct_flags : 0));
        if (claimed < 0) {
            QlOsSetLastError(OpenError(path, errno));
            return QL_OS_FAILURE();
        }
        guard.reset(claimed);
        fd = claimed;
    }
    if (mode.lock != 0 && QlOsRetry([&] { return Sys().flock(fd, mode.lock | LOCK_NB); }) != 0) {
        return QL_ERRNO_FAILURE();
    }
    if (mode.ofd_lock != F_UNLCK) QL_TRY(TakeOfdLocks(fd, mode.ofd_lock));
    QL_TRY(ClearNonBlocking(fd));
    // A block device keeps its size: creation lays the new image over what it holds.
    if (mode.truncate && !device && QlOsRetry([&] { return Sys().ftruncate(fd, 0); }) != 0) return QL_ERRNO_FAILURE();
    file->fd = guard.release();
    file->device = device;
    file->direct = direct;
    return QL_SUCCESS();
}

void ResetFile(QlOsFile *file) {
    file->fd = -1;
    file->position = 0;
    file->device = false;
    file->direct = false;
}

[[nodiscard]] QlStatus StatPath(const char *path, struct stat *st) {
    if (path == nullptr) return QL_INVALID_ARG();
    // An empty path names nothing; without this the pending error would decide.
    if (*path == 0) {
        QlOsSetLastError(kPathNotFound);
        return QL_OS_FAILURE();
    }
    if (!QlOsUtf8NonEmpty(path)) return QL_OS_FAILURE();
    if (Sys().stat(path, st) != 0) return QL_ERRNO_FAILURE();
    return QL_SUCCESS();
}

// statx tells the direct-I/O alignment from Linux 6.1 on. Headers older than
// that name neither the flag nor the fields, whose place the kernel keeps.
#ifndef STATX_DIOALIGN
#define STATX_DIOALIGN 0x00002000U
#endif
constexpr size_t kStatxDioMemAlign = 0x98;     // uint32_t: alignment of the memory
constexpr size_t kStatxDioOffsetAlign = 0x9c;  // uint32_t: alignment of offset and length; 0: no direct I/O
static_assert(sizeof(struct statx) >= kStatxDioOffsetAlign + sizeof(uint32_t));
constexpr uint32_t kSmallestTransfer = 512;
constexpr int32_t kLargestProbe = 4096;

// The file system's direct-I/O alignment for the file; 0 when it tells
// nothing (an older kernel, a file system that does not say, a failed call):
// the caller then finds it another way.
[[nodiscard]] uint32_t ReportedAlignment(const QlOsFile *file) {
    struct statx st {};
    if (Sys().statx(file->fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0 || (st.stx_mask & STATX_DIOALIGN) == 0) {
        return 0;
    }
    uint32_t memory = 0;
    uint32_t offset = 0;
    std::memcpy(&memory, reinterpret_cast<const uint8_t *>(&st) + kStatxDioMemAlign, sizeof memory);
    std::memcpy(&offset, reinterpret_cast<const uint8_t *>(&st) + kStatxDioOffsetAlign, sizeof offset);
    return offset == 0 ? 0 : std::max(memory, offset);
}

[[nodiscard]] QlStatus DeviceSectorSize(const QlOsFile *file, uint32_t *size) {
    int bytes = 0;
    if (Sys().ioctl(file->fd, BLKSSZGET, &bytes) != 0) return QL_ERRNO_FAILURE();
    *size = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    return QL_SUCCESS();
}

// Direct I/O cannot go on from an end of file that is not aligned: the
// system refuses the continuation of a short read with EINVAL.
}  // namespace

QlStatus QlOsCreateFile(const char *path, bool unbuffered, QlOsFile *file) {
    if (file == nullptr) return QL_INVALID_ARG();
    ResetFile(file);
    if (!QlOsUtf8NonEmpty(path)) return QlStatusMake(kQlNoMemory, kNotEnoughMemory, 1, __LINE__, kQlModule);
    return OpenLocked(path, kCreateOpen, unbuffered, file);
}

QlStatus QlOsOpenFile(const char *path, uint32_t disposition, bool unbuffered, QlOsFile *file) {
    if (file == nullptr || disposition != kQlOsOpenExisting) return QL_INVALID_ARG();
    ResetFile(file);
    if (!QlOsUtf8NonEmpty(path)) return QL_NO_MEMORY();
    return OpenLocked(path, kReadWriteOpen, unbuffered, file);
}

QlStatus QlOsOpenFileReadOnly(const char *path, bool unbuffered, QlOsFile *file) {
    if (file == nullptr) return QL_INVALID_ARG();
    ResetFile(file);
    if (!QlOsUtf8NonEmpty(path)) return QlStatusMake(kQlNoMemory, kNotEnoughMemory, 1, __LINE__, kQlModule);
    return OpenLocked(path, kReadOnlyOpen, unbuffered, file);
}

QlStatus QlOsOpenFileUnlocked(const char *path, bool unbuffered, QlOsFile *file) {
    if (file == nullptr) return QL_INVALID_ARG();
    ResetFile(file);
    if (!QlOsUtf8NonEmpty(path)) return QlStatusMake(kQlNoMemory, kNotEnoughMemory, 1, __LINE__, kQlModule);
    return OpenLocked(path, kUnlockedOpen, unbuffered, file);
}

QlStatus QlOsProbeWriteAccess(const char *path) {
    if (!QlOsUtf8NonEmpty(path)) return QlStatusMake(kQlNoMemory, kNotEnoughMemory, 1, __LINE__, kQlModule);
    QlOsFile file;
    QL_TRY(OpenLocked(path, kWriteProbeOpen, false, &file));
    QlOsCloseFile(&file);
    return QL_SUCCESS();
}

void QlOsCloseFile(QlOsFile *file) {
    if (file == nullptr) return;
    // close is not repeated after EINTR on Linux: the descriptor is gone either way.
    if (file->fd >= 0) (void)Sys().close(file->fd);
    ResetFile(file);
}

QlStatus QlOsFileExists(const char *path) {
    struct stat st {};
    return StatPath(path, &st);
}

QlStatus QlOsFlushFile(QlOsFile *file) {
    if (QlOsRetry([&] { return Sys().fsync(file->fd); }) != 0) return QL_ERRNO_FAILURE();
    return QL_SUCCESS();
}

QlStatus QlOsDropCachedPages(QlOsFile *file, uint64_t offset, uint64_t length) {
    const int error = Sys().fadvise(file->fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
    if (error == 0) return QL_SUCCESS();
    errno = error;  // the call returns its error instead of setting it
    return QL_ERRNO_FAILURE();
}

QlStatus QlOsStartWriteBack(QlOsFile *file, uint64_t offset, uint64_t length) {
    const int done = QlOsRetry([&] {
        return Sys().sync_file_range(file->fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                                     SYNC_FILE_RANGE_WRITE);
    });
    if (done != 0) return QL_ERRNO_FAILURE();
    return QL_SUCCESS();
}

QlStatus QlOsFlushFolderOf(const char *path) {
    if (path == nullptr) return QL_INVALID_ARG();
    const char *slash = std::strrchr(path, '/');
    const std::string folder = slash == nullptr ? std::string(".") : std::string(path, slash == path ? 1 : slash - path);
    const int fd = QlOsRetry([&] { return Sys().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (fd < 0) return QL_ERRNO_FAILURE();
    DescriptorGuard guard(fd);
    if (QlOsRetry([&] { return Sys().fsync(fd); }) != 0 && errno != EINVAL) return QL_ERRNO_FAILURE();
    return QL_SUCCESS();
}

QlStatus QlOsTransferAlignment(QlOsFile *file, uint32_t *alignment) {
    *alignment = kSmallestTransfer;
    if (!file->direct) return QL_SUCCESS();
    uint32_t needed = ReportedAlignment(file);
    if (needed == 0 && file->device) QL_TRY(DeviceSectorSize(file, &needed));
    if (needed == 0) {
        int32_t probed = 0;
        QL_TRY(QlOsProbeSectorSizeChecked(file, static_cast<int32_t>(kSmallestTransfer), kLargestProbe, &probed));
        // A handle that refuses every size up to the largest needs at least that.
        needed = probed == 0 ? static_cast<uint32_t>(kLargestProbe) : static_cast<uint32_t>(probed);
    }
    *alignment = std::max(needed, kSmallestTransfer);
    return QL_SUCCESS();
}

QlStatus QlOsGetFileSize(QlOsFile *file, uint64_t *size) {
    struct stat st {};
    if (Sys().fstat(file->fd, &st) != 0) return QL_ERRNO_FAILURE();
    if (!S_ISBLK(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return QL_SUCCESS();
    }
    uint64_t bytes = 0;
    if (Sys().ioctl(file->fd, BLKGETSIZE64, &bytes) != 0) return QL_ERRNO_FAILURE();
    *size = bytes;
    return QL_SUCCESS();
}

QlStatus QlOsSeekFile(QlOsFile *file, uint64_t position) {
    file->position = position;
    return QL_SUCCESS();
}

QlStatus QlOsReadFileAt(QlOsFile *file, uint64_t position, void *buffer, uint32_t length, uint32_t *count) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const size_t chunk = std::min<size_t>(length - done, kMaxTransfer);
        const uint64_t offset = position + done;
        const ssize_t got = QlOsRetry(
            [&] { return Sys().pread(file->fd, bytes + done, chunk, static_cast<off_t>(offset)); });
        if (got == 0) break;
        if (got < 0) {
            const int error = errno;
            if (done > 0 && error == EINVAL && QlOsAtEndOfFile(file, offset)) break;
            QlOsSetLastError(QlOsErrnoToWindows(error));
            return QL_OS_FAILURE();
        }
        done += static_cast<uint32_t>(got);
        // A short read is usually the end of the file; asking again there would
        // be an unaligned transfer, which a direct handle refuses.
        if (static_cast<size_t>(got) < chunk && QlOsAtEndOfFile(file, position + done)) break;
    }
    if (count != nullptr) *count = done;
    return QL_SUCCESS();
}

QlStatus QlOsWriteFileAt(QlOsFile *file, uint64_t position, const void *buffer, uint32_t length) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const size_t chunk = std::min<size_t>(length - done, kMaxTransfer);
        const uint64_t offset = position + done;
        const ssize_t put = QlOsRetry(
            [&] { return Sys().pwrite(file->fd, bytes + done, chunk, static_cast<off_t>(offset)); });
        if (put == 0) return QL_SHORT_WRITE();
        if (put < 0) return QL_ERRNO_FAILURE();
        done += static_cast<uint32_t>(put);
    }
    return QL_SUCCESS();
}

QlStatus QlOsSetEndOfFile(QlOsFile *file, uint64_t position) {
    QL_TRY(QlOsSeekFile(file, position));
    if (!QlOsFileCanBeCut(*file)) {
        // A device's end is where it is: only a cut to that very place is no change.
        uint64_t size = 0;
        QL_TRY(QlOsGetFileSize(file, &size));
        if (position == size) return QL_SUCCESS();
        QlOsSetLastError(kNotSupported);
        return QL_OS_FAILURE();
    }
    if (QlOsRetry([&] { return Sys().ftruncate(file->fd, static_cast<off_t>(position)); }) != 0)
        return QL_ERRNO_FAILURE();
    return QL_SUCCESS();
}

QlStatus QlOsGetAllocatedSize(QlOsFile *file, uint64_t *size) {
    struct stat st {};
    if (Sys().fstat(file->fd, &st) != 0) return QL_ERRNO_FAILURE();
    *size = static_cast<uint64_t>(st.st_blocks) * 512;
    return QL_SUCCESS();
}

QlStatus QlOsPunchHole(QlOsFile *file, uint64_t offset, uint64_t length) {
    if (length == 0) return QL_SUCCESS();
    const auto punch = [&] {
        return Sys().fallocate(file->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                               static_cast<off_t>(length));
    };
    if (QlOsRetry(punch) != 0) return QL_ERRNO_FAILURE();
    return QL_SUCCESS();
}

QlStatus QlOsNextData(QlOsFile *file, uint64_t offset, uint64_t *start, uint64_t *end) {
    const off_t data = Sys().lseek(file->fd, static_cast<off_t>(offset), SEEK_DATA);
    const off_t hole = data >= 0 ? Sys().lseek(file->fd, data, SEEK_HOLE) : -1;
    if (data >= 0 && hole >= data) {
        *start = static_cast<uint64_t>(data);
        *end = static_cast<uint64_t>(hole);
    } else if (data < 0 && errno == ENXIO) {
        *start = *end = UINT64_MAX;  // only holes lie behind the offset
    } else if (errno == EINVAL || errno == EOPNOTSUPP) {
        *start = offset;  // no hole information
        *end = UINT64_MAX;
    } else {
        return QL_ERRNO_FAILURE();
    }
    return QL_SUCCESS();
}

QlStatus QlOsDeleteFile(const char *path) {
    if (!QlOsUtf8NonEmpty(path)) return QL_OS_FAILURE();
    if (Sys().unlink(path) != 0) return QL_ERRNO_FAILURE();
    return QL_SUCCESS();
}

QlStatus QlOsGetFileId(QlOsFile *file, QlOsFileId *id) {
    struct stat st {};
    if (Sys().fstat(file->fd, &st) != 0) return QL_ERRNO_FAILURE();
    *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return QL_SUCCESS();
}

QlStatus QlOsGetPathId(const char *path, QlOsFileId *id) {
    struct stat st {};
    QL_TRY(StatPath(path, &st));
    *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return QL_SUCCESS();
}

QlStatus QlOsPathIsFile(const char *path, bool *is_file) {
    struct stat st {};
    QL_TRY(StatPath(path, &st));
    *is_file = OpensAsFile(st);
    return QL_SUCCESS();
}

QlStatus QlOsListFolder(const char *folder, std::vector<std::string> *names) {
    if (folder == nullptr || names == nullptr) return QL_INVALID_ARG();
    names->clear();
    if (!QlOsUtf8NonEmpty(folder)) return QL_OS_FAILURE();
    const int fd = QlOsRetry([&] { return Sys().open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0); });
    if (fd < 0) return QL_ERRNO_FAILURE();
    const DescriptorGuard guard(fd);
    // Records are 8-byte aligned; the buffer is too.
    alignas(8) char buffer[8192];
    for (;;) {
        const ssize_t got = QlOsRetry([&] { return Sys().getdents64(fd, buffer, sizeof buffer); });
        if (got < 0) return QL_ERRNO_FAILURE();
        if (got == 0) return QL_SUCCESS();
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            if (entry->d_reclen == 0 || entry->d_reclen > got - at) return QL_CHECK_FAILED();
            const std::string name(entry->d_name, strnlen(entry->d_name, entry->d_reclen - offsetof(struct dirent64, d_name)));
            if (name != "." && name != "..") names->push_back(name);
            at += entry->d_reclen;
        }
    }
}

// Raw files of the hosts on POSIX calls: flock locks as the image opens take
// them (shared to read, exclusive to write), positional transfers, standard
// input and output, unnamed files (O_TMPFILE) and early write-back. Errors
// keep errno itself beside the code, so hosts can report it in its own words.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "qlos_win/qlos_posix.h"
#include "qlos_win/raw_files.h"

struct QlVhdRawFile {
    int fd = -1;
    bool owned = true;  // standard input and output stay open
};

namespace {

[[nodiscard]] const QlOsSyscalls &Sys() { return QlOsCurrentSyscalls(); }

[[nodiscard]] QlVhdRawResult Failed(int error) {
    return {QlOsTranslateError(QlOsErrnoToWindows(error)), error};
}
[[nodiscard]] QlVhdRawResult LastFailure() { return Failed(errno); }

int OpenFlags(uint32_t mode) {
    switch (mode) {
        case QLVHD_RAW_READ_WRITE: return O_RDWR;
        case QLVHD_RAW_CREATE: return O_RDWR | O_CREAT;
        case QLVHD_RAW_STREAM_OUT: return O_WRONLY;
        default: return O_RDONLY;
    }
}

// Holds the new file until it is handed out.
[[nodiscard]] QlVhdRawResult HandOut(int fd, bool owned, QlVhdRawFile **file) {
    *file = new (std::nothrow) QlVhdRawFile{fd, owned};
    if (*file != nullptr) return QlRawSuccess();
    if (owned) (void)Sys().close(fd);
    return QlRawFailure(kQlNoMemory);
}

[[nodiscard]] QlVhdRawResult OpenStream(const char *path, bool reading, QlVhdRawFile **file) {
    // A reader that goes away is a failure to report, not a signal that ends the process unannounced.
    if (!reading) (void)::signal(SIGPIPE, SIG_IGN);
    if (std::strcmp(path, "-") == 0) return HandOut(reading ? STDIN_FILENO : STDOUT_FILENO, false, file);
    const int fd = QlOsRetry([&] { return Sys().open(path, (reading ? O_RDONLY : O_WRONLY) | O_CLOEXEC, 0); });
    if (fd < 0) return LastFailure();
    return HandOut(fd, true, file);
}

}  // namespace

extern "C" QLVHD_API QlVhdRawResult QlVhdRawOpen(const char *path, uint32_t mode, QlVhdRawFile **file) {
    const QlExportedCall exported_call;
    if (file == nullptr) return QlRawFailure(kQlInvalidParameter);
    *file = nullptr;
    if (path == nullptr || mode > QLVHD_RAW_STREAM_OUT) return QlRawFailure(kQlInvalidParameter);
    if (mode == QLVHD_RAW_STREAM_IN || mode == QLVHD_RAW_STREAM_OUT) return OpenStream(path, mode == QLVHD_RAW_STREAM_IN, file);
    const int fd = QlOsRetry([&] { return Sys().open(path, OpenFlags(mode) | O_CLOEXEC, 0644); });
    if (fd < 0) return LastFailure();
    // Created files are emptied only once the lock is held: a file someone uses is left intact. A file
    // that is empty already is not cut: on ext4 a cut to zero makes the close write the whole new
    // content back at once (its guard for files rewritten in place), which costs a conversion its lead.
    const int lock = mode == QLVHD_RAW_READ ? LOCK_SH : LOCK_EX;
    struct stat st {};
    const bool failed = QlOsRetry([&] { return Sys().flock(fd, lock | LOCK_NB); }) != 0 ||
                        (mode == QLVHD_RAW_CREATE && (Sys().fstat(fd, &st) != 0 ||
                                                      (st.st_size != 0 && QlOsRetry([&] { return Sys().ftruncate(fd, 0); }) != 0)));
    if (failed) {
        const QlVhdRawResult result = LastFailure();
        (void)Sys().close(fd);
        return result;
    }
    return HandOut(fd, true, file);
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawCreateUnnamed(const char *folder, QlVhdRawFile **file) {
    const QlExportedCall exported_call;
    if (file == nullptr) return QlRawFailure(kQlInvalidParameter);
    *file = nullptr;
    if (folder == nullptr) return QlRawFailure(kQlInvalidParameter);
    const int fd = QlOsRetry([&] { return Sys().open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644); });
    if (fd < 0) return {kQlNotSupported, errno};
    if (QlOsRetry([&] { return Sys().flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        const QlVhdRawResult result = LastFailure();
        (void)Sys().close(fd);
        return result;
    }
    return HandOut(fd, true, file);
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawLink(QlVhdRawFile *file, const char *path) {
    const QlExportedCall exported_call;
    if (file == nullptr || path == nullptr) return QlRawFailure(kQlInvalidParameter);
    // Through /proc, as linking by the descriptor itself needs a privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
    if (QlOsRetry([&] { return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW); }) != 0) {
        return LastFailure();
    }
    return QlRawSuccess();
}

extern "C" QLVHD_API void QlVhdRawClose(QlVhdRawFile *file) {
    if (file == nullptr) return;
    if (file->owned && file->fd >= 0) (void)Sys().close(file->fd);
    delete file;
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawReadAt(QlVhdRawFile *file, uint64_t offset, void *buffer, uint32_t length,
                                                   uint32_t *count) {
    const QlExportedCall exported_call;
    if (file == nullptr || (buffer == nullptr && length != 0) || count == nullptr) return QlRawFailure(kQlInvalidParameter);
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t got = QlOsRetry([&] {
            return Sys().pread(file->fd, bytes + done, std::min<uint32_t>(length - done, kQlRawPiece), static_cast<off_t>(offset + done));
        });
        if (got < 0) return LastFailure();
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    *count = done;
    return QlRawSuccess();
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawWriteAt(QlVhdRawFile *file, uint64_t offset, const void *buffer, uint32_t length) {
    const QlExportedCall exported_call;
    if (file == nullptr || (buffer == nullptr && length != 0)) return QlRawFailure(kQlInvalidParameter);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    for (uint32_t done = 0; done < length;) {
        const ssize_t put = QlOsRetry([&] {
            return Sys().pwrite(file->fd, bytes + done, std::min<uint32_t>(length - done, kQlRawPiece), static_cast<off_t>(offset + done));
        });
        if (put < 0) return LastFailure();
        if (put == 0) return Failed(ENOSPC);
        done += static_cast<uint32_t>(put);
    }
    return QlRawSuccess();
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawReadNext(QlVhdRawFile *file, void *buffer, uint32_t length, uint32_t *count) {
    const QlExportedCall exported_call;
    if (file == nullptr || (buffer == nullptr && length != 0) || count == nullptr) return QlRawFailure(kQlInvalidParameter);
    auto *bytes = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t got = QlOsRetry([&] { return ::read(file->fd, bytes + done, std::min<uint32_t>(length - done, kQlRawPiece)); });
        if (got < 0) return LastFailure();
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    *count = done;
    return QlRawSuccess();
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawWriteNext(QlVhdRawFile *file, const void *buffer, uint32_t length) {
    const QlExportedCall exported_call;
    if (file == nullptr || (buffer == nullptr && length != 0)) return QlRawFailure(kQlInvalidParameter);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    for (uint32_t done = 0; done < length;) {
        const ssize_t put = QlOsRetry([&] { return ::write(file->fd, bytes + done, std::min<uint32_t>(length - done, kQlRawPiece)); });
        if (put < 0) return LastFailure();
        if (put == 0) return Failed(ENOSPC);
        done += static_cast<uint32_t>(put);
    }
    return QlRawSuccess();
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawGetSize(QlVhdRawFile *file, uint64_t *size) {
    const QlExportedCall exported_call;
    if (file == nullptr || size == nullptr) return QlRawFailure(kQlInvalidParameter);
    struct stat st {};
    if (Sys().fstat(file->fd, &st) != 0) return LastFailure();
    if (!S_ISBLK(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return QlRawSuccess();
    }
    uint64_t capacity = 0;
    if (Sys().ioctl(file->fd, BLKGETSIZE64, &capacity) != 0) return LastFailure();
    *size = capacity;
    return QlRawSuccess();
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawResize(QlVhdRawFile *file, uint64_t length) {
    const QlExportedCall exported_call;
    if (file == nullptr) return QlRawFailure(kQlInvalidParameter);
    if (QlOsRetry([&] { return Sys().ftruncate(file->fd, static_cast<off_t>(length)); }) != 0) return LastFailure();
    return QlRawSuccess();
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawFlush(QlVhdRawFile *file) {
    const QlExportedCall exported_call;
    if (file == nullptr) return QlRawFailure(kQlInvalidParameter);
    if (QlOsRetry([&] { return Sys().fsync(file->fd); }) != 0) return LastFailure();
    return QlRawSuccess();
}

extern "C" QLVHD_API void QlVhdRawStartWriteBack(QlVhdRawFile *file, uint64_t offset, uint64_t length) {
    if (file == nullptr) return;
    (void)QlOsRetry([&] {
        return Sys().sync_file_range(file->fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    });
}

// The platform layer's own folder flush; its error, carried in the Windows numbering, back in errno's.
extern "C" QLVHD_API QlVhdRawResult QlVhdRawFlushFolderOf(const char *path) {
    const QlExportedCall exported_call;
    const QlStatus status = QlOsFlushFolderOf(path);
    if (status.code == 0) return QlRawSuccess();
    return {status.code, status.has_os_error != 0 ? QlOsWindowsToErrno(status.os_error) : 0};
}

extern "C" QLVHD_API int QlVhdRawIsTerminal(QlVhdRawFile *file) { return file != nullptr && ::isatty(file->fd) != 0 ? 1 : 0; }

extern "C" QLVHD_API int QlVhdStandardStreamIsTerminal(int stream) {
    return stream >= 0 && stream <= 2 && ::isatty(stream) != 0 ? 1 : 0;
}

// POSIX streams carry bytes as they are.
extern "C" QLVHD_API void QlVhdStandardStreamsBinary(void) {}

extern "C" QLVHD_API int QlVhdStandardInputRemaining(uint64_t *remaining) {
    struct stat st {};
    if (remaining == nullptr || Sys().fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const off_t position = Sys().lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (position < 0 || position > st.st_size) return 0;
    *remaining = static_cast<uint64_t>(st.st_size - position);
    return 1;
}

extern "C" QLVHD_API uint32_t QlVhdRawPathKind(const char *path) {
    struct stat st {};
    if (path == nullptr || Sys().stat(path, &st) != 0) return QLVHD_PATH_NONE;
    if (S_ISREG(st.st_mode)) return QLVHD_PATH_REGULAR;
    if (S_ISDIR(st.st_mode)) return QLVHD_PATH_DIRECTORY;
    if (S_ISBLK(st.st_mode)) return QLVHD_PATH_BLOCK_DEVICE;
    if (S_ISCHR(st.st_mode)) return QLVHD_PATH_CHARACTER_DEVICE;
    if (S_ISFIFO(st.st_mode)) return QLVHD_PATH_FIFO;
    if (S_ISSOCK(st.st_mode)) return QLVHD_PATH_SOCKET;
    return QLVHD_PATH_OTHER;
}

extern "C" QLVHD_API QlVhdRawResult QlVhdRawAllocatedSize(const char *path, uint64_t *size) {
    const QlExportedCall exported_call;
    if (path == nullptr || size == nullptr) return QlRawFailure(kQlInvalidParameter);
    struct stat st {};
    if (Sys().stat(path, &st) != 0) return LastFailure();
    *size = static_cast<uint64_t>(st.st_blocks) * 512;
    return QlRawSuccess();
}

extern "C" QLVHD_API void QlVhdRawErrorText(QlVhdRawResult result, char *text, uint32_t capacity) {
    if (text == nullptr || capacity == 0) return;
    if (result.system_error == 0) return QlRawCodeText(result.code, text, capacity);
    std::snprintf(text, capacity, "%s (errno %d)", std::strerror(result.system_error), static_cast<int>(result.system_error));
}

extern "C" QLVHD_API uint32_t QlVhdProcessId(void) { return static_cast<uint32_t>(::getpid()); }

// The system-call table: the system's own calls, and the table in use.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>

#include "qlos_win/qlos_win.h"

namespace {

// Variadic system calls get fixed signatures here so that tests can replace them.
int SysOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int SysFcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int SysIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
ssize_t SysGetrandom(void *buf, size_t count, unsigned flags) { return ::getrandom(buf, count, flags); }
int SysStat(const char *path, struct stat *st) { return ::stat(path, st); }
int SysFstat(int fd, struct stat *st) { return ::fstat(fd, st); }
ssize_t SysGetdents64(int fd, void *buf, size_t count) { return ::getdents64(fd, buf, count); }
int SysFallocate(int fd, int mode, off_t offset, off_t length) { return ::fallocate(fd, mode, offset, length); }
int SysSyncFileRange(int fd, off_t offset, off_t count, unsigned flags) {
    return ::sync_file_range(fd, offset, count, flags);
}
int SysFcntlLock(int fd, int cmd, struct flock *lock) { return ::fcntl(fd, cmd, lock); }
int SysMadvise(void *addr, size_t length, int advice) { return ::madvise(addr, length, advice); }
int SysFadvise(int fd, off_t offset, off_t length, int advice) { return ::posix_fadvise(fd, offset, length, advice); }
int SysStatx(int dirfd, const char *path, int flags, unsigned mask, struct statx *buf) {
    return ::statx(dirfd, path, flags, mask, buf);
}

constexpr QlOsSyscalls kDefaultSyscalls = {
    .open = SysOpen,
    .close = ::close,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .fstat = SysFstat,
    .stat = SysStat,
    .flock = ::flock,
    .fcntl = SysFcntl,
    .realpath = ::realpath,
    .getrandom = SysGetrandom,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .clock_gettime = ::clock_gettime,
    .ioctl = SysIoctl,
    .getdents64 = SysGetdents64,
    .fallocate = SysFallocate,
    .unlink = ::unlink,
    .sync_file_range = SysSyncFileRange,
    .fcntl_lock = SysFcntlLock,
    .madvise = SysMadvise,
    .statx = SysStatx,
    .lseek = ::lseek,
    .fadvise = SysFadvise,
};

// Never null: it starts at the defaults and the setter swaps nullptr for them, so readers can
// dereference it without a check.
std::atomic<const QlOsSyscalls *> g_syscalls{&kDefaultSyscalls};

}  // namespace

const QlOsSyscalls &QlOsDefaultSyscalls() { return kDefaultSyscalls; }

// The acquire load pairs with the setter's release store, so a thread that sees a new table also
// sees its entries filled in. A reference already obtained keeps pointing at the earlier table.
const QlOsSyscalls &QlOsCurrentSyscalls() { return *g_syscalls.load(std::memory_order_acquire); }

void QlOsSetSyscalls(const QlOsSyscalls *table) {
    g_syscalls.store(table != nullptr ? table : &kDefaultSyscalls, std::memory_order_release);
}

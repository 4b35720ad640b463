#include "mem_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "qlos_win/qlos_win.h"

namespace qlfuzz {

namespace {

// A file's bytes come in pages: a page of its own where the file was
// written, else the bytes it was put with (borrowed, not copied), else
// zeros. A write far behind the end (a footer put some blocks ahead) thus
// costs nothing for the gap, and an input that is only read is never copied.
// Own pages are zero behind the file's end, so that growth reads zeros.
constexpr size_t kPage = 4096;

struct File {
    const uint8_t *origin = nullptr;  // the borrowed bytes
    size_t origin_size = 0;           // how many of them still show (a truncation hides the rest)
    std::vector<uint8_t *> pages;     // per page of the file: its own copy, or nullptr
    uint64_t size = 0;
    ino_t inode = 0;
    bool present = false;
};

// Anonymous mappings are kept for reuse when unmapped, up to kPoolLimit
// bytes in all; handed out again, their resident pages that hold something
// are cleared (the others are still the zero pages they were). Clearing
// costs less than the page faults of fresh pages. Without swap, a page that
// is not resident has never been written; with swap it may be swapped out,
// so every page of the mapping is looked at then.
constexpr size_t kPoolLimit = size_t{512} << 20;
constexpr size_t kClearWhole = size_t{64} << 10;

// A byte-range lock of an open file description; `end` is exclusive.
struct RangeLock {
    uint64_t start = 0;
    uint64_t end = 0;
    short type = F_RDLCK;
};

// Slots are reused (their lock lists keep their memory), descriptor numbers
// never: a descriptor used after its close meets EBADF.
struct Descriptor {
    int fd = -1;  // -1: a free slot
    File *file = nullptr;  // nullptr: the folder itself
    int flags = 0;
    int lock = 0;  // flock: 0, LOCK_SH or LOCK_EX
    std::vector<RangeLock> ranges;  // open-file-description locks
};

struct State {
    const QlOsSyscalls *previous = nullptr;
    QlOsSyscalls table{};
    std::map<std::string, std::unique_ptr<File>, std::less<>> files;
    std::vector<Descriptor> descriptors;
    int next_fd = 1 << 20;  // far above the real descriptors of the process
    ino_t next_inode = 2;
    uint64_t random = 0;
    std::map<size_t, std::vector<void *>> free_mappings;  // by page-rounded length
    std::vector<std::pair<void *, size_t>> pooled_in_use;  // a handful at a time
    size_t pooled_bytes = 0;
    std::vector<uint8_t *> spare_pages;  // file pages of earlier executions, for reuse
    bool swap = true;
    std::vector<unsigned char> residency;
};

State *g_state = nullptr;

int Fail(int error) {
    errno = error;
    return -1;
}

// Whether the path is absolute with no empty, "." or ".." part (one pass:
// every system call of the library with a path asks).
bool Normal(std::string_view path) {
    if (path == "/") return true;
    if (path.empty() || path[0] != '/') return false;
    size_t start = 1;
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        const std::string_view part = path.substr(start, at - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = at + 1;
    }
    return true;
}

// "." and ".." resolved lexically, repeated slashes dropped.
std::string Resolved(const char *path) {
    std::string joined = path[0] == '/' ? std::string(path) : std::string(kMemFolder) + "/" + path;
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= joined.size()) {
        const size_t end = std::min(joined.find('/', at), joined.size());
        const std::string part = joined.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string result;
    for (const std::string &part : parts) result += "/" + part;
    return result.empty() ? "/" : result;
}

// The normal form of the path, in `storage` unless the path is normal already
// (as the library's paths are: then nothing is allocated).
std::string_view Normalise(const char *path, std::string &storage) {
    if (Normal(path)) return path;
    storage = Resolved(path);
    return storage;
}

bool IsFolder(std::string_view path) { return path == kMemFolder; }

File *Find(std::string_view path) {
    const auto it = g_state->files.find(path);
    return it == g_state->files.end() || !it->second->present ? nullptr : it->second.get();
}

Descriptor *Open(int fd) {
    for (Descriptor &d : g_state->descriptors) {
        if (d.fd == fd && fd >= 0) return &d;
    }
    return nullptr;
}

void FillStat(const File *file, struct stat *st) {
    *st = {};
    st->st_dev = 1;
    st->st_nlink = 1;
    st->st_blksize = 4096;
    if (file == nullptr) {
        st->st_mode = S_IFDIR | 0755;
        st->st_ino = 1;
        return;
    }
    st->st_mode = S_IFREG | 0644;
    st->st_ino = file->inode;
    st->st_size = static_cast<off_t>(file->size);
    st->st_blocks = static_cast<blkcnt_t>((file->size + 511) / 512);
}

uint8_t *SparePage() {
    std::vector<uint8_t *> &spare = g_state->spare_pages;
    if (spare.empty()) return new uint8_t[kPage];
    uint8_t *page = spare.back();
    spare.pop_back();
    return page;
}

// Drops the file's bytes from `length` on: own pages behind it go back to
// the spares, the rest of the last one is cleared.
void Shrink(File *file, uint64_t length) {
    const size_t kept = static_cast<size_t>((length + kPage - 1) / kPage);
    for (size_t i = kept; i < file->pages.size(); ++i) {
        if (file->pages[i] != nullptr) g_state->spare_pages.push_back(file->pages[i]);
    }
    if (kept < file->pages.size()) file->pages.resize(kept);
    const size_t within = static_cast<size_t>(length % kPage);
    if (within != 0 && file->pages[kept - 1] != nullptr) std::memset(file->pages[kept - 1] + within, 0, kPage - within);
    file->origin_size = std::min<size_t>(file->origin_size, static_cast<size_t>(length));
    file->size = length;
}

void Empty(File *file) {
    Shrink(file, 0);
    file->origin = nullptr;
}

void Resize(File *file, uint64_t length) {
    if (length < file->size) return Shrink(file, length);
    file->pages.resize(static_cast<size_t>((length + kPage - 1) / kPage), nullptr);
    file->size = length;
}

// Copies [at, at + count) of the bytes that show where the page has no copy.
void ReadShared(const File *file, uint64_t at, size_t count, uint8_t *out) {
    const size_t from_origin = at < file->origin_size ? std::min<size_t>(count, file->origin_size - at) : 0;
    if (from_origin > 0) std::memcpy(out, file->origin + at, from_origin);
    std::memset(out + from_origin, 0, count - from_origin);
}

// The page of its own for page number `index`, made from what shows there now.
uint8_t *OwnPage(File *file, size_t index) {
    uint8_t *&page = file->pages[index];
    if (page == nullptr) {
        page = SparePage();
        ReadShared(file, uint64_t{index} * kPage, kPage, page);
    }
    return page;
}

// Calls visit(page number, offset within the page, length) for each page's piece of the range.
template <typename Visit>
void ForEachPiece(uint64_t offset, size_t count, Visit visit) {
    while (count > 0) {
        const auto index = static_cast<size_t>(offset / kPage);
        const auto within = static_cast<size_t>(offset % kPage);
        const size_t piece = std::min(count, kPage - within);
        visit(index, within, piece);
        offset += piece;
        count -= piece;
    }
}

// Copies [offset, offset + count) of the file, which holds it all.
void ReadBytes(const File *file, uint64_t offset, size_t count, uint8_t *out) {
    ForEachPiece(offset, count, [&](size_t index, size_t within, size_t piece) {
        const uint8_t *page = file->pages[index];
        if (page != nullptr) {
            std::memcpy(out, page + within, piece);
        } else {
            ReadShared(file, uint64_t{index} * kPage + within, piece, out);
        }
        out += piece;
    });
}

File *Create(std::string_view path) {
    auto found = g_state->files.find(path);
    if (found == g_state->files.end()) found = g_state->files.emplace(std::string(path), nullptr).first;
    std::unique_ptr<File> &slot = found->second;
    if (!slot) slot = std::make_unique<File>();
    Empty(slot.get());
    slot->inode = g_state->next_inode++;
    slot->present = true;
    return slot.get();
}

int MemOpen(const char *path, int flags, mode_t) {
    std::string storage;
    const std::string_view name = Normalise(path, storage);
    const int access = flags & O_ACCMODE;
    File *file = nullptr;
    if (IsFolder(name)) {
        if (access != O_RDONLY) return Fail(EISDIR);
    } else {
        const size_t folder = std::strlen(kMemFolder);
        if (!name.starts_with(kMemFolder) || name.size() <= folder || name[folder] != '/') return Fail(ENOENT);
        if (name.find('/', folder + 1) != std::string_view::npos) return Fail(ENOENT);
        file = Find(name);
        if (file != nullptr && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return Fail(EEXIST);
        if (file == nullptr && (flags & O_CREAT) == 0) return Fail(ENOENT);
        if (file == nullptr) file = Create(name);
        if ((flags & O_TRUNC) != 0 && access != O_RDONLY) Empty(file);
    }
    std::vector<Descriptor> &slots = g_state->descriptors;
    auto slot = std::find_if(slots.begin(), slots.end(), [](const Descriptor &d) { return d.fd < 0; });
    if (slot == slots.end()) slot = slots.emplace(slots.end());
    slot->fd = g_state->next_fd++;
    slot->file = file;
    slot->flags = flags;
    slot->lock = 0;
    slot->ranges.clear();
    return slot->fd;
}

int MemClose(int fd) {
    Descriptor *d = Open(fd);
    if (d == nullptr) return Fail(EBADF);
    d->fd = -1;
    return 0;
}

bool AnyOpen() {
    return std::any_of(g_state->descriptors.begin(), g_state->descriptors.end(),
                       [](const Descriptor &d) { return d.fd >= 0; });
}

ssize_t MemPread(int fd, void *buf, size_t count, off_t offset) {
    const Descriptor *d = Open(fd);
    if (d == nullptr || (d->flags & O_ACCMODE) == O_WRONLY) return Fail(EBADF);
    if (d->file == nullptr) return Fail(EISDIR);
    if (offset < 0) return Fail(EINVAL);
    const File *file = d->file;
    if (static_cast<uint64_t>(offset) >= file->size) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, file->size - static_cast<uint64_t>(offset)));
    ReadBytes(file, static_cast<uint64_t>(offset), n, static_cast<uint8_t *>(buf));
    return static_cast<ssize_t>(n);
}

ssize_t MemPwrite(int fd, const void *buf, size_t count, off_t offset) {
    const Descriptor *d = Open(fd);
    if (d == nullptr || (d->flags & O_ACCMODE) == O_RDONLY) return Fail(EBADF);
    if (offset < 0) return Fail(EINVAL);
    File *file = d->file;
    const uint64_t end = static_cast<uint64_t>(offset) + count;
    if (end > kMaxFileBytes) return Fail(ENOSPC);
    if (end > file->size) Resize(file, end);  // a gap reads as zeros, and costs no page
    const auto *in = static_cast<const uint8_t *>(buf);
    ForEachPiece(static_cast<uint64_t>(offset), count, [&](size_t index, size_t within, size_t piece) {
        uint8_t *&page = file->pages[index];
        if (page == nullptr && piece == kPage) page = SparePage();  // all of it is written: nothing to copy first
        std::memcpy(OwnPage(file, index) + within, in, piece);
        in += piece;
    });
    return static_cast<ssize_t>(count);
}

// The memory files tell no holes apart: all of a file is data.
// The files hold no holes: data runs from any offset inside to the end.
off_t MemLseek(int fd, off_t offset, int whence) {
    const Descriptor *d = Open(fd);
    if (d == nullptr || d->file == nullptr) return Fail(EBADF);
    if (whence != SEEK_DATA && whence != SEEK_HOLE) return Fail(EINVAL);
    if (offset < 0) return Fail(EINVAL);
    if (static_cast<uint64_t>(offset) >= d->file->size) return Fail(ENXIO);
    return whence == SEEK_DATA ? offset : static_cast<off_t>(d->file->size);
}

int MemFsync(int fd) { return Open(fd) != nullptr ? 0 : Fail(EBADF); }

int MemFtruncate(int fd, off_t length) {
    const Descriptor *d = Open(fd);
    if (d == nullptr || d->file == nullptr || (d->flags & O_ACCMODE) == O_RDONLY) return Fail(EBADF);
    if (length < 0) return Fail(EINVAL);
    if (static_cast<uint64_t>(length) > kMaxFileBytes) return Fail(EFBIG);
    Resize(d->file, static_cast<uint64_t>(length));
    return 0;
}

// Punching a hole, the only mode the library asks for (compaction), zeroes
// the range inside the file and keeps its length; other modes are refused
// as a file system without them would.
int MemFallocate(int fd, int mode, off_t offset, off_t length) {
    const Descriptor *d = Open(fd);
    if (d == nullptr || d->file == nullptr || (d->flags & O_ACCMODE) == O_RDONLY) return Fail(EBADF);
    if (mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE)) return Fail(EOPNOTSUPP);
    if (offset < 0 || length <= 0) return Fail(EINVAL);
    File *file = d->file;
    const auto begin = static_cast<uint64_t>(offset);
    if (begin >= file->size) return 0;
    const auto count = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), file->size - begin));
    ForEachPiece(begin, count, [&](size_t index, size_t within, size_t piece) {
        std::memset(OwnPage(file, index) + within, 0, piece);
    });
    return 0;
}

int MemFstat(int fd, struct stat *st) {
    const Descriptor *d = Open(fd);
    if (d == nullptr) return Fail(EBADF);
    FillStat(d->file, st);
    return 0;
}

int MemStat(const char *path, struct stat *st) {
    std::string storage;
    const std::string_view name = Normalise(path, storage);
    if (IsFolder(name)) {
        FillStat(nullptr, st);
        return 0;
    }
    const File *file = Find(name);
    if (file == nullptr) return Fail(ENOENT);
    FillStat(file, st);
    return 0;
}

// Another descriptor of the same file holding a lock that excludes this one.
bool LockConflicts(int fd, const File *file, int wanted) {
    return std::any_of(g_state->descriptors.begin(), g_state->descriptors.end(), [&](const Descriptor &other) {
        return other.fd >= 0 && other.fd != fd && other.file == file && other.lock != 0 &&
               (wanted == LOCK_EX || other.lock == LOCK_EX);
    });
}

int MemFlock(int fd, int operation) {
    Descriptor *d = Open(fd);
    if (d == nullptr) return Fail(EBADF);
    const int wanted = operation & ~LOCK_NB;
    if (wanted == LOCK_UN) {
        d->lock = 0;
        return 0;
    }
    if (wanted != LOCK_SH && wanted != LOCK_EX) return Fail(EINVAL);
    if (d->file != nullptr && LockConflicts(fd, d->file, wanted)) return Fail(EWOULDBLOCK);
    d->lock = wanted;
    return 0;
}

// The lock of another descriptor of the file that excludes `wanted`, if any.
const RangeLock *RangeConflict(int fd, const File *file, const RangeLock &wanted) {
    for (const Descriptor &other : g_state->descriptors) {
        if (other.fd < 0 || other.fd == fd || other.file != file) continue;
        for (const RangeLock &held : other.ranges) {
            const bool overlap = held.start < wanted.end && wanted.start < held.end;
            if (overlap && (held.type == F_WRLCK || wanted.type == F_WRLCK)) return &held;
        }
    }
    return nullptr;
}

// F_OFD_SETLK and F_OFD_GETLK over byte ranges, as Linux keeps them: per
// open file description, conflicting only between descriptions.
[[maybe_unused]] int MemFcntlLock(int fd, int cmd, struct flock *lock) {
    Descriptor *d = Open(fd);
    if (d == nullptr) return Fail(EBADF);
    if (lock->l_whence != SEEK_SET || lock->l_start < 0 || lock->l_len < 0) return Fail(EINVAL);
    const auto start = static_cast<uint64_t>(lock->l_start);
    const uint64_t end = lock->l_len == 0 ? UINT64_MAX : start + static_cast<uint64_t>(lock->l_len);
    const RangeLock wanted{start, end, lock->l_type};
    if (cmd == F_OFD_GETLK) {
        const RangeLock *held = RangeConflict(fd, d->file, wanted);
        if (held == nullptr) {
            lock->l_type = F_UNLCK;
        } else {
            lock->l_type = held->type;
            lock->l_start = static_cast<off_t>(held->start);
            lock->l_len = held->end == UINT64_MAX ? 0 : static_cast<off_t>(held->end - held->start);
            lock->l_pid = -1;
        }
        return 0;
    }
    if (cmd != F_OFD_SETLK) return Fail(EINVAL);
    // The description's own locks over the range give way to the new one.
    std::erase_if(d->ranges, [&](const RangeLock &own) { return own.start >= start && own.end <= end; });
    if (wanted.type == F_UNLCK) return 0;
    if (wanted.type != F_RDLCK && wanted.type != F_WRLCK) return Fail(EINVAL);
    if (RangeConflict(fd, d->file, wanted) != nullptr) return Fail(EAGAIN);
    d->ranges.push_back(wanted);
    return 0;
}

// Installs the lock call where the table has one (builds of the library
// that take open-file-description locks).
template <typename Table>
void InstallRangeLocks(Table &table) {
    if constexpr (requires { table.fcntl_lock; }) table.fcntl_lock = MemFcntlLock;
}

int MemFcntl(int fd, int cmd, int arg) {
    Descriptor *d = Open(fd);
    if (d == nullptr) return Fail(EBADF);
    switch (cmd) {
    case F_GETFL: return d->flags;
    case F_SETFL:
        d->flags = (d->flags & O_ACCMODE) | (arg & ~O_ACCMODE);
        return 0;
    default: return Fail(EINVAL);
    }
}

char *MemRealpath(const char *path, char *resolved) {
    std::string storage;
    const std::string_view name = Normalise(path, storage);
    if (!IsFolder(name) && Find(name) == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    if (resolved != nullptr) {
        if (name.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        std::memcpy(resolved, name.data(), name.size());
        resolved[name.size()] = 0;
        return resolved;
    }
    return strndup(name.data(), name.size());
}

ssize_t MemGetrandom(void *buf, size_t count, unsigned) {
    auto *bytes = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < count; ++i) {
        g_state->random = g_state->random * 6364136223846793005u + 1442695040888963407u;
        bytes[i] = static_cast<uint8_t>(g_state->random >> 56);
    }
    return static_cast<ssize_t>(count);
}

int MemIoctl(int, unsigned long, void *) { return Fail(ENOTTY); }

int MemClockGettime(clockid_t, struct timespec *ts) {
    *ts = {kFixedUnixTime, 0};
    return 0;
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

size_t PageRounded(size_t length) { return (length + PageSize() - 1) / PageSize() * PageSize(); }

// Whether the system has swap space configured (or its table cannot be read).
bool SwapConfigured() {
    std::ifstream swaps("/proc/swaps");
    std::string line;
    if (!swaps || !std::getline(swaps, line)) return true;  // no header: assume the worst
    return static_cast<bool>(std::getline(swaps, line));
}

// Whether a page reads as zeros. Not instrumented: it reads whole pages of
// anonymous memory, where the sanitizers have nothing to check.
__attribute__((no_sanitize("address", "undefined"))) bool PageIsZero(const uint8_t *page, size_t size) {
    const auto *words = reinterpret_cast<const uint64_t *>(page);
    uint64_t any = 0;
    for (size_t i = 0; i < size / sizeof any; ++i) any |= words[i];
    return any == 0;
}

// Makes a recycled mapping read as fresh zero pages again. Only pages that
// hold something are written: one that still reads as zeros (never
// written, or the shared zero page behind a read) would only take a fault
// for a page of its own.
void Clear(void *pages, size_t rounded) {
    const size_t page = PageSize();
    std::vector<unsigned char> &resident = g_state->residency;
    resident.resize(rounded / page);
    // Small mappings are looked at whole: cheaper than asking which pages are resident.
    const bool all = rounded <= kClearWhole || g_state->swap || mincore(pages, rounded, resident.data()) != 0;
    auto *bytes = static_cast<uint8_t *>(pages);
    for (size_t i = 0; i < resident.size(); ++i) {
        uint8_t *at = bytes + i * page;
        if ((all || (resident[i] & 1) != 0) && !PageIsZero(at, page)) std::memset(at, 0, page);
    }
}

void *MemMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    // Committed memory (MAP_POPULATE) is pooled too: a recycled mapping's pages are resident already.
    const bool poolable = addr == nullptr && fd == -1 && offset == 0 &&
                          (flags & ~MAP_POPULATE) == (MAP_PRIVATE | MAP_ANONYMOUS) && prot == (PROT_READ | PROT_WRITE);
    if (!poolable) return g_state->previous->mmap(addr, length, prot, flags, fd, offset);
    const size_t rounded = PageRounded(length);
    std::vector<void *> &free = g_state->free_mappings[rounded];
    void *pages = nullptr;
    if (!free.empty()) {
        pages = free.back();
        free.pop_back();
        g_state->pooled_bytes -= rounded;
        Clear(pages, rounded);
    } else {
        pages = g_state->previous->mmap(addr, length, prot, flags, fd, offset);
        if (pages == MAP_FAILED) return pages;
    }
    g_state->pooled_in_use.emplace_back(pages, rounded);
    return pages;
}

int MemMunmap(void *addr, size_t length) {
    std::vector<std::pair<void *, size_t>> &in_use = g_state->pooled_in_use;
    const auto it = std::find_if(in_use.begin(), in_use.end(), [&](const auto &entry) { return entry.first == addr; });
    if (it == in_use.end()) return g_state->previous->munmap(addr, length);
    const size_t rounded = it->second;
    *it = in_use.back();
    in_use.pop_back();
    if (rounded != PageRounded(length)) std::abort();  // unmapping part of a mapping: not done by the library
    if (g_state->pooled_bytes + rounded > kPoolLimit) return g_state->previous->munmap(addr, rounded);
    g_state->free_mappings[rounded].push_back(addr);
    g_state->pooled_bytes += rounded;
    return 0;
}

}  // namespace

// The targets that run on these files allocate much per execution: their
// allocation and free stacks keep 5 frames instead of 30, which makes each
// allocation cheaper to record. Detection is the same, and a report still
// shows the full stack of the bad access; ASAN_OPTIONS overrides this
// (malloc_context_size=30 for the whole allocation stack of a finding).
extern "C" const char *__asan_default_options() { return "malloc_context_size=5"; }

MemFiles::MemFiles() {
    if (g_state != nullptr) std::abort();
    g_state = new State;
    g_state->previous = &QlOsCurrentSyscalls();
    g_state->swap = SwapConfigured();
    QlOsSyscalls &table = g_state->table;
    table = *g_state->previous;
    table.open = MemOpen;
    table.close = MemClose;
    table.pread = MemPread;
    table.pwrite = MemPwrite;
    table.fsync = MemFsync;
    table.ftruncate = MemFtruncate;
    table.fallocate = MemFallocate;
    table.lseek = MemLseek;
    table.fstat = MemFstat;
    table.stat = MemStat;
    table.flock = MemFlock;
    table.fcntl = MemFcntl;
    table.realpath = MemRealpath;
    table.getrandom = MemGetrandom;
    table.ioctl = MemIoctl;
    table.clock_gettime = MemClockGettime;
    InstallRangeLocks(table);
    table.mmap = MemMmap;
    table.munmap = MemMunmap;
    QlOsSetSyscalls(&table);
}

MemFiles::~MemFiles() {
    QlOsSetSyscalls(g_state->previous);
    for (auto &entry : g_state->files) Empty(entry.second.get());
    for (uint8_t *page : g_state->spare_pages) delete[] page;
    delete g_state;
    g_state = nullptr;
}

std::string MemFiles::Path(const std::string &name) { return std::string(kMemFolder) + "/" + name; }

void MemFiles::Put(const std::string &name, const uint8_t *data, size_t size) {
    const std::string path = Path(name);
    File *file = Find(path);
    if (file == nullptr) file = Create(path);
    Empty(file);
    Resize(file, size);
    file->origin = data;
    file->origin_size = size;
}

std::optional<std::vector<uint8_t>> MemFiles::Get(const std::string &name) const {
    const File *file = Find(Path(name));
    if (file == nullptr) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(file->size));
    ReadBytes(file, 0, bytes.size(), bytes.data());
    return bytes;
}

void MemFiles::Reset() {
    if (AnyOpen() || !g_state->pooled_in_use.empty()) std::abort();
    for (auto &entry : g_state->files) {
        entry.second->present = false;
        Empty(entry.second.get());
    }
    g_state->random = 0;
}

}  // namespace qlfuzz

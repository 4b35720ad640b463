// nbdkit plugin: serves the virtual disk of a VHD image (fixed, dynamic or
// differencing with its parent chain) over NBD.
//
//   nbdkit nbdkit-qlvhd-plugin.so file=disk.vhd [cache-size=BYTES | cache=BLOCKS | cache=BYTES]
//
// The library moves whole 512-byte sectors only; requests that start or end
// inside a sector are completed here by reading, patching and writing back
// the sector, so clients may read and write at any byte.
//
// A writable export starts on a read-only open and reopens the image for
// writing only at the first request that changes its content: a writable
// open stamps the image when it closes, and its differencing children then
// refuse their changed parent, so a client that only reads changes nothing.
//
// Requests of different connections run in parallel on one image opened for
// concurrent use (the library runs reads, and writes into blocks already in
// the file, side by side and takes the others one at a time); those of one
// connection run in order. Parallel requests within a connection would cost
// more than they bring: nbdkit then serves each connection with 16 threads,
// each keeping a buffer as large as the largest request it saw, and hands
// requests from thread to thread (measured: 1 MiB requests on one
// connection took 1.5 times as long in 22 instead of 8 MiB; 4 KiB random
// writes of 4 connections at depth 8, 1.4 times as long).
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_REQUESTS

#include <nbdkit-plugin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "byte_requests.h"

namespace {

using qlnbd::kSector;
constexpr uint32_t kLargestRequest = 32u << 20;
// Cache window of each image of the chain, in bytes whatever its block size.
// Only new blocks pass through the window (writes into allocated blocks go to
// the file, whole new blocks too): a small one keeps memory small; the library
// raises it to what the window step back of 4096-byte alignment needs.
constexpr uint64_t kDefaultCacheBytes = uint64_t{4} << 20;

char *g_file = nullptr;
uint32_t g_cache_units = 0;  // nonzero when cache=UNITS was given
uint64_t g_cache_bytes = kDefaultCacheBytes;

// One open image serves every connection. A writable image holds its file
// exclusively, so a second open would fail (a client reconnecting while the
// previous connection still closes, or a second client); and the chain is
// then opened once, not per client. The first connection opens it, the last
// one to leave closes it, which writes the metadata back.
struct Disk {
    std::mutex mutex;  // guards open and close
    // Held shared by every request until the image is writable (ImageUse),
    // exclusively by the reopen for writing, which replaces the image under them.
    std::shared_mutex image_lock;
    // Requests that cover sectors only in part read, patch and write them
    // back one at a time, so that two of them in one sector keep each other's bytes.
    std::mutex partial_sectors;
    QlVhdImage *image = nullptr;
    // Taken at open, so that the negotiation of a new connection never
    // touches the image while another connection's request runs.
    bool export_writable = false;  // what clients are told
    std::atomic<bool> opened_writable = false;  // the image itself: only once something changed
    uint64_t size = 0;
    uint32_t block_size = 0;  // 0 for a fixed image
    unsigned users = 0;
};
Disk g_disk;

// "EACCES (Permission denied)" for the system error behind a status.
std::string LinuxError(const QlStatus &status) {
    const int error = QlVhdStatusErrno(status);
    const char *name = strerrorname_np(error);
    return std::string(name != nullptr ? name : "EIO") + " (" + std::strerror(error) + ")";
}

// "status -5 (qlos_win.cpp line 88)": the library's record, for bug reports.
std::string Record(const QlStatus &status) {
    return "status " + std::to_string(status.code) + " (" +
           std::string(status.file, strnlen(status.file, sizeof status.file)) + " line " + std::to_string(status.line) +
           ")";
}

int Fail(const char *what, const QlStatus &status, const Disk *disk) {
    nbdkit_error("%s: %s failed: %s, %s", g_file, what, LinuxError(status).c_str(), Record(status).c_str());
    const int error = QlVhdStatusErrno(status);
    // A read-only file refuses writes as a read-only export would.
    nbdkit_set_error(error == EACCES && disk != nullptr && !disk->opened_writable ? EROFS : error);
    return -1;
}

QlStatus OpenImage(bool read_only, QlVhdImage **image) {
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), g_cache_units, static_cast<uint8_t>(read_only ? 1 : 0), 0};
    const QlVhdOpenExtras extras{sizeof(QlVhdOpenExtras), QLVHD_OPEN_CONCURRENT, g_cache_units != 0 ? 0 : g_cache_bytes};
    const QlStatus status = QlVhdOpenWith(g_file, &options, &extras, image);
    if (status.code != 0) {
        QlVhdClose(*image);  // a failed open may leave a partial image behind
        *image = nullptr;
    }
    return status;
}

// A request's hold on the image: shared against the reopen for writing,
// which replaces it; none once the image is the writable one, which stays
// until the last connection closes it, when no request runs (so parallel
// requests do not all pass one lock's line around).
class ImageUse {
  public:
    explicit ImageUse(Disk *disk) : lock_(disk->image_lock, std::defer_lock) {
        if (!disk->opened_writable) lock_.lock();
    }

  private:
    std::shared_lock<std::shared_mutex> lock_;
};

int ReadBytes(Disk *disk, uint8_t *out, uint64_t offset, uint32_t count) {
    qlnbd::Failure failure;
    return qlnbd::ReadBytes(disk->image, out, offset, count, &failure) ? 0 : Fail(failure.what, failure.status, disk);
}

int WriteBytes(Disk *disk, const uint8_t *data, uint64_t offset, uint32_t count) {
    qlnbd::Failure failure;
    return qlnbd::WriteBytes(disk->image, data, offset, count, &disk->partial_sectors, &failure)
               ? 0
               : Fail(failure.what, failure.status, disk);
}

int Flush(Disk *disk) {
    const QlStatus status = QlVhdFlush(disk->image);
    return status.code != 0 ? Fail("flush", status, disk) : 0;
}

// True when the range already holds the data (zeros for a null source), so
// that writing it would change nothing.
bool AlreadyHolds(Disk *disk, const uint8_t *data, uint64_t offset, uint32_t count) {
    std::vector<uint8_t> current(std::min<uint32_t>(count, sizeof qlnbd::kZeros));
    for (uint32_t done = 0; done < count;) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(count - done, current.size()));
        if (ReadBytes(disk, current.data(), offset + done, n) != 0) return false;  // the write meets the error itself
        if (std::memcmp(current.data(), data != nullptr ? data + done : qlnbd::kZeros, n) != 0) return false;
        done += n;
    }
    return true;
}

// Swaps the read-only open for a writable one, once no request uses the
// image; on failure the image stays open read-only and the write is refused
// with the reason.
int OpenForWriting(Disk *disk) {
    const std::unique_lock lock(disk->image_lock);
    if (disk->opened_writable) return 0;
    QlVhdClose(disk->image);
    disk->image = nullptr;
    QlStatus status = OpenImage(false, &disk->image);
    if (status.code == 0) {
        disk->opened_writable = true;
        return 0;
    }
    const char *reason = status.code == -32 ? "the image is in use by another process, so it cannot be opened for writing"
                                            : "the image cannot be opened for writing";
    nbdkit_error("%s: write refused: %s: %s, %s", g_file, reason, LinuxError(status).c_str(), Record(status).c_str());
    const int error = QlVhdStatusErrno(status);
    if (const QlStatus again = OpenImage(true, &disk->image); again.code != 0) Fail("reopen read-only", again, disk);
    // NBD has no "busy": in use reads as not permitted.
    nbdkit_set_error(error == EACCES ? EROFS : (error == EWOULDBLOCK ? EPERM : error));
    return -1;
}

// A write or zero request: nothing happens to the file until a request changes the disk.
int Change(Disk *disk, const uint8_t *data, uint64_t offset, uint32_t count, uint32_t flags) {
    if (!disk->opened_writable) {
        {
            const ImageUse use(disk);
            if (AlreadyHolds(disk, data, offset, count)) return 0;
        }
        if (OpenForWriting(disk) != 0) return -1;
    }
    const ImageUse use(disk);
    if (WriteBytes(disk, data, offset, count) == -1) return -1;
    return (flags & NBDKIT_FLAG_FUA) != 0 ? Flush(disk) : 0;
}

void qlvhd_unload() {
    std::free(g_file);
    g_file = nullptr;
}

int qlvhd_config(const char *key, const char *value) {
    if (std::strcmp(key, "file") == 0) {
        std::free(g_file);
        g_file = nbdkit_realpath(value);
        return g_file != nullptr ? 0 : -1;
    }
    const bool in_blocks = std::strcmp(key, "cache") == 0 && std::strspn(value, "0123456789") == std::strlen(value);
    if (in_blocks) {
        if (nbdkit_parse_uint32_t("cache", value, &g_cache_units) == -1) return -1;
        if (g_cache_units == 0) {
            nbdkit_error("cache must be at least 1 block");
            return -1;
        }
        return 0;
    }
    // cache=64M (a size with a unit) means bytes, as cache-size=.
    if (std::strcmp(key, "cache") == 0 || std::strcmp(key, "cache-size") == 0) {
        const int64_t bytes = nbdkit_parse_size(value);
        if (bytes == -1) return -1;
        if (bytes == 0) {
            nbdkit_error("%s must be at least 1 byte (the window always holds one block)", key);
            return -1;
        }
        g_cache_bytes = static_cast<uint64_t>(bytes);
        g_cache_units = 0;
        return 0;
    }
    nbdkit_error("unknown parameter '%s'", key);
    return -1;
}

int qlvhd_config_complete() {
    if (g_file == nullptr) {
        nbdkit_error("the file parameter is required");
        return -1;
    }
    return 0;
}

// What a failed open means, in the words of the situation.
const char *OpenFailure(const QlStatus &status) {
    switch (status.code) {
        case -2: return "the image, or a parent of its chain, was not found";
        case -5: return "access to the image, or a parent of its chain, is denied";
        case -32: return "the image is in use by another process";
        case -8: return "out of memory";
        default: return "it is not a VHD image, or it is damaged (qlvhd check tells what is wrong)";
    }
}

// "it is a VHDX image, not a VHD: ..." for a file without a VHD footer that
// carries the signature of another image format; "" otherwise.
std::string OtherFormat() {
    QlVhdInspection *inspection = nullptr;
    std::string reason;
    if (QlVhdInspectWith(g_file, QLVHD_OPEN_NO_LOCK, &inspection).code == 0) {
        const QlVhdFileInfo &info = *QlVhdInspectInfo(inspection);
        const char *qemu_format = nullptr;
        const char *name = QlVhdForeignFormat(info.head.bytes.bytes, sizeof info.head.bytes.bytes, &qemu_format);
        if (name != nullptr && info.head.cookie_ok == 0 && info.trailing.cookie_ok == 0) {
            reason = std::string("it is a ") + name + " image, not a VHD: serve it with qemu-nbd -f " + qemu_format +
                     ", or convert it with qemu-img convert -f " + qemu_format + " -O vpc";
        }
    }
    QlVhdInspectClose(inspection);
    return reason;
}

// "<file>: <what>: <why>: ENOENT (...), status -2 (...)"; a refused
// differencing image says which parent it looked for, where, and what it
// found there; an image of another format says which.
void LogOpenFailure(const char *what, const QlStatus &status) {
    char reason[4096];
    (void)QlVhdExplainParent(g_file, reason, sizeof reason);
    const std::string other = reason[0] != '\0' ? std::string() : OtherFormat();
    nbdkit_error("%s: %s: %s: %s, %s", g_file, what,
                 reason[0] != '\0' ? reason : (!other.empty() ? other.c_str() : OpenFailure(status)),
                 LinuxError(status).c_str(), Record(status).c_str());
}

// A file the server may not write (its mode, a read-only mount) is exported
// read-only, as nbdkit's file plugin does, rather than offering writes that
// all fail. Other refusals (the image in use) are met by the first write.
bool MayWrite() {
    const QlStatus status = QlVhdProbeWriteAccess(g_file);
    const int error = QlVhdStatusErrno(status);
    if (error != EACCES && error != EROFS) return true;
    nbdkit_debug("%s: exported read-only: the file cannot be opened for writing: %s", g_file, LinuxError(status).c_str());
    return false;
}

// Opens the image once before serving, as qemu-nbd does, so that a missing,
// damaged or foreign file stops the server with the reason instead of
// leaving clients with an export that never opens.
int qlvhd_get_ready() {
    QlVhdImage *image = nullptr;
    const QlStatus status = OpenImage(true, &image);
    if (status.code != 0) {
        LogOpenFailure("cannot serve it", status);
        return -1;
    }
    QlVhdClose(image);
    return 0;
}

void *qlvhd_open(int readonly) {
    std::lock_guard lock(g_disk.mutex);
    if (g_disk.users == 0) {
        QlVhdImage *image = nullptr;
        QlVhdGeometry geometry{};
        QlVhdImageInfo info{};
        info.size = sizeof info;
        QlStatus status = OpenImage(true, &image);
        if (status.code == 0) status = QlVhdGetSize(image, &geometry);
        if (status.code == 0) status = QlVhdGetImageInfo(image, &info);
        if (status.code != 0) {
            QlVhdClose(image);
            LogOpenFailure("open failed", status);
            nbdkit_set_error(QlVhdStatusErrno(status));
            return nullptr;
        }
        g_disk.image = image;
        g_disk.export_writable = readonly == 0 && MayWrite();
        g_disk.opened_writable = false;
        g_disk.size = geometry.total_sectors * kSector;
        g_disk.block_size = info.block_size;
    }
    ++g_disk.users;
    return &g_disk;
}

void qlvhd_close(void *handle) {
    auto *disk = static_cast<Disk *>(handle);
    std::lock_guard lock(disk->mutex);
    if (--disk->users != 0) return;
    // Close reports nothing, so a failing write-back is logged by a flush first.
    if (disk->opened_writable) (void)Flush(disk);
    QlVhdClose(disk->image);
    disk->image = nullptr;
}

int64_t qlvhd_get_size(void *handle) { return static_cast<int64_t>(static_cast<Disk *>(handle)->size); }

int qlvhd_block_size(void *handle, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum) {
    const uint32_t block = static_cast<Disk *>(handle)->block_size;
    // Any byte can be read and written; requests aligned to the largest power
    // of two dividing the block never cross a block.
    *minimum = 1;
    *preferred = block == 0 ? 4096 : std::clamp(block & (~block + 1), kSector, kLargestRequest);
    *maximum = kLargestRequest;
    return 0;
}

int qlvhd_can_write(void *handle) { return static_cast<Disk *>(handle)->export_writable ? 1 : 0; }

int qlvhd_can_flush(void *) { return 1; }

int qlvhd_can_zero(void *) { return 1; }

int qlvhd_can_trim(void *handle) { return static_cast<Disk *>(handle)->export_writable ? 1 : 0; }

// A fast zero is refused (ENOTSUP) where zeros would have to be written.
int qlvhd_can_fast_zero(void *) { return 1; }

int qlvhd_can_fua(void *) { return NBDKIT_FUA_NATIVE; }

int qlvhd_can_extents(void *) { return 1; }

// All connections share one image: what one connection wrote, another reads,
// and a flush on any of them makes every write answered before it durable.
int qlvhd_can_multi_conn(void *) { return 1; }

int qlvhd_pread(void *handle, void *buf, uint32_t count, uint64_t offset, uint32_t) {
    auto *disk = static_cast<Disk *>(handle);
    const ImageUse use(disk);
    return ReadBytes(disk, static_cast<uint8_t *>(buf), offset, count);
}

int qlvhd_pwrite(void *handle, const void *buf, uint32_t count, uint64_t offset, uint32_t flags) {
    return Change(static_cast<Disk *>(handle), static_cast<const uint8_t *>(buf), offset, count, flags);
}

// A trim or zero request: the whole sectors of the range go to the library's
// discard; the sectors it covers only in part get zeros written (a zero) or
// stay (a trim, whose bytes may read anything). A fast zero that would have
// to write is refused before anything changes, as NBD asks.
int DiscardRange(Disk *disk, uint64_t offset, uint32_t count, uint32_t discard_flags, uint32_t flags) {
    const uint64_t end = offset + count;
    const auto [first, last] = qlnbd::WholeSectors(offset, count);
    const bool zero = (discard_flags & QLVHD_DISCARD_ZERO) != 0;
    const bool edges = first != offset || last != end;
    if (zero && edges && (flags & NBDKIT_FLAG_FAST_ZERO) != 0) {
        nbdkit_set_error(ENOTSUP);
        return -1;
    }
    if (!disk->opened_writable) {
        {
            const ImageUse use(disk);
            if (AlreadyHolds(disk, nullptr, offset, count)) return 0;  // nothing to give back or to zero
        }
        if (OpenForWriting(disk) != 0) return -1;
    }
    const ImageUse use(disk);
    if (first < last) {
        const uint32_t fast = (flags & NBDKIT_FLAG_FAST_ZERO) != 0 ? QLVHD_DISCARD_NO_WRITE : 0u;
        const QlStatus status = QlVhdDiscard(disk->image, first, last - first, discard_flags | fast);
        if (status.code == -50 && fast != 0) {
            nbdkit_set_error(ENOTSUP);
            return -1;
        }
        if (status.code != 0) return Fail(zero ? "zero" : "trim", status, disk);
    }
    if (zero && edges) {
        if (WriteBytes(disk, nullptr, offset, static_cast<uint32_t>(first - offset)) == -1) return -1;
        if (WriteBytes(disk, nullptr, last, static_cast<uint32_t>(end - last)) == -1) return -1;
    }
    return (flags & NBDKIT_FLAG_FUA) != 0 ? Flush(disk) : 0;
}

// WRITE_ZEROES: with may-trim the space may go back, else it stays allocated.
int qlvhd_zero(void *handle, uint32_t count, uint64_t offset, uint32_t flags) {
    const uint32_t free = (flags & NBDKIT_FLAG_MAY_TRIM) != 0 ? QLVHD_DISCARD_FREE : 0u;
    return DiscardRange(static_cast<Disk *>(handle), offset, count, QLVHD_DISCARD_ZERO | free, flags);
}

// TRIM: the space goes back (a differencing image still hides its parent there).
int qlvhd_trim(void *handle, uint32_t count, uint64_t offset, uint32_t flags) {
    return DiscardRange(static_cast<Disk *>(handle), offset, count, QLVHD_DISCARD_FREE, flags);
}

// Before the first change there is nothing of this server's to make durable.
int qlvhd_flush(void *handle, uint32_t) {
    auto *disk = static_cast<Disk *>(handle);
    const ImageUse use(disk);
    return disk->opened_writable ? Flush(disk) : 0;
}

// Blocks that no image of the chain holds read as zeros: holes, so that
// copying clients skip them.
int qlvhd_extents(void *handle, uint32_t count, uint64_t offset, uint32_t flags, nbdkit_extents *extents) {
    auto *disk = static_cast<Disk *>(handle);
    const ImageUse use(disk);
    const auto add = [extents](uint64_t at, uint64_t run, bool allocated) {
        return nbdkit_add_extent(extents, at, run, allocated ? 0 : NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO) == 0;
    };
    qlnbd::Failure failure;
    const uint64_t end = std::min(offset + count, disk->size);
    if (qlnbd::MapRuns(disk->image, offset, end, (flags & NBDKIT_FLAG_REQ_ONE) != 0, add, &failure)) return 0;
    return failure.what != nullptr ? Fail(failure.what, failure.status, disk) : -1;
}

nbdkit_plugin g_plugin = {
    .name = "qlvhd",
    .longname = "qlvhd VHD image plugin",
    .version = QLVHD_VERSION,
    .description = "Serves the virtual disk of a fixed, dynamic or differencing VHD image.",
    .unload = qlvhd_unload,
    .config = qlvhd_config,
    .config_complete = qlvhd_config_complete,
    .config_help = "file=<PATH>          (required) The VHD image to serve.\n"
                   "cache-size=<BYTES>   Cache window of each image of the chain (default 4M; at least one block).\n"
                   "cache=<BLOCKS>       The cache window in blocks instead (with a unit, 64M: in bytes).",
    .open = qlvhd_open,
    .close = qlvhd_close,
    .get_size = qlvhd_get_size,
    .can_write = qlvhd_can_write,
    .can_flush = qlvhd_can_flush,
    .can_trim = qlvhd_can_trim,
    .can_zero = qlvhd_can_zero,
    .can_fua = qlvhd_can_fua,
    .pread = qlvhd_pread,
    .pwrite = qlvhd_pwrite,
    .flush = qlvhd_flush,
    .trim = qlvhd_trim,
    .zero = qlvhd_zero,
    .magic_config_key = "file",
    .can_multi_conn = qlvhd_can_multi_conn,
    .can_extents = qlvhd_can_extents,
    .extents = qlvhd_extents,
    .can_fast_zero = qlvhd_can_fast_zero,
    .get_ready = qlvhd_get_ready,
    .block_size = qlvhd_block_size,
};

}  // namespace

NBDKIT_REGISTER_PLUGIN(g_plugin)

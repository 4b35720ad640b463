// nbdkit plugin: serves the virtual disk of a VHD image (fixed, dynamic or
// differencing with its parent chain) over NBD.
//
//   nbdkit nbdkit-qlvhd-plugin.so file=disk.vhd [cache=UNITS]
//
// The library moves whole 512-byte sectors only; requests that start or end
// inside a sector are completed here by reading, patching and writing back
// the sector, so clients that ignore the advertised minimum still work.
#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS

#include <nbdkit-plugin.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kLargestRequest = 32u << 20;
// Only new blocks pass through the window (writes into allocated blocks go to
// the file, whole new blocks too): two blocks keep memory small; the library
// raises the count to what the window step back of 4096-byte alignment needs.
constexpr uint32_t kDefaultCacheUnits = 2;

char *g_file = nullptr;
uint32_t g_cache_units = kDefaultCacheUnits;

// One open image serves every connection. A writable image holds its file
// exclusively, so a second open would fail (a client reconnecting while the
// previous connection still closes, or a second client); and the chain is
// then opened once, not per client. The first connection opens it, the last
// one to leave closes it, which writes the metadata back.
struct Disk {
    std::mutex mutex;  // guards open and close; the thread model serialises the requests
    QlVhdImage *image = nullptr;
    // Taken at open, so that the negotiation of a new connection never
    // touches the image while another connection's request runs.
    bool read_only = false;
    uint64_t size = 0;
    uint32_t block_size = 0;  // 0 for a fixed image
    unsigned users = 0;
};
Disk g_disk;

// Never written: the source of zero requests.
uint8_t g_zeros[1u << 20];

int ErrnoOf(const QlStatus &status, bool read_only) {
    switch (status.code) {
        case -112: return ENOSPC;
        case -5: return read_only ? EROFS : EACCES;
        case -19: return EROFS;
        case -87: return EINVAL;
        case -8: return ENOMEM;
        default: return EIO;
    }
}

int Fail(const char *what, const QlStatus &status, bool read_only) {
    nbdkit_error("%s: %s failed: status %d (%.*s line %u, os error %u)", g_file, what, status.code,
                 static_cast<int>(sizeof status.file), status.file, status.line,
                 status.has_os_error ? status.os_error : 0u);
    nbdkit_set_error(ErrnoOf(status, read_only));
    return -1;
}

// A refused differencing image says which parent it looked for, where, and what it found there.
void FailOpen(const QlStatus &status, bool read_only) {
    char reason[4096];
    (void)QlVhdExplainParent(g_file, reason, sizeof reason);
    if (reason[0] == '\0') {
        (void)Fail("open", status, read_only);
        return;
    }
    nbdkit_error("%s: cannot open: %s (status %d, %.*s line %u)", g_file, reason, status.code,
                 static_cast<int>(sizeof status.file), status.file, status.line);
    nbdkit_set_error(ErrnoOf(status, read_only));
}

// Reads count bytes at any offset.
int ReadBytes(Disk *disk, uint8_t *out, uint64_t offset, uint32_t count) {
    while (count > 0) {
        const auto skew = static_cast<uint32_t>(offset % kSector);
        uint32_t n = 0;
        QlStatus status{};
        if (skew != 0 || count < kSector) {
            uint8_t sector[kSector];
            n = std::min(count, kSector - skew);
            status = QlVhdRead(disk->image, sector, offset - skew, kSector);
            if (status.code == 0) std::memcpy(out, sector + skew, n);
        } else {
            n = count - count % kSector;
            status = QlVhdRead(disk->image, out, offset, n);
        }
        if (status.code != 0) return Fail("read", status, disk->read_only);
        out += n;
        offset += n;
        count -= n;
    }
    return 0;
}

// Writes count bytes at any offset; a null source writes zeros.
int WriteBytes(Disk *disk, const uint8_t *data, uint64_t offset, uint32_t count) {
    while (count > 0) {
        const auto skew = static_cast<uint32_t>(offset % kSector);
        uint32_t n = 0;
        QlStatus status{};
        if (skew != 0 || count < kSector) {
            uint8_t sector[kSector];
            n = std::min(count, kSector - skew);
            status = QlVhdRead(disk->image, sector, offset - skew, kSector);
            if (status.code != 0) return Fail("read", status, disk->read_only);
            std::memcpy(sector + skew, data != nullptr ? data : g_zeros, n);
            status = QlVhdWrite(disk->image, sector, offset - skew, kSector);
        } else {
            n = count - count % kSector;
            if (data == nullptr) n = std::min<uint32_t>(n, sizeof g_zeros);
            status = QlVhdWrite(disk->image, data != nullptr ? data : g_zeros, offset, n);
        }
        if (status.code != 0) return Fail("write", status, disk->read_only);
        if (data != nullptr) data += n;
        offset += n;
        count -= n;
    }
    return 0;
}

int Flush(Disk *disk) {
    const QlStatus status = QlVhdFlush(disk->image);
    return status.code != 0 ? Fail("flush", status, disk->read_only) : 0;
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
    if (std::strcmp(key, "cache") == 0) {
        if (nbdkit_parse_uint32_t("cache", value, &g_cache_units) == -1) return -1;
        if (g_cache_units == 0) {
            nbdkit_error("cache must be at least 1 block");
            return -1;
        }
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

void *qlvhd_open(int readonly) {
    std::lock_guard lock(g_disk.mutex);
    if (g_disk.users == 0) {
        const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), g_cache_units, static_cast<uint8_t>(readonly != 0),
                                       0};
        QlVhdImage *image = nullptr;
        QlVhdGeometry geometry{};
        QlVhdImageInfo info{};
        info.size = sizeof info;
        QlStatus status = QlVhdOpen(g_file, &options, &image);
        if (status.code == 0) status = QlVhdGetSize(image, &geometry);
        if (status.code == 0) status = QlVhdGetImageInfo(image, &info);
        if (status.code != 0) {
            QlVhdClose(image);  // a failed open may leave a partial image behind
            FailOpen(status, readonly != 0);
            return nullptr;
        }
        g_disk.image = image;
        g_disk.read_only = readonly != 0;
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
    if (!disk->read_only) (void)Flush(disk);
    QlVhdClose(disk->image);
    disk->image = nullptr;
}

int64_t qlvhd_get_size(void *handle) { return static_cast<int64_t>(static_cast<Disk *>(handle)->size); }

int qlvhd_block_size(void *handle, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum) {
    const uint32_t block = static_cast<Disk *>(handle)->block_size;
    // Requests aligned to the largest power of two dividing the block never cross a block.
    *minimum = kSector;
    *preferred = block == 0 ? 4096 : std::clamp(block & (~block + 1), kSector, kLargestRequest);
    *maximum = kLargestRequest;
    return 0;
}

int qlvhd_can_write(void *handle) { return static_cast<Disk *>(handle)->read_only ? 0 : 1; }

int qlvhd_can_flush(void *) { return 1; }

int qlvhd_can_zero(void *) { return 1; }

int qlvhd_can_fua(void *) { return NBDKIT_FUA_NATIVE; }

int qlvhd_pread(void *handle, void *buf, uint32_t count, uint64_t offset, uint32_t) {
    return ReadBytes(static_cast<Disk *>(handle), static_cast<uint8_t *>(buf), offset, count);
}

int qlvhd_pwrite(void *handle, const void *buf, uint32_t count, uint64_t offset, uint32_t flags) {
    auto *disk = static_cast<Disk *>(handle);
    if (WriteBytes(disk, static_cast<const uint8_t *>(buf), offset, count) == -1) return -1;
    return (flags & NBDKIT_FLAG_FUA) != 0 ? Flush(disk) : 0;
}

int qlvhd_zero(void *handle, uint32_t count, uint64_t offset, uint32_t flags) {
    auto *disk = static_cast<Disk *>(handle);
    if (WriteBytes(disk, nullptr, offset, count) == -1) return -1;
    return (flags & NBDKIT_FLAG_FUA) != 0 ? Flush(disk) : 0;
}

int qlvhd_flush(void *handle, uint32_t) { return Flush(static_cast<Disk *>(handle)); }

nbdkit_plugin g_plugin = {
    .name = "qlvhd",
    .longname = "qlvhd VHD image plugin",
    .version = QLVHD_VERSION,
    .description = "Serves the virtual disk of a fixed, dynamic or differencing VHD image.",
    .unload = qlvhd_unload,
    .config = qlvhd_config,
    .config_complete = qlvhd_config_complete,
    .config_help = "file=<PATH>     (required) The VHD image to serve.\n"
                   "cache=<UNITS>   Blocks held in the image's cache window (default 2).",
    .open = qlvhd_open,
    .close = qlvhd_close,
    .get_size = qlvhd_get_size,
    .can_write = qlvhd_can_write,
    .can_flush = qlvhd_can_flush,
    .can_zero = qlvhd_can_zero,
    .can_fua = qlvhd_can_fua,
    .pread = qlvhd_pread,
    .pwrite = qlvhd_pwrite,
    .flush = qlvhd_flush,
    .zero = qlvhd_zero,
    .magic_config_key = "file",
    .block_size = qlvhd_block_size,
};

}  // namespace

NBDKIT_REGISTER_PLUGIN(g_plugin)

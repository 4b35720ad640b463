// nbdkit filter: decodes the VHD image that the plugin below serves and
// exports its virtual disk.
//
//   nbdkit --filter=qlvhd PLUGIN ... [parent=FILE|URL]
//
// Each connection opens the image over the plugin's export: the library's
// file I/O becomes the plugin's pread, pwrite, get_size and flush. The
// export keeps its size, so the trailing footer stays in its last sector,
// as on a block device. A differencing image takes its parent from the local
// file parent=FILE, whose own parents the library finds by their locators, or
// from parent=URL over HTTP(S), whose own parents are looked up beside it.
// Over nbdkit's curl plugin (the filter sees url= go by) the requests for
// parents carry the plugin's credentials and request options as well.
//
// A writable export opens the image read-only and reopens it for writing at
// the first write, zero or trim: a writable open stamps the image when it
// closes, which its differencing children would then refuse, so a client
// that only reads leaves the file as it was.
//
// Connections open the image each on their own and so do not see each
// other's cache: the export does not offer multi-conn, and its writes are
// meant for one client at a time.
#include <nbdkit-filter.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "byte_requests.h"
#include "http_file.h"
#include "status_record.h"

namespace {

using qlnbd::kSector;
constexpr uint32_t kLargestRequest = 32u << 20;
constexpr int32_t kAccessDenied = -5;
constexpr int32_t kDiskFull = -112;
constexpr int32_t kGenFailure = -31;

// The filter's configuration, set while nbdkit reads the command line.
struct FilterConfig {
    std::string parent;  // a real path or a URL; empty: none
    // url= was given: the plugin below is nbdkit's curl plugin, and those of its
    // parameters that requests for parents carry too are kept, as given.
    bool curl_plugin = false;
    qlhttp::RequestOptions given;
    qlhttp::RequestOptions requests;  // their values read, for parent=URL
};

FilterConfig g_config;

struct Connection {
    nbdkit_next *next = nullptr;
    QlVhdImage *image = nullptr;
    bool writable = false;         // what the client is told
    bool opened_writable = false;  // the image itself: only once the client changes the disk
    bool plugin_flushes = false;
    uint64_t size = 0;
};

QlStatus Record(int32_t code) { return qlnbd::Record(code, "nbdkit filter"); }

// The plugin's errno in the library's terms, so that it comes back out as that errno.
QlStatus FromErrno(int error) {
    switch (error) {
        case EROFS:
        case EPERM:
        case EACCES: return Record(kAccessDenied);
        case ENOSPC: return Record(kDiskFull);
        default: return Record(kGenFailure);
    }
}

nbdkit_next *Next(void *context) { return static_cast<Connection *>(context)->next; }

QlStatus IoRead(void *context, uint64_t offset, void *buffer, uint32_t length, uint32_t *count) {
    nbdkit_next *next = Next(context);
    const int64_t size = next->get_size(next);
    if (size < 0) return Record(kGenFailure);
    const uint64_t end = static_cast<uint64_t>(size);
    *count = offset >= end ? 0 : static_cast<uint32_t>(std::min<uint64_t>(length, end - offset));
    int error = 0;
    if (*count > 0 && next->pread(next, buffer, *count, offset, 0, &error) == -1) return FromErrno(error);
    return Record(0);
}

QlStatus IoWrite(void *context, uint64_t offset, const void *buffer, uint32_t length) {
    nbdkit_next *next = Next(context);
    int error = 0;
    return next->pwrite(next, buffer, length, offset, 0, &error) == -1 ? FromErrno(error) : Record(0);
}

QlStatus IoGetSize(void *context, uint64_t *size) {
    nbdkit_next *next = Next(context);
    const int64_t got = next->get_size(next);
    if (got < 0) return Record(kGenFailure);
    *size = static_cast<uint64_t>(got);
    return Record(0);
}

// A plugin without flush makes nothing more durable than its writes do.
QlStatus IoFlush(void *context) {
    const auto *connection = static_cast<Connection *>(context);
    nbdkit_next *next = connection->next;
    int error = 0;
    if (!connection->plugin_flushes) return Record(0);
    return next->flush(next, 0, &error) == -1 ? FromErrno(error) : Record(0);
}

std::string Describe(const QlStatus &status) {
    const int error = QlVhdStatusErrno(status);
    return std::string(std::strerror(error)) + ", status " + std::to_string(status.code) + " (" +
           std::string(status.file, strnlen(status.file, sizeof status.file)) + " line " +
           std::to_string(status.line) + ")";
}

int Fail(const char *what, const QlStatus &status, int *err) {
    nbdkit_error("qlvhd filter: %s failed: %s", what, Describe(status).c_str());
    *err = QlVhdStatusErrno(status);
    return -1;
}

int ReadBytes(Connection *c, uint8_t *out, uint64_t offset, uint32_t count, int *err) {
    qlnbd::Failure failure;
    return qlnbd::ReadBytes(c->image, out, offset, count, &failure) ? 0 : Fail(failure.what, failure.status, err);
}

// Requests of a connection come one at a time: no lock for the partial sectors.
int WriteBytes(Connection *c, const uint8_t *data, uint64_t offset, uint32_t count, int *err) {
    qlnbd::Failure failure;
    return qlnbd::WriteBytes(c->image, data, offset, count, nullptr, &failure) ? 0
                                                                             : Fail(failure.what, failure.status, err);
}

int Flush(Connection *c, int *err) {
    const QlStatus status = QlVhdFlush(c->image);
    return status.code != 0 ? Fail("flush", status, err) : 0;
}

int FlushIfAsked(Connection *c, uint32_t flags, int *err) {
    return (flags & NBDKIT_FLAG_FUA) != 0 ? Flush(c, err) : 0;
}

void filter_load() {
    if (!qlhttp::Start()) nbdkit_error("qlvhd filter: libcurl did not start: parent=URL will fail");
}

void filter_unload() {
    g_config = FilterConfig{};
    qlhttp::Stop();
}

bool ParentIsUrl() { return qlhttp::IsUrl(g_config.parent.c_str()); }

int SetParent(const char *value) {
    if (qlhttp::IsUrl(value)) {
        g_config.parent = value;
        return 0;
    }
    char *real = nbdkit_realpath(value);
    if (real == nullptr) return -1;
    g_config.parent = real;
    std::free(real);
    return 0;
}

// The plugin sees every parameter but parent= as it was given.
int filter_config(nbdkit_next_config *next, nbdkit_backend *nxdata, const char *key, const char *value) {
    if (std::strcmp(key, "parent") == 0) return SetParent(value);
    if (std::strcmp(key, "url") == 0) g_config.curl_plugin = true;
    if (qlhttp::RequestParameter(key).has_value()) g_config.given.parameters.emplace_back(key, value);
    return next(nxdata, key, value);
}

// A secret as the curl plugin reads it. One that the plugin prompts for or
// reads from a descriptor can be read only once, by the plugin.
bool ReadSecret(const std::string &key, const std::string &value, std::string *read) {
    if (value.starts_with('-')) {
        nbdkit_error("qlvhd filter: %s=- and %s=-FD are read once, by the curl plugin: give %s=+FILE to "
                     "share it with parent=URL",
                     key.c_str(), key.c_str(), key.c_str());
        return false;
    }
    char *secret = nullptr;
    if (nbdkit_read_password(value.c_str(), &secret) == -1) return false;
    *read = secret;
    std::free(secret);
    return true;
}

// A value of the curl plugin's read as the plugin reads it (nbdkit reports a bad one).
bool ReadValue(const std::string &key, const std::string &value, std::string *read) {
    switch (*qlhttp::RequestParameter(key.c_str())) {
        case qlhttp::ValueKind::kText: *read = value; return true;
        case qlhttp::ValueKind::kSecret: return ReadSecret(key, value, read);
        case qlhttp::ValueKind::kSwitch: {
            const int on = nbdkit_parse_bool(value.c_str());
            *read = on == 1 ? "1" : "0";
            return on != -1;
        }
        case qlhttp::ValueKind::kSeconds: {
            uint32_t seconds = 0;
            if (nbdkit_parse_uint32_t(key.c_str(), value.c_str(), &seconds) == -1) return false;
            *read = std::to_string(seconds);
            return true;
        }
    }
    return false;
}

int filter_config_complete(nbdkit_next_config_complete *next, nbdkit_backend *nxdata) {
    if (g_config.curl_plugin && ParentIsUrl()) {
        for (const auto &[key, value] : g_config.given.parameters) {
            std::string read;
            if (!ReadValue(key, value, &read)) return -1;
            g_config.requests.parameters.emplace_back(key, std::move(read));
        }
    }
    return next(nxdata);
}

// Connections are served one request at a time: the image of a connection is
// opened for one user.
int filter_thread_model() { return NBDKIT_THREAD_MODEL_SERIALIZE_REQUESTS; }

void *filter_open(nbdkit_next_open *next, nbdkit_context *context, int readonly, const char *exportname, int) {
    if (next(context, readonly, exportname) == -1) return nullptr;
    return new Connection;
}

void filter_close(void *handle) {
    auto *c = static_cast<Connection *>(handle);
    QlVhdClose(c->image);
    delete c;
}

// True when the export's image is a differencing one (its footer says so).
bool IsDifferencing(Connection *c) {
    uint64_t size = 0;
    if (IoGetSize(c, &size).code != 0 || size < kSector) return false;
    VhdFooter footer{};
    uint32_t count = 0;
    if (IoRead(c, size - kSector, footer.bytes, kSector, &count).code != 0 || count != kSector) return false;
    QlVhdFooterInfo info{};
    QlVhdDescribeFooter(&footer, &info);
    return info.valid != 0 && info.disk_type == QLVHD_DISK_DIFFERENCING;
}

// On failure, *why may say which request for a parent URL failed.
QlStatus OpenParent(QlVhdImage **parent, std::string *why) {
    if (ParentIsUrl()) return qlhttp::OpenImage(g_config.parent, g_config.requests, parent, why);
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, 1, 0};
    const QlStatus status = QlVhdOpen(g_config.parent.c_str(), &options, parent);
    if (status.code != 0) {
        QlVhdClose(*parent);
        *parent = nullptr;
    }
    return status;
}

int OpenImage(Connection *c, bool writable) {
    QlVhdImage *parent = nullptr;
    if (!g_config.parent.empty()) {
        std::string why;
        if (const QlStatus status = OpenParent(&parent, &why); status.code != 0) {
            const std::string shown = ParentIsUrl() ? qlhttp::Shown(g_config.parent) : g_config.parent;
            nbdkit_error("qlvhd filter: cannot open the parent %s: %s%s", shown.c_str(),
                         why.empty() ? "" : (why + ": ").c_str(), Describe(status).c_str());
            return -1;
        }
    }
    const QlVhdIo io{sizeof(QlVhdIo), 0, c, IoRead, IoWrite, IoGetSize, IoFlush, nullptr, nullptr};
    const QlVhdIoParent from{sizeof(QlVhdIoParent), 0, parent, nullptr, nullptr};
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, static_cast<uint8_t>(writable ? 0 : 1), 0};
    // Concurrent opens read allocated blocks straight into the request's buffer, where the
    // serial path stages a buffer that is not sector-aligned (as nbdkit's are) through a copy.
    // Requests still come one at a time.
    const QlVhdOpenExtras extras{sizeof(QlVhdOpenExtras), QLVHD_OPEN_CONCURRENT, 0};
    const QlStatus status = QlVhdOpenIo(&io, nullptr, &options, &extras, &from, &c->image);
    if (status.code == 0) return 0;
    QlVhdClose(c->image);
    c->image = nullptr;
    if (g_config.parent.empty() && IsDifferencing(c)) {
        nbdkit_error("qlvhd filter: the image is a differencing image: give its parent with parent=FILE");
    } else {
        nbdkit_error("qlvhd filter: the export is not a VHD image it can serve, or it is damaged, or parent= is "
                     "not its parent: %s",
                     Describe(status).c_str());
    }
    return -1;
}

// Swaps the read-only open for a writable one before the first change.
int OpenForWriting(Connection *c, int *err) {
    if (c->opened_writable) return 0;
    QlVhdClose(c->image);
    c->image = nullptr;
    if (OpenImage(c, true) == 0) {
        c->opened_writable = true;
        return 0;
    }
    *err = EROFS;
    if (OpenImage(c, false) != 0) *err = EIO;  // requests then fail on the missing image
    return -1;
}

int filter_prepare(nbdkit_next *next, void *handle, int readonly) {
    auto *c = static_cast<Connection *>(handle);
    c->next = next;
    c->writable = readonly == 0 && next->can_write(next) == 1;
    c->plugin_flushes = next->can_flush(next) == 1;
    if (OpenImage(c, false) != 0) return -1;
    QlVhdGeometry geometry{};
    if (const QlStatus status = QlVhdGetSize(c->image, &geometry); status.code != 0) {
        nbdkit_error("qlvhd filter: cannot read the disk size: %s", Describe(status).c_str());
        return -1;
    }
    c->size = geometry.total_sectors * kSector;
    return 0;
}

// Close reports nothing, so a failing write-back is logged by a flush first.
int filter_finalize(nbdkit_next *, void *handle) {
    auto *c = static_cast<Connection *>(handle);
    int error = 0;
    return c->opened_writable && c->image != nullptr ? Flush(c, &error) : 0;
}

int64_t filter_get_size(nbdkit_next *, void *handle) { return static_cast<int64_t>(static_cast<Connection *>(handle)->size); }

int filter_block_size(nbdkit_next *, void *, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum) {
    *minimum = 1;
    *preferred = 4096;
    *maximum = kLargestRequest;
    return 0;
}

int filter_can_write(nbdkit_next *, void *handle) { return static_cast<Connection *>(handle)->writable ? 1 : 0; }
int filter_can_flush(nbdkit_next *, void *handle) { return static_cast<Connection *>(handle)->plugin_flushes ? 1 : 0; }
int filter_can_trim(nbdkit_next *, void *handle) { return static_cast<Connection *>(handle)->writable ? 1 : 0; }
int filter_can_zero(nbdkit_next *, void *) { return NBDKIT_ZERO_NATIVE; }
int filter_can_fast_zero(nbdkit_next *, void *) { return 0; }
int filter_can_fua(nbdkit_next *, void *handle) {
    return static_cast<Connection *>(handle)->plugin_flushes ? NBDKIT_FUA_NATIVE : NBDKIT_FUA_NONE;
}
int filter_can_extents(nbdkit_next *, void *) { return 1; }
int filter_can_multi_conn(nbdkit_next *, void *) { return 0; }
int filter_can_cache(nbdkit_next *, void *) { return NBDKIT_CACHE_NONE; }

int filter_pread(nbdkit_next *, void *handle, void *buf, uint32_t count, uint64_t offset, uint32_t, int *err) {
    return ReadBytes(static_cast<Connection *>(handle), static_cast<uint8_t *>(buf), offset, count, err);
}

int filter_pwrite(nbdkit_next *, void *handle, const void *buf, uint32_t count, uint64_t offset, uint32_t flags,
                  int *err) {
    auto *c = static_cast<Connection *>(handle);
    if (OpenForWriting(c, err) != 0) return -1;
    if (WriteBytes(c, static_cast<const uint8_t *>(buf), offset, count, err) == -1) return -1;
    return FlushIfAsked(c, flags, err);
}

// Before the first change there is nothing of this connection's to make durable.
int filter_flush(nbdkit_next *, void *handle, uint32_t, int *err) {
    auto *c = static_cast<Connection *>(handle);
    return c->opened_writable ? Flush(c, err) : 0;
}

// Whole sectors go to the library's discard; the sectors covered in part get
// zeros written (a zero) or keep their bytes (a trim, which may leave anything).
int DiscardRange(Connection *c, uint64_t offset, uint32_t count, uint32_t discard_flags, uint32_t flags, int *err) {
    const uint64_t end = offset + count;
    const auto [first, last] = qlnbd::WholeSectors(offset, count);
    const bool zero = (discard_flags & QLVHD_DISCARD_ZERO) != 0;
    if (OpenForWriting(c, err) != 0) return -1;
    if (first < last) {
        const QlStatus status = QlVhdDiscard(c->image, first, last - first, discard_flags);
        if (status.code != 0) return Fail(zero ? "zero" : "trim", status, err);
    }
    if (zero) {
        if (WriteBytes(c, nullptr, offset, static_cast<uint32_t>(first - offset), err) == -1) return -1;
        if (WriteBytes(c, nullptr, last, static_cast<uint32_t>(end - last), err) == -1) return -1;
    }
    return FlushIfAsked(c, flags, err);
}

int filter_zero(nbdkit_next *, void *handle, uint32_t count, uint64_t offset, uint32_t flags, int *err) {
    const uint32_t free = (flags & NBDKIT_FLAG_MAY_TRIM) != 0 ? QLVHD_DISCARD_FREE : 0u;
    return DiscardRange(static_cast<Connection *>(handle), offset, count, QLVHD_DISCARD_ZERO | free, flags, err);
}

int filter_trim(nbdkit_next *, void *handle, uint32_t count, uint64_t offset, uint32_t flags, int *err) {
    return DiscardRange(static_cast<Connection *>(handle), offset, count, QLVHD_DISCARD_FREE, flags, err);
}

// Blocks that no image of the chain holds are holes reading as zeros.
int filter_extents(nbdkit_next *, void *handle, uint32_t count, uint64_t offset, uint32_t flags,
                   nbdkit_extents *extents, int *err) {
    auto *c = static_cast<Connection *>(handle);
    const auto add = [extents](uint64_t at, uint64_t run, bool allocated) {
        return nbdkit_add_extent(extents, at, run, allocated ? 0 : NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO) == 0;
    };
    qlnbd::Failure failure;
    const uint64_t end = std::min(offset + count, c->size);
    if (qlnbd::MapRuns(c->image, offset, end, (flags & NBDKIT_FLAG_REQ_ONE) != 0, add, &failure)) return 0;
    if (failure.what != nullptr) return Fail(failure.what, failure.status, err);
    *err = errno;
    return -1;
}

nbdkit_filter g_filter = {
    .name = "qlvhd",
    .longname = "qlvhd VHD image filter",
    .description = "Exports the virtual disk of the VHD image that the plugin serves.",
    .load = filter_load,
    .unload = filter_unload,
    .config = filter_config,
    .config_complete = filter_config_complete,
    .config_help = "parent=<FILE>|<URL>  The parent of a differencing image: a local file, or http(s)://\n"
                   "                     (over the curl plugin, with its user=, password=, header=, ...).",
    .thread_model = filter_thread_model,
    .open = filter_open,
    .close = filter_close,
    .prepare = filter_prepare,
    .finalize = filter_finalize,
    .get_size = filter_get_size,
    .block_size = filter_block_size,
    .can_write = filter_can_write,
    .can_flush = filter_can_flush,
    .can_trim = filter_can_trim,
    .can_zero = filter_can_zero,
    .can_fast_zero = filter_can_fast_zero,
    .can_extents = filter_can_extents,
    .can_fua = filter_can_fua,
    .can_multi_conn = filter_can_multi_conn,
    .can_cache = filter_can_cache,
    .pread = filter_pread,
    .pwrite = filter_pwrite,
    .flush = filter_flush,
    .trim = filter_trim,
    .zero = filter_zero,
    .extents = filter_extents,
};

}  // namespace

NBDKIT_REGISTER_FILTER(g_filter)

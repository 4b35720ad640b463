// Metadata write-back, flush, close and the size query.
#include <algorithm>
#include <cstring>

#include "qlvhd/qlvhd_image.h"
#include "qlvhd/qlvhd_ops.h"

namespace {

constexpr const char *kQlModule = "qlvhd.cpp";

QlStatus WriteFixedFooter(QlVhdImage *image) {
    uint64_t file_size = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &file_size));
    QL_TRY(QlVhdFileSeek(&image->file, file_size - vhd_footer::kSize));
    return QlVhdFileWrite(&image->file, image->footer, vhd_footer::kSize);
}

// A device flush, unless the owner of the image chose not to wait for the
// device (QLVHD_FLUSH_NONE): then the writes keep their order in the file
// and the system writes them back in its own time.
QlStatus FlushDevice(QlVhdImage *image) {
    return image->device_flush ? QlVhdFileFlush(&image->file) : QL_SUCCESS();
}

// Bytes [from, to) of the metadata region that differ from the file, besides
// the footer copy's Time Stamp, which every write-back renews.
struct Region {
    uint64_t from = 0;
    uint64_t to = 0;
};

Region ChangedRegion(const QlVhdImage *image) { return image->changed ? Region{0, image->meta_size} : Region{}; }

QlStatus WriteMetaBytes(QlVhdImage *image, uint64_t from, uint64_t to) {
    QL_TRY(QlVhdFileSeek(&image->file, from));
    return QlVhdFileWrite(&image->file, image->meta.data() + from, static_cast<uint32_t>(to - from));
}

// Stamps the footer and writes it back with the changed region (whole
// alignment units) and the trailing footer.
QlStatus WriteMetadataRegion(QlVhdImage *image, Region region) {
    if (image == nullptr || !image->meta) return QL_NO_MEMORY();
    // Always later than the stamp it replaces, also within the same second:
    // children made over the old state must not take the new one for it.
    const uint32_t previous = load_be32(image->footer + vhd_footer::kTimeStamp);
    VhdFooterStamp(image->footer,
                   image->time_stamp != 0 ? image->time_stamp : std::max(VhdTimeStampNow(), previous + 1));
    if (QlVhdIsFixed(image)) return WriteFixedFooter(image);
    const uint64_t align = image->sector_align;
    const uint64_t start = region.from / align * align;
    const uint64_t end = std::min<uint64_t>(QlRoundUp(region.to, align), image->meta_size);
    // The footer copy's unit always goes; a region that reaches it goes in the same write.
    QL_TRY(WriteMetaBytes(image, 0, start <= align ? std::max(end, align) : align));
    if (start > align && end > start) QL_TRY(WriteMetaBytes(image, start, end));
    VhdCacheExposeAll(&image->cache);
    return VhdCacheWriteTrailingFooter(&image->cache);
}

// Block data reaches the device before any BAT entry or sector bit that
// exposes it (one device flush serves both), and the metadata reaches it
// before the call returns. `released`: the metadata changed only there, by
// giving space up, and no block data was written since the last commit.
QlStatus Commit(QlVhdImage *image, bool write_metadata, const Region *released = nullptr) {
    const bool sparse = !QlVhdIsFixed(image);
    if (sparse) QL_TRY(VhdCacheWriteBack(&image->cache));
    const bool bits = sparse && VhdCacheBitsPending(&image->cache);
    if (!write_metadata) {
        QL_TRY(FlushDevice(image));
        if (!bits) return QL_SUCCESS();
        QL_TRY(VhdCacheWriteBits(&image->cache));
        return FlushDevice(image);
    }
    // Block data written since the last write-back reaches the device before the BAT that points to it.
    if ((released == nullptr && image->changed) || bits) QL_TRY(FlushDevice(image));
    if (bits) QL_TRY(VhdCacheWriteBits(&image->cache));
    QL_TRY(WriteMetadataRegion(image, released != nullptr ? *released : ChangedRegion(image)));
    QL_TRY(FlushDevice(image));
    image->changed = false;
    return QL_SUCCESS();
}

}  // namespace

QlStatus QlVhdCommitAll(QlVhdImage *image) {
    if (!QlVhdIsFixed(image)) image->changed = true;  // the metadata may have changed alone
    return Commit(image, !QlVhdIsFixed(image));
}

QlStatus QlVhdCommitReleased(QlVhdImage *image, uint64_t first_entry, uint64_t end_entry) {
    // A write since the last commit still needs its barrier and the whole region.
    if (image->changed) return QlVhdCommitAll(image);
    image->changed = true;  // should this commit fail, later ones write the whole region
    const uint64_t table = static_cast<uint64_t>(image->bat - image->meta.data());
    const Region entries = first_entry < end_entry ? Region{table + first_entry * 4, table + end_entry * 4} : Region{};
    return Commit(image, true, &entries);
}

QlStatus QlVhdWriteMetadata(QlVhdImage *image) {
    return WriteMetadataRegion(image, image != nullptr ? ChangedRegion(image) : Region{});
}

extern "C" QLVHD_API QlStatus QlVhdFlush(QlVhdImage *image) {
    const QlExportedCall exported_call;
    if (image == nullptr) return QL_INVALID_ARG();
    const auto lock = QlVhdLockExclusive(image);  // writes that returned before it are in the file
    if (image->read_only) return QL_SUCCESS();
    if (!image->open_complete) return QL_INVALID_ARG();
    return Commit(image, image->changed && !QlVhdIsFixed(image));
}

extern "C" QLVHD_API QlStatus QlVhdSetFlushMode(QlVhdImage *image, uint32_t mode) {
    const QlExportedCall exported_call;
    if (image == nullptr || (mode & ~(QLVHD_FLUSH_NONE | QLVHD_FLUSH_EARLY)) != 0) return QL_INVALID_ARG();
    image->device_flush = (mode & QLVHD_FLUSH_NONE) == 0;
    image->cache.early_write_back = (mode & QLVHD_FLUSH_EARLY) != 0;
    image->cache.device_flush = image->device_flush;  // the cache's own barriers follow the mode
    return QL_SUCCESS();
}

extern "C" QLVHD_API void QlVhdClose(QlVhdImage *image) {
    if (image == nullptr) return;
    QlVhdClose(image->parent);
    image->parent = nullptr;
    // Only an image whose open finished is written back; close reports nothing.
    if (!image->read_only && image->open_complete) (void)Commit(image, true);
    QlVhdFileClose(&image->file);
    VhdCacheRelease(&image->cache);
    delete image;
}

extern "C" QLVHD_API QlStatus QlVhdGetSize(QlVhdImage *image, QlVhdGeometry *geometry) {
    const QlExportedCall exported_call;
    if (image == nullptr || !image->open_complete) return QL_STATUS(kQlNotSupported);
    if (geometry == nullptr) return QL_INVALID_ARG();
    geometry->bytes_per_sector = 512;
    geometry->heads = 255;
    geometry->sectors_per_track = 63;
    geometry->total_sectors = load_be64(image->footer + vhd_footer::kCurrentSize) >> 9;
    return QL_SUCCESS();
}

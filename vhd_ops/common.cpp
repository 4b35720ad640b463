// The helpers that every whole-image operation shares.
#include <algorithm>
#include <cstring>
#include <new>

#include "vhd_ops/vhd_ops.h"

namespace {

QlStatus OpenThroughEngine(const char *path, uint32_t cache_units, bool read_only, VhdOpsImage *image,
                           bool unlocked = false) {
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), cache_units, static_cast<uint8_t>(read_only ? 1 : 0), 0};
    const QlVhdOpenExtras extras{sizeof(QlVhdOpenExtras), unlocked ? QLVHD_OPEN_NO_LOCK : 0u, 0};
    QlVhdImage *opened = nullptr;
    const QlStatus status = QlVhdOpenWith(path, &options, &extras, &opened);
    image->reset(opened);
    if (QlFailed(status)) {
        image->reset();
        return status;
    }
    return opened != nullptr ? QL_SUCCESS() : QL_NO_MEMORY();
}

}  // namespace

QlStatus VhdOpsOpenExclusive(const char *path, uint32_t cache_units, VhdOpsImage *image) {
    return OpenThroughEngine(path, cache_units, false, image);
}

QlStatus VhdOpsOpenShared(const char *path, uint32_t cache_units, VhdOpsImage *image, bool unlocked) {
    return OpenThroughEngine(path, cache_units, true, image, unlocked);
}

QlStatus VhdOpsMakeDurable(QlVhdImage *image) {
    if (image == nullptr || image->read_only) return QL_INVALID_ARG();
    // Flush writes the metadata back only when blocks changed; an operation
    // may have changed the metadata alone, so it is marked changed first.
    if (!QlVhdIsFixed(image)) image->changed = true;
    return QlVhdFlush(image);
}

// A nonzero return from the callback becomes kQlCancelled, which the caller has to pass on to stop
// its work. Without a callback nothing can cancel.
QlStatus VhdOpsProgress::Report(uint64_t done) const {
    if (callback_ != nullptr && callback_(context_, done, total_) != 0) return QL_STATUS(kQlCancelled);
    return QL_SUCCESS();
}

QlStatus VhdOpsFile::OpenRead(const char *path, bool unlocked) {
    if (path == nullptr) return QL_INVALID_ARG();
    return QlVhdFileOpenLocal(&file_, path, true, unlocked, false);
}

QlStatus VhdOpsFile::OpenExclusive(const char *path) {
    if (path == nullptr) return QL_INVALID_ARG();
    return QlVhdFileOpenLocal(&file_, path, false, false, false);
}

QlStatus VhdOpsFile::Size(uint64_t *size) { return QlVhdFileGetSize(&file_, size); }

QlStatus VhdOpsFile::ReadAt(uint64_t offset, std::span<uint8_t> buffer) { return QlVhdFileReadWhole(&file_, offset, buffer); }

QlStatus VhdOpsFile::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
    return QlVhdFileWriteWhole(&file_, offset, data);
}

QlStatus VhdOpsFile::Truncate(uint64_t length) { return QlVhdFileSetEnd(&file_, length); }

QlStatus VhdOpsFile::Flush() { return QlVhdFileFlush(&file_); }

QlStatus VhdOpsFile::Id(QlOsFileId *id) { return QlVhdFileGetId(&file_, id); }

extern "C" QLVHD_API QlStatus QlVhdGetImageInfo(QlVhdImage *image, QlVhdImageInfo *info) {
    const QlExportedCall exported_call;
    if (image == nullptr || !image->open_complete || info == nullptr) return QL_INVALID_ARG();
    QlVhdImageInfo answer{};
    answer.size = sizeof answer;
    answer.disk_type = image->disk_type;
    answer.current_size = load_be64(image->footer + vhd_footer::kCurrentSize);
    answer.block_size = QlVhdIsFixed(image) ? 0 : image->block_size;
    answer.max_table_entries = QlVhdIsFixed(image) ? 0 : image->max_table_entries;
    answer.read_only = image->read_only ? 1 : 0;
    for (const QlVhdImage *layer = image; layer != nullptr; layer = layer->parent) ++answer.chain_length;
    *info = answer;
    return QL_SUCCESS();
}

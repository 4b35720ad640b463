// Queries of an open image for hosts (what it is, its parent and its path),
// and the reset of the thread's pending system error.
#include <cstring>

#include "qlvhd/qlvhd_image.h"
#include "vhd_ops/vhd_ops.h"

extern "C" QLVHD_API QlStatus QlVhdGetImageInfo(QlVhdImage *image, QlVhdImageInfo *info) {
    if (image == nullptr || info == nullptr || info->size < sizeof(QlVhdImageInfo)) return QL_INVALID_ARG();
    if (image->footer == nullptr) return QL_INVALID_ARG();  // an open that failed before reading a footer
    const uint32_t size = info->size;
    std::memset(info, 0, sizeof(QlVhdImageInfo));
    info->size = size;
    info->disk_type = image->disk_type;
    info->current_size = image->current_size;
    info->block_size = QlVhdIsFixed(image) ? 0 : image->block_size;
    info->read_only = image->read_only ? 1 : 0;
    std::memcpy(info->unique_id, image->footer + vhd_footer::kUniqueId, sizeof(info->unique_id));
    return QL_SUCCESS();
}

extern "C" QLVHD_API QlVhdImage *QlVhdGetParent(QlVhdImage *image) {
    return image == nullptr ? nullptr : image->parent;
}

extern "C" QLVHD_API const char *QlVhdGetPath(QlVhdImage *image) {
    return image == nullptr ? nullptr : image->path.get();
}

extern "C" QLVHD_API void QlVhdClearLastError(void) { QlOsSetLastError(0); }

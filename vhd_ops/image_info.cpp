// Queries of an opened image for hosts (its identity, its parent and its
// path), and the reset of the thread's pending system error.
#include <cstring>

#include "vhd_ops/vhd_ops.h"

extern "C" QLVHD_API QlStatus QlVhdGetUniqueId(QlVhdImage *image, uint8_t unique_id[16]) {
    const QlExportedCall exported_call;
    if (image == nullptr || !image->open_complete || unique_id == nullptr) return QL_INVALID_ARG();
    std::memcpy(unique_id, image->footer + vhd_footer::kUniqueId, 16);
    return QL_SUCCESS();
}

extern "C" QLVHD_API QlVhdImage *QlVhdGetParent(QlVhdImage *image) {
    return image == nullptr ? nullptr : image->parent;
}

extern "C" QLVHD_API const char *QlVhdGetPath(QlVhdImage *image) {
    return image == nullptr ? nullptr : image->path.get();
}

extern "C" QLVHD_API void QlVhdClearLastError(void) { QlOsSetLastError(0); }

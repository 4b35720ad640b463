// QlVhdProbeWriteAccess: whether a host may offer writes to an image file,
// asked of the system without touching the image.
#include "vhd_ops/vhd_ops.h"

extern "C" QLVHD_API QlStatus QlVhdProbeWriteAccess(const char *path) {
    const QlExportedCall exported_call;
    if (path == nullptr) return QL_INVALID_ARG();
    return QlOsProbeWriteAccess(path);
}

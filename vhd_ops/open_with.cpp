// QlVhdOpenWith: an open with the switches of the extension interface.
#include "qlvhd/qlvhd_image.h"
#include "vhd_ops/vhd_ops.h"

extern "C" QLVHD_API QlStatus QlVhdOpenWith(const char *path, const QlVhdOpenOptions *options,
                                            const QlVhdOpenExtras *extras, QlVhdImage **image) {
    QlVhdOpenSwitches switches;
    if (extras != nullptr) {
        if ((extras->flags & ~QLVHD_OPEN_NO_LOCK) != 0) {
            if (image != nullptr) *image = nullptr;
            return QL_INVALID_ARG();
        }
        switches.cache_bytes = extras->cache_bytes;
        switches.no_lock = (extras->flags & QLVHD_OPEN_NO_LOCK) != 0;
    }
    return QlVhdOpenChain(path, options, switches, image);
}

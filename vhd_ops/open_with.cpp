// QlVhdOpenWith: an open with the switches of the extension interface.
#include <new>

#include "qlvhd/qlvhd_image.h"
#include "vhd_ops/vhd_ops.h"

extern "C" QLVHD_API QlStatus QlVhdOpenWith(const char *path, const QlVhdOpenOptions *options,
                                            const QlVhdOpenExtras *extras, QlVhdImage **image) {
    const QlExportedCall exported_call;
    QlVhdOpenSwitches switches;
    bool concurrent = false;
    if (extras != nullptr) {
        if ((extras->flags & ~(QLVHD_OPEN_NO_LOCK | QLVHD_OPEN_CONCURRENT)) != 0) {
            if (image != nullptr) *image = nullptr;
            return QL_INVALID_ARG();
        }
        switches.cache_bytes = extras->cache_bytes;
        switches.no_lock = (extras->flags & QLVHD_OPEN_NO_LOCK) != 0;
        concurrent = (extras->flags & QLVHD_OPEN_CONCURRENT) != 0;
    }
    QL_TRY(QlVhdOpenChain(path, options, switches, image));
    // Requests reach the parents only through the top image, whose locks cover the chain.
    if (concurrent) {
        (*image)->concurrency.reset(new (std::nothrow) QlVhdConcurrency);
        if (!(*image)->concurrency) return QL_NO_MEMORY();
    }
    return QL_SUCCESS();
}

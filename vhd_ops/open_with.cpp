// QlVhdOpenWith: an open with the switches of the extension interface.
#include <new>

#include "qlvhd/qlvhd_image.h"
#include "vhd_ops/vhd_ops.h"

namespace {

// The switches that the extras ask for; false for unknown flags.
bool SwitchesOf(const QlVhdOpenExtras *extras, QlVhdOpenSwitches *switches, bool *concurrent) {
    if (extras == nullptr) return true;
    if ((extras->flags & ~(QLVHD_OPEN_NO_LOCK | QLVHD_OPEN_CONCURRENT)) != 0) return false;
    switches->cache_bytes = extras->cache_bytes;
    switches->no_lock = (extras->flags & QLVHD_OPEN_NO_LOCK) != 0;
    *concurrent = (extras->flags & QLVHD_OPEN_CONCURRENT) != 0;
    return true;
}

// Requests reach the parents only through the top image, whose locks cover the chain.
QlStatus MakeConcurrent(QlVhdImage *image) {
    image->concurrency.reset(new (std::nothrow) QlVhdConcurrency);
    if (!image->concurrency) return QL_NO_MEMORY();
    if (image->disk_type != kVhdDiskDynamic) return QL_SUCCESS();  // only a dynamic image writes shared into blocks
    auto &full = image->concurrency->full_blocks;
    full.reset(new (std::nothrow) std::atomic<uint32_t>[image->max_table_entries]);
    if (!full) return QL_NO_MEMORY();
    for (uint32_t block = 0; block < image->max_table_entries; ++block) full[block].store(kVhdBatUnused);
    return QL_SUCCESS();
}

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdOpenWith(const char *path, const QlVhdOpenOptions *options,
                                            const QlVhdOpenExtras *extras, QlVhdImage **image) {
    const QlExportedCall exported_call;
    QlVhdOpenSwitches switches;
    bool concurrent = false;
    if (!SwitchesOf(extras, &switches, &concurrent)) {
        if (image != nullptr) *image = nullptr;
        return QL_INVALID_ARG();
    }
    QL_TRY(QlVhdOpenChain(path, options, switches, image));
    return concurrent ? MakeConcurrent(*image) : QL_SUCCESS();
}

extern "C" QLVHD_API QlStatus QlVhdOpenIo(const QlVhdIo *io, const char *name, const QlVhdOpenOptions *options,
                                          const QlVhdOpenExtras *extras, const QlVhdIoParent *parent,
                                          QlVhdImage **image) {
    const QlExportedCall exported_call;
    QlVhdOpenSwitches switches;
    bool concurrent = false;
    if (!SwitchesOf(extras, &switches, &concurrent)) {
        if (image != nullptr) *image = nullptr;
        // Taken over whatever the open returns.
        QlVhdIoRelease(io);
        if (parent != nullptr) QlVhdClose(parent->image);
        return QL_INVALID_ARG();
    }
    QL_TRY(QlVhdOpenChainIo(io, name, options, switches, parent, image));
    return concurrent ? MakeConcurrent(*image) : QL_SUCCESS();
}

// commit: every sector that a differencing image (the top) holds, or that
// the chain shows from the top down to an ancestor (the base), goes into the
// base, as a merge of several levels does.
//
// The layers L0 (the top) .. Lk-1 lie over the base Lk (k = 1: a child into
// its parent). Order of writes, each step durable before the next one
// starts. The top's chain reads the same after every one of them, and
// running the commit again from any of them finishes it:
// 1. Link by link from the base up (Lk-1 over Lk first, L0 over L1 last),
//    the child's header records its parent's coming Time Stamp T in its
//    reserved field beside Parent Time Stamp (one write of the header's
//    first sector, which also holds the checksum), then the parent's
//    footers get T. Open accepts a parent whose Time Stamp is either the
//    recorded Parent Time Stamp or T. From here on the other children of
//    the base and of every layer below the top refuse to open (their parent
//    changed, or is about to): what those layers read is about to change.
// 2. The present sectors of each layer are written into the base through
//    the engine (block data before the BAT that points to it), the layer
//    next to the base first and the top last, so that the newest layer's
//    sector wins, with the base's T as the Time Stamp of every write-back.
//    Every sector the base gets is still held by a layer above it, so the
//    top reads as before whatever part has landed.
// 3. Link by link from the top down, the child's header takes T as Parent
//    Time Stamp and clears the reserved field: an ordinary link again.
// 4. The layers are emptied from the base's child up: a layer's BAT is
//    cleared (each BAT sector on its own: the base holds every sector that
//    shows) only once every layer below it is empty, so an older sector never
//    shows where a newer one did; then its file is cut behind its metadata
//    (the footer first, durable, then the cut). With remove, the layers
//    below the top are emptied so, then the files are deleted from the top
//    down: a cut between two deletions leaves the rest an empty chain over
//    the base, which a commit of its top with remove deletes.
// A link is pending while its parent carries the T that its child records.
// Stamping from the base up and linking anew from the top down keep the
// pending links a run that ends at the base, so the top's link is pending
// exactly while every link is, from the end of step 1 to the start of step
// 3: that is the commit that repair finds from the top and finishes. A run
// that finds a link pending stamps that parent no more; one that finds
// nothing to copy still empties the layers (an emptying cut before its file
// was). The top's own Time Stamp never changes: its content does not, so its
// own children stay linked. After the run the base and every layer between
// read what the top read.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vhd_ops/lifecycle.h"

namespace vhd_ops {
namespace {

QlStatus SetHeaderStamps(QlVhdImage *child, uint32_t parent_stamp, uint32_t pending) {
    store_be32(child->header + vhd_header::kParentTimeStamp, parent_stamp);
    store_be32(child->header + vhd_header::kPendingParentTimeStamp, pending);
    QL_TRY(WriteHeaderFirstSector(child));
    return Sync(child);
}

// Step 1, one link: the coming Time Stamp in the child, then in the parent.
QlStatus StampParent(QlVhdImage *child, QlVhdImage *parent, uint32_t *stamp) {
    const uint32_t old_stamp = load_be32(parent->footer + vhd_footer::kTimeStamp);
    *stamp = VhdTimeStampNow();
    if (*stamp == old_stamp || *stamp == 0) *stamp = old_stamp + 1 != 0 ? old_stamp + 1 : 1;
    QL_TRY(SetHeaderStamps(child, load_be32(child->header + vhd_header::kParentTimeStamp), *stamp));
    parent->time_stamp = *stamp;
    QL_TRY(QlVhdWriteMetadata(parent));
    return QlVhdFileFlush(&parent->file);
}

// Step 2, one layer: its present sectors into the base, each block's bytes
// started towards the device as it lands, then the base's write-back.
QlStatus CopySectors(QlVhdImage *child, QlVhdImage *parent, const std::vector<Unit> &units, Progress &progress) {
    QlPageBuffer unit(UnitSize(child));
    if (!unit) return QL_NO_MEMORY();
    for (const Unit &u : units) {
        QL_TRY(ReadAt(child, u.offset, {unit.data(), UnitSize(child)}));
        // The child's copy is read once and cut at the end: its cached pages go
        // now, block by block, instead of all at once in that cut.
        (void)QlVhdFileDropCachedPages(&child->file, u.offset, UnitSize(child));
        const uint64_t base = uint64_t{u.block} * child->block_size;
        const uint64_t visible = child->current_size > base ? (child->current_size - base) / kVhdSector : 0;
        const auto sectors = static_cast<uint32_t>(std::min<uint64_t>(child->block_sectors, visible));
        for (uint32_t s = 0; s < sectors;) {
            const uint32_t run = VhdBitmapRunLength(unit.data(), s, sectors - s);
            if (VhdBitmapTest(unit.data(), s)) {
                const uint8_t *data = unit.data() + child->bitmap_size + size_t{s} * kVhdSector;
                QL_TRY(QlVhdWrite(parent, data, base + uint64_t{s} * kVhdSector, run * kVhdSector));
            }
            s += run;
        }
        // The device writes what reached the base's file while the next blocks
        // are copied, so the flush below has little left to wait for; only a
        // start, no barrier (a failure leaves it to that flush, which reports).
        (void)QlVhdFileStartWriteBack(&parent->file, 0, 0);
        QL_TRY(progress.Advance(child->block_size));
    }
    return QlVhdFlush(parent);
}

// Step 4, one layer: no block left, the file cut behind the metadata and the locator data.
QlStatus EmptyChild(QlVhdImage *child) {
    uint64_t file_size = 0;
    QL_TRY(QlVhdFileGetSize(&child->file, &file_size));
    if (!AllocatedUnits(child).empty()) {
        std::memset(child->bat, 0xFF, size_t{child->max_table_entries} * 4);
        QL_TRY(WriteBat(child));
        QL_TRY(Sync(child));
    }
    uint64_t end = child->meta_size;
    for (const Extent &area : LocatorAreas(child, file_size)) end = std::max(end, QlRoundUp(area.end(), kVhdSector));
    if (end + vhd_footer::kSize == file_size) return QL_SUCCESS();
    return EndDataAt(child, end);
}

// The images of one commit, each opened for writing on its own: the top,
// the layers below it, the base last (with its own parents, read-only).
struct Layers {
    std::vector<OpImage> images;
    std::vector<std::string> paths;
    std::vector<uint8_t> pending;  // pending[i]: images[i + 1] carries the coming Time Stamp of images[i]'s link
    [[nodiscard]] size_t layers() const { return images.size() - 1; }
    [[nodiscard]] QlVhdImage *base() const { return images.back().get(); }
};

// How far below the top the base lies in its chain (1: the parent), by file
// identity; no base path: the parent. -87 when it is no ancestor, or a layer
// is larger than the one below it (which has no room for its last sectors).
QlStatus FindBase(QlVhdImage *top, const char *base_path, size_t *depth) {
    QlOsFileId base_id;
    if (base_path != nullptr) QL_TRY(QlOsGetPathId(base_path, &base_id));
    size_t n = 1;
    for (QlVhdImage *child = top; child->parent != nullptr; child = child->parent, ++n) {
        if (child->current_size > child->parent->current_size) return QL_INVALID_ARG();
        if (base_path == nullptr || child->parent->file_id == base_id) {
            *depth = n;
            return QL_SUCCESS();
        }
    }
    return QL_INVALID_ARG();
}

// Reopens every image below the top for writing, in place of the read-only
// chain that the top's open took, each checked to be the same file and the
// image its child records (by the engine's rule).
QlStatus OpenLayers(const char *top_path, const char *base_path, Layers *layers) {
    OpImage top;
    QL_TRY(OpenForOperation(top_path, &top));
    if (!QlVhdIsDifferencing(top.get()) || top->parent == nullptr) return QL_INVALID_ARG();
    size_t depth = 0;
    QL_TRY(FindBase(top.get(), base_path, &depth));
    std::vector<QlOsFileId> ids;
    layers->paths.emplace_back(top_path);
    for (const QlVhdImage *image = top->parent; ids.size() < depth; image = image->parent) {
        layers->paths.emplace_back(image->path.get());
        ids.push_back(image->file_id);
    }
    QlVhdClose(top->parent);  // read-only: nothing is written back
    top->parent = nullptr;
    layers->images.push_back(std::move(top));
    for (size_t i = 1; i <= depth; ++i) {
        OpImage image;
        QL_TRY(OpenForOperation(layers->paths[i].c_str(), &image));
        const QlVhdParentIdentity identity = QlVhdCompareParent(layers->images.back()->header, image->footer);
        // Changed or replaced since the top's open found it.
        if (!(image->file_id == ids[i - 1]) || !identity.taken()) return QL_CHECK_FAILED();
        layers->pending.push_back(identity.commit_pending ? 1 : 0);
        if (i < depth) {
            QlVhdClose(image->parent);
            image->parent = nullptr;
        }
        layers->images.push_back(std::move(image));
    }
    return QL_SUCCESS();
}

// Step 1: the coming Time Stamps, from the base up; stamps[i] is that of images[i].
QlStatus StampLayers(const Layers &layers, std::vector<uint32_t> *stamps) {
    stamps->assign(layers.images.size(), 0);
    for (size_t i = layers.layers(); i >= 1; --i) {
        QlVhdImage *parent = layers.images[i].get();
        uint32_t stamp = load_be32(parent->footer + vhd_footer::kTimeStamp);
        if (layers.pending[i - 1] != 0) {
            parent->time_stamp = stamp;
        } else {
            QL_TRY(StampParent(layers.images[i - 1].get(), parent, &stamp));
        }
        (*stamps)[i] = stamp;
    }
    return QL_SUCCESS();
}

// Step 4: the layers emptied from the base's child up to `top` (0: the top too).
QlStatus EmptyLayers(const Layers &layers, size_t top) {
    for (size_t i = layers.layers(); i-- > top;) QL_TRY(EmptyChild(layers.images[i].get()));
    return QL_SUCCESS();
}

// Blocks of the layers that the base has not allocated: the units it gains.
uint64_t NewBaseBlocks(const QlVhdImage *base, const std::vector<std::vector<Unit>> &units) {
    std::vector<bool> counted(base->max_table_entries);
    uint64_t count = 0;
    for (const std::vector<Unit> &layer : units) {
        for (const Unit &u : layer) {
            if (u.block >= counted.size() || counted[u.block]) continue;
            counted[u.block] = true;
            if (load_be32(base->bat + size_t{u.block} * 4) == kVhdBatUnused) ++count;
        }
    }
    return count;
}

QlStatus Commit(const char *top_path, const char *base_path, bool remove, QlVhdProgress callback, void *context) {
    Layers layers;
    QL_TRY(OpenLayers(top_path, base_path, &layers));
    const size_t k = layers.layers();
    std::vector<std::vector<Unit>> units(k);
    uint64_t total = 0;
    for (size_t i = 0; i < k; ++i) {
        units[i] = AllocatedUnits(layers.images[i].get());
        total += uint64_t{units[i].size()} * layers.images[i]->block_size;
    }
    Progress progress(callback, context, total);
    QL_TRY(progress.Report(0));
    // Empty layers have nothing to give the base.
    const bool empty = total == 0 && std::none_of(layers.pending.begin(), layers.pending.end(), [](uint8_t p) { return p != 0; });
    if (!empty) {
        std::vector<uint32_t> stamps;
        QL_TRY(StampLayers(layers, &stamps));
        // The base's trailing footer then moves ahead of all of them at once, behind one barrier.
        if (!QlVhdIsFixed(layers.base())) VhdCacheExpectUnits(&layers.base()->cache, NewBaseBlocks(layers.base(), units));
        for (size_t i = k; i-- > 0;) QL_TRY(CopySectors(layers.images[i].get(), layers.base(), units[i], progress));
        layers.images.back().reset();
        for (size_t i = 0; i < k; ++i) QL_TRY(SetHeaderStamps(layers.images[i].get(), stamps[i + 1], 0));
    }
    // Also after an empty run: a layer whose emptying was cut before its file was.
    QL_TRY(EmptyLayers(layers, remove ? 1 : 0));
    if (remove) {
        layers.images.clear();
        for (size_t i = 0; i < k; ++i) QL_TRY(QlOsDeleteFile(layers.paths[i].c_str()));
    }
    return progress.Report(UINT64_MAX);
}

}  // namespace
}  // namespace vhd_ops

extern "C" QLVHD_API QlStatus QlVhdCommitTo(const char *top_path, const char *base_path, uint32_t flags,
                                            QlVhdProgress progress, void *context) {
    const QlExportedCall exported_call;
    using namespace vhd_ops;
    if (top_path == nullptr || (flags & ~QLVHD_COMMIT_REMOVE) != 0) return QL_INVALID_ARG();
    return VhdOpsGuard(
        [&] { return Commit(top_path, base_path, (flags & QLVHD_COMMIT_REMOVE) != 0, progress, context); });
}

extern "C" QLVHD_API QlStatus QlVhdCommit(const char *child_path, uint32_t flags, QlVhdProgress progress,
                                          void *context) {
    const QlExportedCall exported_call;
    return QlVhdCommitTo(child_path, nullptr, flags, progress, context);
}

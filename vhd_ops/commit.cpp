// commit: every sector that a differencing image holds goes into its parent.
//
// Order of writes, each step durable before the next one starts. The chain
// child-over-parent reads the same after every one of them, and running the
// commit again from any of them finishes it:
// 1. The child's header records the parent's coming Time Stamp T in its
//    reserved field beside Parent Time Stamp (one write of the header's
//    first sector, which also holds the checksum). Open accepts a parent
//    whose Time Stamp is either the recorded Parent Time Stamp or T.
// 2. The parent's footers get T. From here on the parent's other children
//    refuse to open (their parent changed, or is about to), and this child
//    opens through T.
// 3. The child's present sectors are written into the parent through the
//    engine (block data before the BAT that points to it), with T as the
//    Time Stamp of every write-back. The child still holds every one of
//    these sectors, so the chain reads as before whatever part has landed.
// 4. The child's header takes T as Parent Time Stamp and clears the
//    reserved field: an ordinary link again.
// 5. The child's BAT is emptied (each BAT sector on its own: the parent
//    holds every sector already), then the file is cut behind its metadata
//    (the footer first, durable, then the cut). With remove, the child file
//    is deleted instead.
// A run that finds T recorded and the parent already stamped with it goes on
// at step 3. The child's own Time Stamp never changes: its content does not,
// so its own children stay linked.
#include <algorithm>
#include <cstring>

#include "vhd_ops/lifecycle.h"

namespace vhd_ops {
namespace {

// Opens the child's parent for writing in place of the read-only one that
// the child's open took, and checks that it is still the same file and the
// image the child records (by the engine's rule); `resumed` tells whether it
// carries the coming Time Stamp of an earlier, interrupted commit.
QlStatus OpenParentForWriting(QlVhdImage *child, OpImage *parent, bool *resumed) {
    const std::string path = child->parent->path.get();
    const QlOsFileId id = child->parent->file_id;
    // Not possible: the parent has no room for the child's last sectors.
    if (child->current_size > child->parent->current_size) return QL_INVALID_ARG();
    QlVhdClose(child->parent);  // read-only: nothing is written back
    child->parent = nullptr;
    QL_TRY(OpenForOperation(path.c_str(), parent));
    const QlVhdParentIdentity identity = QlVhdCompareParent(child->header, (*parent)->footer);
    // Changed or replaced since the child's open found it.
    if (!((*parent)->file_id == id) || !identity.taken()) return QL_CHECK_FAILED();
    *resumed = identity.commit_pending;
    return QL_SUCCESS();
}

QlStatus SetHeaderStamps(QlVhdImage *child, uint32_t parent_stamp, uint32_t pending) {
    store_be32(child->header + vhd_header::kParentTimeStamp, parent_stamp);
    store_be32(child->header + vhd_header::kPendingParentTimeStamp, pending);
    QL_TRY(WriteHeaderFirstSector(child));
    return Sync(child);
}

// Steps 1 and 2: the coming Time Stamp in the child, then in the parent.
QlStatus StampParent(QlVhdImage *child, QlVhdImage *parent, uint32_t *stamp) {
    const uint32_t old_stamp = load_be32(parent->footer + vhd_footer::kTimeStamp);
    *stamp = VhdTimeStampNow();
    if (*stamp == old_stamp || *stamp == 0) *stamp = old_stamp + 1 != 0 ? old_stamp + 1 : 1;
    QL_TRY(SetHeaderStamps(child, load_be32(child->header + vhd_header::kParentTimeStamp), *stamp));
    parent->time_stamp = *stamp;
    QL_TRY(QlVhdWriteMetadata(parent));
    return QlVhdFileFlush(&parent->file);
}

// Step 3: the child's present sectors into the parent, then the parent's write-back.
QlStatus CopySectors(QlVhdImage *child, QlVhdImage *parent, const std::vector<Unit> &units, Progress &progress) {
    QlPageBuffer unit(UnitSize(child));
    if (!unit) return QL_NO_MEMORY();
    for (const Unit &u : units) {
        QL_TRY(ReadAt(child, u.offset, {unit.data(), UnitSize(child)}));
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
        QL_TRY(progress.Advance(child->block_size));
    }
    return QlVhdFlush(parent);
}

// Step 5: no block left, the file cut behind the metadata and the locator data.
QlStatus EmptyChild(QlVhdImage *child) {
    uint64_t file_size = 0;
    QL_TRY(QlVhdFileGetSize(&child->file, &file_size));
    std::memset(child->bat, 0xFF, size_t{child->max_table_entries} * 4);
    QL_TRY(WriteBat(child));
    QL_TRY(Sync(child));
    uint64_t end = child->meta_size;
    for (const Extent &area : LocatorAreas(child, file_size)) end = std::max(end, QlRoundUp(area.end(), kVhdSector));
    if (end + vhd_footer::kSize == file_size) return QL_SUCCESS();
    return EndDataAt(child, end);
}

QlStatus Commit(const char *child_path, bool remove, QlVhdProgress callback, void *context) {
    OpImage child;
    QL_TRY(OpenForOperation(child_path, &child));
    if (!QlVhdIsDifferencing(child.get()) || child->parent == nullptr) return QL_INVALID_ARG();
    OpImage parent;
    bool resumed = false;
    QL_TRY(OpenParentForWriting(child.get(), &parent, &resumed));
    const std::vector<Unit> units = AllocatedUnits(child.get());
    Progress progress(callback, context, uint64_t{units.size()} * child->block_size);
    QL_TRY(progress.Report(0));
    const uint32_t parent_stamp = load_be32(parent->footer + vhd_footer::kTimeStamp);
    // An empty child has nothing to give its parent: only a remove changes anything.
    const bool empty = units.empty() && !resumed;
    if (!empty) {
        uint32_t stamp = parent_stamp;
        if (resumed) {
            parent->time_stamp = stamp;
        } else {
            QL_TRY(StampParent(child.get(), parent.get(), &stamp));
        }
        QL_TRY(CopySectors(child.get(), parent.get(), units, progress));
        parent.reset();
        QL_TRY(SetHeaderStamps(child.get(), stamp, 0));
    }
    if (remove) {
        parent.reset();
        child.reset();
        QL_TRY(QlOsDeleteFile(child_path));
    } else if (!empty) {
        QL_TRY(EmptyChild(child.get()));
    }
    return progress.Report(UINT64_MAX);
}

}  // namespace
}  // namespace vhd_ops

extern "C" QLVHD_API QlStatus QlVhdCommit(const char *child_path, uint32_t flags, QlVhdProgress progress,
                                          void *context) {
    const QlExportedCall exported_call;
    using namespace vhd_ops;
    if (child_path == nullptr || (flags & ~QLVHD_COMMIT_REMOVE) != 0) return QL_INVALID_ARG();
    return VhdOpsGuard([&] { return Commit(child_path, (flags & QLVHD_COMMIT_REMOVE) != 0, progress, context); });
}

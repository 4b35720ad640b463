// resize: a new virtual size for a fixed, dynamic or differencing image.
//
// Order of writes, each step durable before the next one starts, so that an
// interruption leaves an image that opens with its old or its new size and
// the old content:
//
// Fixed (the file is the disk's bytes, then its footer at the end):
// 1. Growing past the end of the file: a copy of the old footer goes to the
//    new end first, so the file still ends in a footer of the old size.
// 2. Growing: the bytes between the old and the new size are zeroed (the old
//    footer among them); nothing reads them yet.
// 3. The new footer replaces the one at the end of the file: from here on the
//    image has its new size. A file longer than the disk then gets the new
//    footer right behind the disk, and only after that is it cut there.
//
// Dynamic and differencing (the footer copy at offset 0 decides the size):
// 1. Growing: data that an earlier life left in the last block beyond the
//    old end is cleared (zeros, or absent sectors), unseen at the old size.
// 2. When the BAT needs more entries than it has room for: the trailing
//    footer goes to the new end of the block data, the blocks in the way are
//    copied there, and only then do BAT entries point at the copies. The
//    room behind the BAT is then filled with unused entries; where locator
//    data lies behind the BAT, a whole new BAT is written past it instead.
//    Max Table Entries (and Table Offset) then change in one write of the
//    header's first sector, which holds them and the checksum.
// 3. The footer copy at offset 0 gets the new size (the image now has it),
//    then the trailing footer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vhd_ops/lifecycle.h"

namespace vhd_ops {
namespace {

constexpr int32_t kQlDataPastEnd = -145;
constexpr int32_t kQlDiskFull = -112;
constexpr uint64_t kZeroPiece = 1 << 20;

QlStatus RefuseAt(uint64_t offset, uint64_t *offending) {
    if (offending != nullptr) *offending = offset;
    return QL_STATUS(kQlDataPastEnd);
}

// The footer in use with a new size, its geometry and a new Time Stamp.
void SetSize(uint8_t *footer, uint64_t size) {
    store_be64(footer + vhd_footer::kCurrentSize, size);
    VHD_CHS_Calculation(reinterpret_cast<VhdFooter *>(footer), size / kVhdSector);
    VhdFooterStamp(footer, VhdTimeStampNow());
}

QlStatus WriteZeros(QlVhdImage *image, uint64_t offset, uint64_t length) {
    QlPageBuffer zeros(std::min(length, kZeroPiece));
    if (!zeros && length != 0) return QL_NO_MEMORY();
    for (uint64_t done = 0; done < length; done += zeros.size()) {
        QL_TRY(WriteAt(image, offset + done, {zeros.data(), std::min<uint64_t>(zeros.size(), length - done)}));
    }
    return QL_SUCCESS();
}

// ---- fixed ------------------------------------------------------------------

QlStatus FirstNonZero(QlVhdImage *image, uint64_t begin, uint64_t end, uint64_t *offending, bool *found) {
    QlPageBuffer piece(kZeroPiece);
    if (!piece) return QL_NO_MEMORY();
    *found = false;
    for (uint64_t at = begin; at < end; at += kZeroPiece) {
        const uint64_t length = std::min(kZeroPiece, end - at);
        QL_TRY(ReadAt(image, at, {piece.data(), length}));
        for (uint64_t s = 0; s < length; s += kVhdSector) {
            const uint8_t *sector = piece.data() + s;
            if (sector[0] != 0 || std::memcmp(sector, sector + 1, kVhdSector - 1) != 0) {
                *offending = at + s;
                *found = true;
                return QL_SUCCESS();
            }
        }
    }
    return QL_SUCCESS();
}

QlStatus ResizeFixed(QlVhdImage *image, uint64_t new_size, bool shrink, uint64_t *offending) {
    const uint64_t old_size = image->current_size;
    QlOsFileEnd end;
    QL_TRY(QlOsGetFileEnd(&image->file, &end));
    uint64_t file_size = end.size;
    // A device grows no larger: its footer stays pinned in the last sector, the disk in front of it.
    if (!end.can_cut && new_size > end.footer_pin) return QL_STATUS(kQlDiskFull);
    if (new_size < old_size) {
        if (!shrink) return QL_INVALID_ARG();
        uint64_t first = 0;
        bool found = false;
        QL_TRY(FirstNonZero(image, new_size, old_size, &first, &found));
        if (found) return RefuseAt(first, offending);
    } else {
        if (new_size + vhd_footer::kSize > file_size) {
            QL_TRY(WriteFooterAt(image, new_size, image->footer));
            QL_TRY(Sync(image));
            file_size = new_size + vhd_footer::kSize;
        }
        QL_TRY(WriteZeros(image, old_size, new_size - old_size));
        QL_TRY(Sync(image));
    }
    SetSize(image->footer, new_size);
    QL_TRY(WriteFooterAt(image, file_size - vhd_footer::kSize, image->footer));
    QL_TRY(Sync(image));
    if (file_size == new_size + vhd_footer::kSize || !end.can_cut) return QL_SUCCESS();
    QL_TRY(WriteFooterAt(image, new_size, image->footer));
    QL_TRY(Sync(image));
    QL_TRY(QlOsSetEndOfFile(&image->file, new_size + vhd_footer::kSize));
    return Sync(image);
}

// ---- dynamic and differencing ---------------------------------------------------

uint64_t UnitOf(const QlVhdImage *image, uint64_t block) {
    const uint32_t entry = load_be32(image->bat + block * 4);
    return entry == kVhdBatUnused ? 0 : uint64_t{entry} * kVhdSector;
}

// First virtual offset at or past `from`, inside the block, that holds data:
// a present sector (differencing) or one that is not zero (dynamic).
QlStatus FirstHeldInBlock(QlVhdImage *image, uint64_t block, uint32_t from_sector, uint64_t *offending, bool *found) {
    QlPageBuffer unit(UnitSize(image));
    if (!unit) return QL_NO_MEMORY();
    QL_TRY(ReadAt(image, UnitOf(image, block), {unit.data(), UnitSize(image)}));
    for (uint32_t s = from_sector; s < image->block_sectors; ++s) {
        const uint8_t *sector = unit.data() + image->bitmap_size + size_t{s} * kVhdSector;
        const bool held = QlVhdIsDifferencing(image)
                              ? VhdBitmapTest(unit.data(), s)
                              : sector[0] != 0 || std::memcmp(sector, sector + 1, kVhdSector - 1) != 0;
        if (held) {
            *offending = block * image->block_size + uint64_t{s} * kVhdSector;
            *found = true;
            return QL_SUCCESS();
        }
    }
    *found = false;
    return QL_SUCCESS();
}

QlStatus CheckShrink(QlVhdImage *image, uint64_t new_size, uint64_t *offending) {
    const uint64_t first_block = new_size / image->block_size;
    if (new_size % image->block_size != 0 && first_block < image->max_table_entries && UnitOf(image, first_block) != 0) {
        uint64_t first = 0;
        bool found = false;
        const auto sector = static_cast<uint32_t>(new_size % image->block_size / kVhdSector);
        QL_TRY(FirstHeldInBlock(image, first_block, sector, &first, &found));
        if (found) return RefuseAt(first, offending);
    }
    const uint64_t whole = QlDivRoundUp(new_size, image->block_size);
    for (uint64_t block = whole; block < image->max_table_entries; ++block) {
        if (UnitOf(image, block) != 0) return RefuseAt(block * image->block_size, offending);
    }
    return QL_SUCCESS();
}

// What an earlier life of the image left in its last block past the old end
// must not show once the disk grows.
QlStatus ClearPastOldEnd(QlVhdImage *image) {
    const uint64_t old_size = image->current_size;
    const uint64_t block = old_size / image->block_size;
    const auto sector = static_cast<uint32_t>(old_size % image->block_size / kVhdSector);
    if (sector == 0 || block >= image->max_table_entries || UnitOf(image, block) == 0) return QL_SUCCESS();
    const uint64_t unit = UnitOf(image, block);
    if (!QlVhdIsDifferencing(image)) {
        QL_TRY(WriteZeros(image, unit + image->bitmap_size + uint64_t{sector} * kVhdSector,
                          uint64_t{image->block_sectors - sector} * kVhdSector));
        return Sync(image);
    }
    QlPageBuffer bitmap(image->bitmap_size);
    if (!bitmap) return QL_NO_MEMORY();
    QL_TRY(ReadAt(image, unit, {bitmap.data(), image->bitmap_size}));
    for (uint32_t s = sector; s < image->block_sectors; ++s) bitmap.data()[s / 8] &= static_cast<uint8_t>(~(0x80u >> (s % 8)));
    QL_TRY(WriteAt(image, unit, {bitmap.data(), image->bitmap_size}));
    return Sync(image);
}

// Where a grown BAT goes, and which part of the file it claims from blocks.
struct BatPlan {
    uint64_t table_offset = 0;
    uint64_t bat_size = 0;
    uint64_t claim_end = 0;  // blocks must start here or later
    bool relocated = false;
};

QlStatus PlanBat(const QlVhdImage *image, uint32_t entries, uint64_t file_size, BatPlan *plan) {
    const uint64_t table_offset = load_be64(image->header + vhd_header::kTableOffset);
    const uint64_t old_end = table_offset + image->bat_size;
    plan->bat_size = VhdBatSize(entries);
    plan->table_offset = table_offset;
    uint64_t past_locators = old_end;
    bool in_the_way = false;
    for (const Extent &area : LocatorAreas(image, file_size)) {
        if (area.end() <= table_offset) continue;
        past_locators = std::max(past_locators, area.end());
        in_the_way = in_the_way || area.Overlaps({old_end, plan->bat_size - image->bat_size});
    }
    if (in_the_way) {
        plan->table_offset = QlRoundUp(past_locators, kVhdSector);
        plan->relocated = true;
    }
    const uint64_t described = plan->table_offset + plan->bat_size + (QlVhdIsDifferencing(image) ? kVhdRelativePathSize : 0);
    plan->claim_end = QlRoundUp(std::max<uint64_t>(described, image->meta_size), kVhdLargestAlignment);
    return plan->claim_end > UINT32_MAX ? QL_INVALID_ARG() : QL_SUCCESS();
}

// Copies the blocks that lie below `claim_end` behind all others; their BAT
// entries point at the copies only once the copies are durable.
QlStatus MoveBlocksAway(QlVhdImage *image, uint64_t claim_end, Progress &progress) {
    std::vector<Unit> in_the_way;
    uint64_t end = claim_end;
    const uint32_t unit_size = UnitSize(image);
    for (const Unit &unit : AllocatedUnits(image)) {
        if (unit.offset < claim_end) in_the_way.push_back(unit);
        end = std::max(end, unit.offset + unit_size);
    }
    uint64_t file_size = 0;
    QL_TRY(QlOsGetFileSize(&image->file, &file_size));
    // The metadata region that open reads must lie inside the file, even without blocks in the way.
    if (in_the_way.empty() && file_size >= claim_end + vhd_footer::kSize) return QL_SUCCESS();
    const uint64_t new_end = end + uint64_t{unit_size} * in_the_way.size();
    if (new_end / kVhdSector >= kVhdBatUnused) return QL_STATUS(kQlDiskFull);
    QL_TRY(EndDataAt(image, new_end));
    QlPageBuffer buffer(unit_size);
    if (!buffer) return QL_NO_MEMORY();
    for (size_t i = 0; i < in_the_way.size(); ++i) {
        QL_TRY(ReadAt(image, in_the_way[i].offset, {buffer.data(), unit_size}));
        QL_TRY(WriteAt(image, end + uint64_t{unit_size} * i, {buffer.data(), unit_size}));
        QL_TRY(progress.Advance(unit_size));
    }
    QL_TRY(Sync(image));
    for (size_t i = 0; i < in_the_way.size(); ++i) {
        const uint64_t place = end + uint64_t{unit_size} * i;
        QL_TRY(StoreBatEntry(image, in_the_way[i].block, static_cast<uint32_t>(place / kVhdSector)));
    }
    return Sync(image);
}

// Writes the grown BAT: behind the old entries, or whole at its new place.
QlStatus WriteGrownBat(QlVhdImage *image, const BatPlan &plan, uint32_t entries) {
    QlPageBuffer bat(plan.bat_size);
    if (!bat) return QL_NO_MEMORY();
    std::memset(bat.data(), 0xFF, bat.size());
    std::memcpy(bat.data(), image->bat, size_t{image->max_table_entries} * 4);
    const uint64_t from = plan.relocated ? 0 : size_t{image->max_table_entries} * 4 / kVhdSector * kVhdSector;
    QL_TRY(WriteAt(image, plan.table_offset + from, {bat.data() + from, plan.bat_size - from}));
    QL_TRY(Sync(image));
    store_be64(image->header + vhd_header::kTableOffset, plan.table_offset);
    store_be32(image->header + vhd_header::kMaxTableEntries, entries);
    QL_TRY(WriteHeaderFirstSector(image));
    return Sync(image);
}

QlStatus GrowBat(QlVhdImage *image, uint32_t entries, Progress &progress) {
    uint64_t file_size = 0;
    QL_TRY(QlOsGetFileSize(&image->file, &file_size));
    BatPlan plan;
    QL_TRY(PlanBat(image, entries, file_size, &plan));
    QL_TRY(MoveBlocksAway(image, plan.claim_end, progress));
    return WriteGrownBat(image, plan, entries);
}

QlStatus WriteFooters(QlVhdImage *image) {
    uint64_t file_size = 0;
    QL_TRY(QlOsGetFileSize(&image->file, &file_size));
    QL_TRY(WriteFooterAt(image, 0, image->footer));
    QL_TRY(Sync(image));
    QL_TRY(WriteFooterAt(image, file_size - vhd_footer::kSize, image->footer));
    return Sync(image);
}

QlStatus ResizeSparse(QlVhdImage *image, uint64_t new_size, bool shrink, uint64_t *offending, Progress &progress) {
    if (new_size < image->current_size) {
        if (!shrink) return QL_INVALID_ARG();
        QL_TRY(CheckShrink(image, new_size, offending));
    } else {
        QL_TRY(ClearPastOldEnd(image));
        const uint64_t entries = QlDivRoundUp(new_size, image->block_size);
        if (entries > UINT32_MAX) return QL_INVALID_ARG();
        if (entries > image->max_table_entries) QL_TRY(GrowBat(image, static_cast<uint32_t>(entries), progress));
    }
    SetSize(image->footer, new_size);
    return WriteFooters(image);
}

QlStatus Resize(const char *path, uint64_t new_size, uint32_t flags, uint64_t *offending, QlVhdProgress progress,
                void *context) {
    OpImage image;
    QL_TRY(OpenForOperation(path, &image));
    const bool fixed = QlVhdIsFixed(image.get());
    const uint64_t limit = (fixed ? kVhdFixedMaxSectors : kVhdSparseMaxSectors) * kVhdSector;
    if (new_size > limit) return QL_INVALID_ARG();
    Progress report(progress, context, fixed ? new_size : uint64_t{image->max_table_entries} * UnitSize(image.get()));
    QL_TRY(report.Report(0));
    if (new_size == image->current_size) return report.Report(UINT64_MAX);
    const bool shrink = (flags & QLVHD_RESIZE_SHRINK) != 0;
    QL_TRY(fixed ? ResizeFixed(image.get(), new_size, shrink, offending)
                 : ResizeSparse(image.get(), new_size, shrink, offending, report));
    return report.Report(UINT64_MAX);
}

}  // namespace
}  // namespace vhd_ops

extern "C" QLVHD_API QlStatus QlVhdResize(const char *path, uint64_t new_size, uint32_t flags, uint64_t *offending,
                                          QlVhdProgress progress, void *context) {
    if (offending != nullptr) *offending = 0;
    if (new_size == 0 || new_size % kVhdSector != 0 || (flags & ~QLVHD_RESIZE_SHRINK) != 0) return QL_INVALID_ARG();
    return VhdOpsGuard([&] { return vhd_ops::Resize(path, new_size, flags, offending, progress, context); });
}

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
// 1. Growing: blocks that hold sectors past the old end (an earlier life of
//    the image left them) get zeros there, marked present in a differencing
//    image; unseen at the old size.
// 2. When the BAT needs more entries than it has room for: the trailing
//    footer goes to the new end of the block data, the blocks in the way are
//    copied there, and only then do BAT entries point at the copies.
// 3. Growing a differencing image over the part its parent covers: each
//    block there that does not exist yet gets a unit of present zero sectors
//    behind all data (the trailing footer goes to the new end first), made
//    durable before a BAT entry names it; unseen at the old size.
// 4. A grown BAT: the room behind the old entries is filled with unused
//    entries (and those of step 3); where locator data lies behind the BAT,
//    a whole new BAT is written past it instead (with a copy of the parent's
//    path when that lies right behind the BAT, as without locator entries). Max Table Entries (and
//    Table Offset) then change in one write of the header's first sector,
//    which holds them and the checksum.
// 5. The footer copy at offset 0 gets the new size (the image now has it),
//    then the trailing footer.
// 6. Shrinking: the file first ends a unit behind its data (the mark of a
//    shrink at work), then blocks wholly past the new end (they hold no
//    data, only zeros) get unused entries, past the end where nothing reads
//    them; compaction's packing moves the blocks left down into their space
//    and the file is cut behind them (on a device, whose footer is pinned,
//    no mark is made and nothing is cut).
//
// A resize to the size the image has finishes an interrupted one: the
// trailing footer gets the copy at offset 0, blocks past the end are freed,
// and while the mark of step 6 lies behind the data the blocks are packed and
// the file cut (a fixed image: cut behind its disk). Nothing else is touched.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vhd_ops/lifecycle.h"

namespace vhd_ops {
namespace {

constexpr int32_t kQlDataPastEnd = -145;
constexpr uint64_t kZeroPiece = 1 << 20;

QlStatus RefuseAt(uint64_t offset, uint64_t *offending) {
    if (offending != nullptr) *offending = offset;
    return QL_STATUS(kQlDataPastEnd);
}

// The footer in use with a new size, its geometry and a new Time Stamp.
// Original Size, the size the disk was made with, never exceeds the size it
// has: readers that take it for the size would read past the end.
void SetSize(uint8_t *footer, uint64_t size) {
    store_be64(footer + vhd_footer::kCurrentSize, size);
    if (load_be64(footer + vhd_footer::kOriginalSize) > size) store_be64(footer + vhd_footer::kOriginalSize, size);
    VHD_CHS_Calculation(reinterpret_cast<VhdFooter *>(footer), size / kVhdSector);
    VhdFooterStamp(footer, VhdTimeStampNow());
}

QlStatus WriteZeros(QlVhdImage *image, uint64_t offset, uint64_t length) {
    QlPageBuffer zeros(std::min(length, kZeroPiece));
    if (!zeros && length != 0) return QL_NO_MEMORY();
    for (uint64_t done = 0; done < length; done += zeros.size()) {
        QL_TRY(WriteAt(image, offset + done, {zeros.data(), QlBoundedSize(std::min<uint64_t>(zeros.size(), length - done))}));
    }
    return QL_SUCCESS();
}

// First sector from `from` on (of `count`) that holds data: not zero and,
// with a bitmap, present. `count` when none does.
uint32_t FirstHeldSector(const uint8_t *sectors, const uint8_t *bitmap, uint32_t from, uint32_t count) {
    for (uint32_t s = from; s < count; ++s) {
        if ((bitmap == nullptr || VhdBitmapTest(bitmap, s)) && !AllZero(sectors + size_t{s} * kVhdSector, kVhdSector)) {
            return s;
        }
    }
    return count;
}

// ---- fixed ------------------------------------------------------------------

QlStatus FirstNonZero(QlVhdImage *image, uint64_t begin, uint64_t end, uint64_t *offending, bool *found) {
    QlPageBuffer piece(kZeroPiece);
    if (!piece) return QL_NO_MEMORY();
    *found = false;
    for (uint64_t at = begin; at < end; at += kZeroPiece) {
        const uint64_t length = std::min(kZeroPiece, end - at);
        QL_TRY(ReadAt(image, at, {piece.data(), QlBoundedSize(length)}));
        const auto count = static_cast<uint32_t>(length / kVhdSector);
        const uint32_t held = FirstHeldSector(piece.data(), nullptr, 0, count);
        if (held < count) {
            *offending = at + uint64_t{held} * kVhdSector;
            *found = true;
            return QL_SUCCESS();
        }
    }
    return QL_SUCCESS();
}

// A file longer than the disk (a shrink, or one interrupted before its cut)
// gets the footer right behind the disk, and only after that is it cut there.
QlStatus CutBehindDisk(QlVhdImage *image, uint64_t file_size, bool can_cut) {
    const uint64_t size = load_be64(image->footer + vhd_footer::kCurrentSize);
    if (file_size <= size + vhd_footer::kSize || !can_cut) return QL_SUCCESS();
    QL_TRY(WriteFooterAt(image, size, image->footer));
    QL_TRY(Sync(image));
    QL_TRY(QlVhdFileSetEnd(&image->file, size + vhd_footer::kSize));
    return Sync(image);
}

QlStatus ResizeFixed(QlVhdImage *image, uint64_t new_size, bool shrink, uint64_t *offending) {
    const uint64_t old_size = image->current_size;
    QlOsFileEnd end;
    QL_TRY(QlVhdFileGetEnd(&image->file, &end));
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
    return CutBehindDisk(image, file_size, end.can_cut);
}

// ---- dynamic and differencing ---------------------------------------------------

uint64_t UnitOf(const QlVhdImage *image, uint64_t block) {
    const uint32_t entry = load_be32(image->bat + block * 4);
    return entry == kVhdBatUnused ? 0 : uint64_t{entry} * kVhdSector;
}

// The first sector of a block at or past `offset` (a disk offset).
uint32_t SectorFrom(const QlVhdImage *image, uint64_t block, uint64_t offset) {
    const uint64_t start = block * image->block_size;
    return offset > start ? static_cast<uint32_t>(std::min<uint64_t>(offset - start, image->block_size) / kVhdSector) : 0;
}

// What a shrink cuts off, [new_size, old size), must hold no data: no sector
// that the image itself holds (present) and that is not zero.
QlStatus CheckShrink(QlVhdImage *image, uint64_t new_size, uint64_t *offending) {
    QlPageBuffer unit(UnitSize(image));
    if (!unit) return QL_NO_MEMORY();
    const uint64_t last = std::min<uint64_t>(image->max_table_entries, QlDivRoundUp(image->current_size, image->block_size));
    for (uint64_t block = new_size / image->block_size; block < last; ++block) {
        if (UnitOf(image, block) == 0) continue;
        QL_TRY(ReadAt(image, UnitOf(image, block), {unit.data(), UnitSize(image)}));
        const uint32_t to = SectorFrom(image, block, image->current_size);
        const uint8_t *bitmap = QlVhdIsDifferencing(image) ? unit.data() : nullptr;
        const uint32_t held = FirstHeldSector(unit.data() + image->bitmap_size, bitmap, SectorFrom(image, block, new_size), to);
        if (held < to) return RefuseAt(block * image->block_size + uint64_t{held} * kVhdSector, offending);
    }
    return QL_SUCCESS();
}

// Where the block data ends: behind the metadata, every block and every piece of locator data.
QlStatus DataEnd(QlVhdImage *image, uint64_t *end) {
    uint64_t file_size = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &file_size));
    *end = image->meta_size;
    for (const Unit &unit : AllocatedUnits(image)) *end = std::max(*end, unit.offset + UnitSize(image));
    for (const Extent &area : LocatorAreas(image, file_size)) *end = std::max(*end, area.end());
    return QL_SUCCESS();
}

// Blocks wholly past the end hold no data (CheckShrink): once the size is in
// place they are freed, and the blocks left are packed down into the space
// they leave, the file cut behind them. Until that cut the file ends a whole
// unit or more behind its data (it is first made to, where blocks are freed),
// so that a run at the same size, which finds such space or such blocks, can
// finish an interrupted one.
QlStatus FreePastEnd(QlVhdImage *image, uint64_t size, Progress &progress) {
    std::vector<uint32_t> past;
    for (uint64_t block = QlDivRoundUp(size, image->block_size); block < image->max_table_entries; ++block) {
        if (UnitOf(image, block) != 0) past.push_back(static_cast<uint32_t>(block));
    }
    QlOsFileEnd end;
    QL_TRY(QlVhdFileGetEnd(&image->file, &end));
    uint64_t data_end = 0;
    QL_TRY(DataEnd(image, &data_end));
    const uint64_t trailing = end.size - vhd_footer::kSize - std::min(data_end, end.size - vhd_footer::kSize);
    const bool unfinished = end.can_cut && trailing >= UnitSize(image);
    if (past.empty() && !unfinished) return QL_SUCCESS();
    if (end.can_cut && !unfinished) QL_TRY(EndDataAt(image, end.size - vhd_footer::kSize + UnitSize(image)));
    for (const uint32_t block : past) QL_TRY(StoreBatEntry(image, block, kVhdBatUnused));
    if (!past.empty()) QL_TRY(Sync(image));
    return PackBlocks(image, progress);
}

// Makes a block's sectors from `from` on zeros that the block holds: what an
// earlier life of the image left there must not show, nor, in a
// differencing image, the parent. Writes only what is not so already.
QlStatus ZeroTail(QlVhdImage *image, uint64_t unit_offset, uint32_t from, QlPageBuffer &unit, bool *wrote) {
    QL_TRY(ReadAt(image, unit_offset, {unit.data(), UnitSize(image)}));
    const uint64_t data = unit_offset + image->bitmap_size + uint64_t{from} * kVhdSector;
    const uint64_t length = uint64_t{image->block_sectors - from} * kVhdSector;
    if (!AllZero(unit.data() + (data - unit_offset), QlBoundedSize(length))) {
        QL_TRY(WriteZeros(image, data, length));
        *wrote = true;
    }
    const uint32_t count = image->block_sectors - from;
    if (!QlVhdIsDifferencing(image) || (VhdBitmapTest(unit.data(), from) && VhdBitmapRunLength(unit.data(), from, count) == count)) {
        return QL_SUCCESS();
    }
    VhdBitmapSetRun(unit.data(), from, count);
    *wrote = true;
    return WriteAt(image, unit_offset, {unit.data(), image->bitmap_size});
}

// Blocks of the old BAT that hold sectors between the old and the new end.
QlStatus ZeroPastOldEnd(QlVhdImage *image, uint64_t new_size) {
    QlPageBuffer unit(UnitSize(image));
    if (!unit) return QL_NO_MEMORY();
    const uint64_t last = std::min<uint64_t>(image->max_table_entries, QlDivRoundUp(new_size, image->block_size));
    bool wrote = false;
    for (uint64_t block = image->current_size / image->block_size; block < last; ++block) {
        if (UnitOf(image, block) == 0) continue;
        QL_TRY(ZeroTail(image, UnitOf(image, block), SectorFrom(image, block, image->current_size), unit, &wrote));
    }
    return wrote ? Sync(image) : QL_SUCCESS();
}

// A differencing image reads its parent where it holds nothing: each block
// that does not exist yet where the parent covers the grown part gets a unit
// of present zeros behind all data, made durable. Returns the new units.
QlStatus AddZeroUnits(QlVhdImage *image, uint64_t new_size, Progress &progress, std::vector<Unit> *added) {
    const uint64_t covered = std::min(new_size, image->parent != nullptr ? image->parent->current_size : 0);
    if (covered <= image->current_size) return QL_SUCCESS();
    std::vector<uint32_t> blocks;
    for (uint64_t block = image->current_size / image->block_size; block * image->block_size < covered; ++block) {
        if (block >= image->max_table_entries || UnitOf(image, block) == 0) blocks.push_back(static_cast<uint32_t>(block));
    }
    if (blocks.empty()) return QL_SUCCESS();
    const uint32_t unit_size = UnitSize(image);
    const uint64_t start = image->cache.append_offset;
    const uint64_t new_end = start + uint64_t{unit_size} * blocks.size();
    if (new_end / kVhdSector >= kVhdBatUnused) return QL_STATUS(kQlDiskFull);
    uint64_t written_end = 0;  // the file reads zeros from here on, once it has grown past it
    QL_TRY(QlVhdFileGetSize(&image->file, &written_end));
    QL_TRY(EndDataAt(image, new_end));
    QlPageBuffer bitmap(image->bitmap_size);
    if (!bitmap) return QL_NO_MEMORY();
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Unit unit{blocks[i], start + uint64_t{unit_size} * i};
        const uint32_t from = SectorFrom(image, unit.block, image->current_size);
        std::memset(bitmap.data(), 0, bitmap.size());
        VhdBitmapSetRun(bitmap.data(), from, image->block_sectors - from);
        QL_TRY(WriteAt(image, unit.offset, {bitmap.data(), bitmap.size()}));
        const uint64_t data = unit.offset + image->bitmap_size;
        if (data < written_end) QL_TRY(WriteZeros(image, data, std::min<uint64_t>(image->block_size, written_end - data)));
        added->push_back(unit);
        QL_TRY(progress.Advance(unit_size));
    }
    return Sync(image);
}

// Points the entries of the old BAT at the new units; the rest go into a grown BAT.
QlStatus NameUnits(QlVhdImage *image, const std::vector<Unit> &units) {
    bool wrote = false;
    for (const Unit &unit : units) {
        if (unit.block >= image->max_table_entries) continue;
        QL_TRY(StoreBatEntry(image, unit.block, static_cast<uint32_t>(unit.offset / kVhdSector)));
        wrote = true;
    }
    return wrote ? Sync(image) : QL_SUCCESS();
}

// Where a grown BAT goes, and which part of the file it claims from blocks.
struct BatPlan {
    uint64_t table_offset = 0;
    uint64_t bat_size = 0;
    uint64_t claim_end = 0;  // blocks must start here or later
    bool relocated = false;
    bool moves_path = false;  // the parent's path that lies right behind the BAT goes with it
};

QlStatus PlanBat(const QlVhdImage *image, uint32_t entries, uint64_t file_size, BatPlan *plan) {
    const uint64_t table_offset = load_be64(image->header + vhd_header::kTableOffset);
    const uint64_t old_end = table_offset + image->bat_size;
    plan->bat_size = VhdBatSize(entries);
    plan->table_offset = table_offset;
    uint64_t past_locators = old_end;
    bool in_the_way = false;
    const std::vector<Extent> areas = LocatorAreas(image, file_size);
    for (const Extent &area : areas) {
        if (area.end() <= table_offset) continue;
        past_locators = std::max(past_locators, area.end());
        in_the_way = in_the_way || area.Overlaps({old_end, plan->bat_size - image->bat_size});
    }
    // A differencing image without locator entries names its parent by the path behind its BAT; a
    // BAT grown in place would overwrite it, so the BAT and a copy of the path go past it instead.
    const bool fixed_areas = QlVhdIsDifferencing(image) && areas.empty();
    const QlVhdFixedPathAreas path = QlVhdFixedPathAreasOf(image->header, image->bat_size);
    if (fixed_areas) past_locators = path.relative_offset + path.relative_size;
    if (in_the_way || fixed_areas) {
        plan->table_offset = QlRoundUp(past_locators, kVhdSector);
        plan->relocated = true;
        plan->moves_path = fixed_areas;
    }
    const uint64_t described = plan->table_offset + plan->bat_size + (fixed_areas ? path.relative_size : 0);
    // Blocks move only when the grown metadata reaches them. When the first block that stays begins
    // on the 4 KiB lattice, the metadata ends on it too, so that blocks moved away keep to it. Only
    // blocks that stay decide it: one moved by an interrupted run must not change the plan again.
    const uint64_t claim = QlRoundUp(std::max<uint64_t>(described, image->meta_size), kVhdSector);
    const std::vector<Unit> units = AllocatedUnits(image);
    const auto staying = std::find_if(units.begin(), units.end(), [&](const Unit &unit) { return unit.offset >= claim; });
    const bool lattice = staying != units.end() && staying->offset % kVhdLargestAlignment == 0 &&
                         staying->offset >= QlRoundUp(image->meta_size, kVhdLargestAlignment);
    plan->claim_end = lattice ? QlRoundUp(claim, kVhdLargestAlignment) : claim;
    return plan->claim_end > UINT32_MAX ? QL_INVALID_ARG() : QL_SUCCESS();
}

// Copies the blocks that lie below `claim_end` behind all others; their BAT
// entries point at the copies only once the copies are durable.
QlStatus MoveBlocksAway(QlVhdImage *image, uint64_t claim_end, Progress &progress) {
    std::vector<Unit> in_the_way;
    // Behind every block and every piece of locator data.
    const uint64_t end = std::max(claim_end, image->cache.append_offset);
    const uint32_t unit_size = UnitSize(image);
    for (const Unit &unit : AllocatedUnits(image)) {
        if (unit.offset < claim_end) in_the_way.push_back(unit);
    }
    uint64_t file_size = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &file_size));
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

// The path area behind the old BAT, copied behind the new one (where blocks were moved away from).
QlStatus CopyPathArea(QlVhdImage *image, const BatPlan &plan) {
    const QlVhdFixedPathAreas areas = QlVhdFixedPathAreasOf(image->header, image->bat_size);
    QlPageBuffer path(areas.relative_size);
    if (!path) return QL_NO_MEMORY();
    QL_TRY(ReadAt(image, areas.relative_offset, {path.data(), path.size()}));
    return WriteAt(image, plan.table_offset + plan.bat_size, {path.data(), path.size()});
}

// Writes the grown BAT, with the entries of the new units past the old ones:
// behind the old entries, or whole at its new place.
QlStatus WriteGrownBat(QlVhdImage *image, const BatPlan &plan, uint32_t entries, const std::vector<Unit> &units) {
    QlPageBuffer bat(plan.bat_size);
    if (!bat) return QL_NO_MEMORY();
    std::memset(bat.data(), 0xFF, bat.size());
    std::memcpy(bat.data(), image->bat, size_t{image->max_table_entries} * 4);
    for (const Unit &unit : units) {
        if (unit.block >= image->max_table_entries) store_be32(bat.data() + size_t{unit.block} * 4, static_cast<uint32_t>(unit.offset / kVhdSector));
    }
    const uint64_t from = plan.relocated ? 0 : size_t{image->max_table_entries} * 4 / kVhdSector * kVhdSector;
    QL_TRY(WriteAt(image, plan.table_offset + from, {bat.data() + from, QlBoundedSize(plan.bat_size - from)}));
    if (plan.moves_path) QL_TRY(CopyPathArea(image, plan));
    QL_TRY(Sync(image));
    store_be64(image->header + vhd_header::kTableOffset, plan.table_offset);
    store_be32(image->header + vhd_header::kMaxTableEntries, entries);
    QL_TRY(WriteHeaderFirstSector(image));
    return Sync(image);
}

QlStatus Grow(QlVhdImage *image, uint64_t new_size, Progress &progress) {
    const uint64_t entries = QlDivRoundUp(new_size, image->block_size);
    if (entries > UINT32_MAX) return QL_INVALID_ARG();
    QL_TRY(ZeroPastOldEnd(image, new_size));
    BatPlan plan;
    if (entries > image->max_table_entries) {
        uint64_t file_size = 0;
        QL_TRY(QlVhdFileGetSize(&image->file, &file_size));
        QL_TRY(PlanBat(image, static_cast<uint32_t>(entries), file_size, &plan));
        QL_TRY(MoveBlocksAway(image, plan.claim_end, progress));
    }
    std::vector<Unit> units;
    if (QlVhdIsDifferencing(image)) QL_TRY(AddZeroUnits(image, new_size, progress, &units));
    QL_TRY(NameUnits(image, units));
    if (entries <= image->max_table_entries) return QL_SUCCESS();
    return WriteGrownBat(image, plan, static_cast<uint32_t>(entries), units);
}

QlStatus WriteFooters(QlVhdImage *image) {
    uint64_t file_size = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &file_size));
    QL_TRY(WriteFooterAt(image, 0, image->footer));
    QL_TRY(Sync(image));
    QL_TRY(WriteFooterAt(image, file_size - vhd_footer::kSize, image->footer));
    return Sync(image);
}

// The trailing footer that an interrupted step 5 left behind the copy at offset 0.
QlStatus FinishTrailingFooter(QlVhdImage *image) {
    uint64_t file_size = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &file_size));
    uint8_t trailing[vhd_footer::kSize];
    QL_TRY(ReadAt(image, file_size - vhd_footer::kSize, trailing));
    if (std::memcmp(trailing, image->footer, vhd_footer::kSize) == 0) return QL_SUCCESS();
    QL_TRY(WriteFooterAt(image, file_size - vhd_footer::kSize, image->footer));
    return Sync(image);
}

// A run at the size the image has finishes what an interrupted one left.
QlStatus FinishResize(QlVhdImage *image, Progress &progress) {
    QlOsFileEnd end;
    QL_TRY(QlVhdFileGetEnd(&image->file, &end));
    if (QlVhdIsFixed(image)) return CutBehindDisk(image, end.size, end.can_cut);
    QL_TRY(FinishTrailingFooter(image));
    return FreePastEnd(image, image->current_size, progress);
}

QlStatus ResizeSparse(QlVhdImage *image, uint64_t new_size, bool shrink, uint64_t *offending, Progress &progress) {
    const bool shrinking = new_size < image->current_size;
    if (shrinking) {
        if (!shrink) return QL_INVALID_ARG();
        QL_TRY(CheckShrink(image, new_size, offending));
    } else {
        QL_TRY(Grow(image, new_size, progress));
    }
    SetSize(image->footer, new_size);
    QL_TRY(WriteFooters(image));
    return shrinking ? FreePastEnd(image, new_size, progress) : QL_SUCCESS();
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
    if (new_size == image->current_size) {
        QL_TRY(FinishResize(image.get(), report));
        return report.Report(UINT64_MAX);
    }
    const bool shrink = (flags & QLVHD_RESIZE_SHRINK) != 0;
    QL_TRY(fixed ? ResizeFixed(image.get(), new_size, shrink, offending)
                 : ResizeSparse(image.get(), new_size, shrink, offending, report));
    return report.Report(UINT64_MAX);
}

}  // namespace
}  // namespace vhd_ops

extern "C" QLVHD_API QlStatus QlVhdResize(const char *path, uint64_t new_size, uint32_t flags, uint64_t *offending,
                                          QlVhdProgress progress, void *context) {
    const QlExportedCall exported_call;
    if (offending != nullptr) *offending = 0;
    if (new_size == 0 || new_size % kVhdSector != 0 || (flags & ~QLVHD_RESIZE_SHRINK) != 0) return QL_INVALID_ARG();
    return VhdOpsGuard([&] { return vhd_ops::Resize(path, new_size, flags, offending, progress, context); });
}

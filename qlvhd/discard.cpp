// Discard (QlVhdDiscard): a range of the virtual disk given back to the file
// system or made to read as zeros.
//
// The allocation's write order in reverse, for a dynamic or differencing image:
// 1. Zeros that have to be written (a differencing image's sectors, which
//    keep hiding the parent; sectors of blocks that stay, where no page can
//    be punched) go through the ordinary write path.
// 2. Everything written so far is made durable with the metadata, and the
//    cache window is given up: no copy of a block's old bytes can be written
//    back over the space that is given away.
// 3. Freed blocks get unused BAT entries and the discarded sectors of kept
//    blocks of a dynamic image lose their bits; then the BAT and the bitmaps
//    are made durable. Every write before them is durable already and they
//    expose nothing, so no barrier goes in front of them, and only the BAT
//    sectors that changed are written. A freed block at the end of the data
//    moves the end back: the file is cut behind the new trailing footer,
//    after a barrier.
// 4. Only now is the space punched out: the units of freed blocks that the
//    cut left, and the whole file-system pages of discarded sectors.
// Interrupted anywhere, each discarded sector reads its old content or
// zeros, every other sector reads as before, and at worst a freed block's
// space is still held (space that nothing uses, which repair gives back).
// A fixed image only gets holes (or zeros written) and keeps its length.
#include <algorithm>
#include <vector>

#include "qlvhd/qlvhd_image.h"
#include "qlvhd/qlvhd_ops.h"

namespace {

constexpr const char *kQlModule = "qlvhd.cpp";
constexpr uint64_t kPage = 4096;               // a file-system block: what a punch gives back
constexpr uint32_t kZeroPiece = 1u << 20;      // zeros written per call
constexpr uint32_t kAllFlags = QLVHD_DISCARD_ZERO | QLVHD_DISCARD_FREE | QLVHD_DISCARD_NO_WRITE;

// Sectors [first, first + count) of one block.
struct Piece {
    uint64_t block = 0;
    uint32_t first = 0;
    uint32_t count = 0;
};

// What one discard does, gathered before anything is changed.
struct Plan {
    std::vector<Piece> zero_writes;  // written with zeros through the write path
    std::vector<uint64_t> freed;     // blocks whose BAT entries become unused
    std::vector<Piece> cleared;      // kept blocks of a dynamic image: bits cleared, data punched
};

uint64_t PieceOffset(const QlVhdImage *image, const Piece &piece) {
    return piece.block * image->block_size + uint64_t{piece.first} * kVhdSector;
}

uint64_t UnitOffset(const QlVhdImage *image, uint64_t block) {
    return uint64_t{load_be32(image->bat + block * 4)} * kVhdSector;
}

bool Allocated(const QlVhdImage *image, uint64_t block) { return load_be32(image->bat + block * 4) != kVhdBatUnused; }

// True when the block's unit may be freed: it ends the block data (the file
// is cut there), or a punch gives most of it back. Smaller units in the
// middle of the file stay, their pages punched: a punch would leave the
// file-system pages at their ends, most of such a unit, held by nothing. On
// a block device a hole in the middle is not free room (only the space in
// front of the pinned footer is), so units there stay too.
bool MayFree(const QlVhdImage *image, uint64_t block) {
    const uint64_t unit = image->cache.unit_size;
    if (UnitOffset(image, block) + unit == image->cache.append_offset) return true;
    return unit >= 4 * kPage && QlVhdFileCanBeCut(image->file);
}

// Sectors of the block that lie inside the disk.
uint32_t VisibleSectors(const QlVhdImage *image, uint64_t block) {
    const uint64_t start = block * image->block_size;
    return static_cast<uint32_t>(std::min<uint64_t>(image->block_sectors, (image->current_size - start) / kVhdSector));
}

// Zeros for the write path: fresh pages, which the system maps to one zero page.
QlStatus EnsureZeros(QlPageBuffer *zeros) {
    if (*zeros) return QL_SUCCESS();
    *zeros = QlPageBuffer(kZeroPiece);
    return *zeros ? QL_SUCCESS() : QL_NO_MEMORY();
}

QlStatus WriteZeros(QlVhdImage *image, QlPageBuffer *zeros, uint64_t offset, uint64_t length) {
    QL_TRY(EnsureZeros(zeros));
    for (uint64_t done = 0; done < length;) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kZeroPiece, length - done));
        QL_TRY(QlVhdWriteLocked(image, zeros->data(), offset + done, piece));
        done += piece;
    }
    return QL_SUCCESS();
}

// ---- fixed images -------------------------------------------------------------
QlStatus DiscardFixed(QlVhdImage *image, uint64_t offset, uint64_t length, uint32_t flags) {
    if ((flags & QLVHD_DISCARD_FREE) != 0) {
        const QlStatus punched = QlVhdFilePunchHole(&image->file, offset, length);
        if (!QlFailed(punched) || punched.code != kQlNotSupported) return punched;
        if ((flags & QLVHD_DISCARD_ZERO) == 0) return QL_SUCCESS();  // nothing could be given back
    }
    if ((flags & QLVHD_DISCARD_NO_WRITE) != 0) return QL_STATUS(kQlNotSupported);
    QlPageBuffer zeros;
    return WriteZeros(image, &zeros, offset, length);
}

// ---- planning ----------------------------------------------------------------------
// The sectors of the piece whose data fills whole pages of the file: those a punch gives back.
Piece PunchableSectors(const QlVhdImage *image, const Piece &piece) {
    const uint64_t data = UnitOffset(image, piece.block) + image->bitmap_size;
    const uint64_t start = data + uint64_t{piece.first} * kVhdSector;
    const uint64_t end = start + uint64_t{piece.count} * kVhdSector;
    const uint64_t page_start = QlRoundUp(start, kPage);
    const uint64_t page_end = end / kPage * kPage;
    if (page_end <= page_start) return {piece.block, piece.first, 0};
    return {piece.block, static_cast<uint32_t>((page_start - data) / kVhdSector),
            static_cast<uint32_t>((page_end - page_start) / kVhdSector)};
}

// True when the parent chain reads zeros over the whole block.
QlStatus ParentReadsZeros(QlVhdImage *image, uint64_t block, QlPageBuffer *scratch, bool *zeros) {
    if (!*scratch) {
        *scratch = QlPageBuffer(image->block_size);
        if (!*scratch) return QL_NO_MEMORY();
    }
    const uint64_t length = uint64_t{VisibleSectors(image, block)} * kVhdSector;
    QL_TRY(QlVhdReadRange(image->parent, scratch->data(), block * image->block_size, length));
    *zeros = VhdAllZero(scratch->data(), QlBoundedSize(length));  // within the scratch block
    return QL_SUCCESS();
}

// A differencing block: freed only where it is all discarded and the parent reads zeros, else zeros are written.
QlStatus PlanDifferencing(QlVhdImage *image, const Piece &piece, bool free, QlPageBuffer *scratch, Plan *plan) {
    if (free && Allocated(image, piece.block) && piece.first == 0 && piece.count == VisibleSectors(image, piece.block) &&
        MayFree(image, piece.block)) {
        bool zeros = false;
        QL_TRY(ParentReadsZeros(image, piece.block, scratch, &zeros));
        if (zeros) {
            plan->freed.push_back(piece.block);
            return QL_SUCCESS();
        }
    }
    plan->zero_writes.push_back(piece);
    return QL_SUCCESS();
}

// A dynamic block: one that is not there reads zeros already.
void PlanDynamic(const QlVhdImage *image, const Piece &piece, uint32_t flags, Plan *plan) {
    if (!Allocated(image, piece.block)) return;
    const bool zero = (flags & QLVHD_DISCARD_ZERO) != 0;
    if ((flags & QLVHD_DISCARD_FREE) == 0) {
        plan->zero_writes.push_back(piece);  // the block stays as it is, with zeros
        return;
    }
    if (piece.first == 0 && piece.count == VisibleSectors(image, piece.block) && MayFree(image, piece.block)) {
        plan->freed.push_back(piece.block);
        return;
    }
    const Piece inner = PunchableSectors(image, piece);
    if (inner.count != 0) plan->cleared.push_back(inner);
    if (!zero) return;
    // The sectors at either side of the whole pages get zeros written.
    const Piece head{piece.block, piece.first, inner.count != 0 ? inner.first - piece.first : piece.count};
    if (head.count != 0) plan->zero_writes.push_back(head);
    const uint32_t tail_first = inner.first + inner.count;
    const uint32_t piece_end = piece.first + piece.count;
    if (inner.count != 0 && tail_first < piece_end) plan->zero_writes.push_back({piece.block, tail_first, piece_end - tail_first});
}

QlStatus MakePlan(QlVhdImage *image, uint64_t offset, uint64_t length, uint32_t flags, Plan *plan) {
    const bool differencing = QlVhdIsDifferencing(image);
    QlPageBuffer scratch;
    for (uint64_t position = offset; position < offset + length;) {
        const uint64_t within = position % image->block_size;
        const uint64_t bytes = std::min<uint64_t>(offset + length - position, image->block_size - within);
        const Piece piece{position / image->block_size, static_cast<uint32_t>(within / kVhdSector),
                          static_cast<uint32_t>(bytes / kVhdSector)};
        if (piece.block >= image->max_table_entries) return QL_CHECK_FAILED();
        if (differencing) {
            QL_TRY(PlanDifferencing(image, piece, (flags & QLVHD_DISCARD_FREE) != 0, &scratch, plan));
        } else {
            PlanDynamic(image, piece, flags, plan);
        }
        position += bytes;
    }
    return QL_SUCCESS();
}

// ---- the changes ----------------------------------------------------------------------
QlStatus WriteZeroPieces(QlVhdImage *image, const std::vector<Piece> &pieces) {
    QlPageBuffer zeros;
    for (const Piece &piece : pieces) {
        QL_TRY(WriteZeros(image, &zeros, PieceOffset(image, piece), uint64_t{piece.count} * kVhdSector));
    }
    return QL_SUCCESS();
}

// Clears the bits of a kept block's discarded sectors in the file: straight
// into its bitmap where the cache allows, else through the window (whose
// write-back then carries them). *emptied: no bit of the block is left.
QlStatus ClearBits(QlVhdImage *image, const Piece &piece, std::vector<uint8_t> *bitmap, bool *emptied) {
    const uint64_t unit_offset = UnitOffset(image, piece.block);
    uint8_t *bits = nullptr;
    const bool through = VhdCacheCanWriteThrough(&image->cache, unit_offset);
    if (through) {
        bitmap->resize(image->bitmap_size);
        bits = bitmap->data();
        QL_TRY(VhdCacheRead(&image->cache, unit_offset, 0, image->bitmap_size, bits));
    } else {
        QL_TRY(VhdCacheLookup(&image->cache, unit_offset, false));
        bits = VhdCacheUnit(&image->cache);
    }
    VhdBitmapClearRun(bits, piece.first, piece.count);
    *emptied = VhdAllZero(bits, image->bitmap_size);
    if (!through) return QL_SUCCESS();
    return VhdCacheWriteThrough(&image->cache, unit_offset, 0, image->bitmap_size, bits);
}

// Where the block data ends once the freed blocks are gone: behind the last
// unit that stays, and never before the metadata or a locator's data.
uint64_t EndOfData(const QlVhdImage *image) {
    uint64_t end = image->meta_size;
    std::vector<QlVhdLocatorPiece> pieces;
    if (QlVhdIsDifferencing(image) && QlVhdLocatorPieces(image->header, image->cache.footer_offset, &pieces)) {
        for (const QlVhdLocatorPiece &piece : pieces) end = std::max(end, piece.end);
    }
    const uint64_t unit_size = image->cache.unit_size;
    for (uint32_t block = 0; block < image->max_table_entries; ++block) {
        if (Allocated(image, block)) end = std::max(end, UnitOffset(image, block) + unit_size);
    }
    return end;
}

// A file system that cannot punch still reads what it holds: the sectors get zeros written.
QlStatus PunchOrZero(QlVhdImage *image, uint64_t offset, uint64_t length, QlPageBuffer *zeros, uint64_t disk_offset) {
    const QlStatus punched = QlVhdFilePunchHole(&image->file, offset, length);
    if (!QlFailed(punched) || punched.code != kQlNotSupported) return punched;
    return WriteZeros(image, zeros, disk_offset, length);
}

QlStatus DiscardSparse(QlVhdImage *image, uint64_t offset, uint64_t length, uint32_t flags) {
    Plan plan;
    QL_TRY(MakePlan(image, offset, length, flags, &plan));
    if (!plan.zero_writes.empty() && (flags & QLVHD_DISCARD_NO_WRITE) != 0) return QL_STATUS(kQlNotSupported);
    QL_TRY(WriteZeroPieces(image, plan.zero_writes));
    if (plan.freed.empty() && plan.cleared.empty()) return QL_SUCCESS();  // zeros written, as writes are
    // Steps 2 and 3: the window holds nothing that could land on given-back space
    // (nothing to commit when nothing was written since the last commit).
    const bool written = image->changed || image->cache.dirty_units != 0 || VhdCacheBitsPending(&image->cache);
    if (written) QL_TRY(QlVhdCommitAll(image));
    QL_TRY(VhdCacheForgetWindow(&image->cache));
    QlVhdForgetBitmaps(image);
    std::vector<uint8_t> bitmap;
    std::vector<Piece> punched;
    for (const Piece &piece : plan.cleared) {
        bool emptied = false;
        QL_TRY(ClearBits(image, piece, &bitmap, &emptied));
        // A block without a set bit holds nothing that dynamic images show: it goes whole.
        if (emptied && MayFree(image, piece.block)) {
            plan.freed.push_back(piece.block);
        } else {
            punched.push_back(piece);
        }
    }
    std::vector<uint64_t> freed_units;
    uint64_t last_end = 0;
    uint64_t first_freed = image->max_table_entries;
    uint64_t end_freed = 0;
    for (const uint64_t block : plan.freed) {
        if (!Allocated(image, block)) continue;  // a block that two pieces emptied
        freed_units.push_back(UnitOffset(image, block));
        last_end = std::max(last_end, freed_units.back() + image->cache.unit_size);
        store_be32(image->bat + block * 4, kVhdBatUnused);
        first_freed = std::min(first_freed, block);
        end_freed = std::max(end_freed, block + 1);
    }
    if (last_end == image->cache.append_offset) image->cache.append_offset = EndOfData(image);
    QL_TRY(QlVhdCommitReleased(image, first_freed, end_freed));
    QL_TRY(VhdCacheForgetWindow(&image->cache));
    // Step 4: nothing names the space any more. Units side by side go in one
    // punch, which also gives back the page they share.
    const uint64_t data_end = image->cache.append_offset;
    std::sort(freed_units.begin(), freed_units.end());
    for (size_t i = 0; i < freed_units.size();) {
        const uint64_t start = freed_units[i];
        uint64_t end = start + image->cache.unit_size;
        while (++i < freed_units.size() && freed_units[i] == end) end += image->cache.unit_size;
        if (start >= data_end) continue;  // cut away with the end of the file
        const QlStatus status = QlVhdFilePunchHole(&image->file, start, std::min(end, data_end) - start);
        // Where nothing can be punched, the space stays as unused space that compaction gives back.
        if (QlFailed(status) && status.code != kQlNotSupported) return status;
    }
    QlPageBuffer zeros;
    for (const Piece &piece : punched) {
        const uint64_t at = UnitOffset(image, piece.block) + image->bitmap_size + uint64_t{piece.first} * kVhdSector;
        QL_TRY(PunchOrZero(image, at, uint64_t{piece.count} * kVhdSector, &zeros, PieceOffset(image, piece)));
    }
    return QL_SUCCESS();
}

QlStatus CheckDiscard(const QlVhdImage *image, uint64_t offset, uint64_t length, uint32_t flags) {
    if (image == nullptr || !image->open_complete) return QL_INVALID_ARG();
    if ((flags & ~kAllFlags) != 0 || (flags & (QLVHD_DISCARD_ZERO | QLVHD_DISCARD_FREE)) == 0) return QL_INVALID_ARG();
    if (offset % kVhdSector != 0 || length % kVhdSector != 0) return QL_INVALID_ARG();
    if (offset > image->current_size || length > image->current_size - offset) return QL_INVALID_ARG();
    if (image->read_only) return QL_STATUS(kQlAccessDenied);
    return QL_SUCCESS();
}

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdDiscard(QlVhdImage *image, uint64_t offset, uint64_t length, uint32_t flags) {
    const QlExportedCall exported_call;
    if (image == nullptr) return QL_INVALID_ARG();
    const auto lock = QlVhdLockExclusive(image);
    QL_TRY(CheckDiscard(image, offset, length, flags));
    if (length == 0) return QL_SUCCESS();
    if (QlVhdIsFixed(image)) return DiscardFixed(image, offset, length, flags);
    // A differencing image hides its parent: what it discards reads as zeros.
    if (QlVhdIsDifferencing(image)) flags |= QLVHD_DISCARD_ZERO;
    return DiscardSparse(image, offset, length, flags);
}

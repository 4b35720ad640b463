// compact: gives space back in place, without changing what the image reads.
//
// Order of writes, each step durable before the next one starts:
// 1. Blocks that read as the disk reads without them get unused BAT entries,
//    one BAT sector per write: whichever of these writes land, the disk
//    reads the same.
// 2. Each kept block that can lie lower is copied into free space and made
//    durable there; only then does its BAT entry point at the copy, and only
//    after that entry is durable is its old place free. A block whose new
//    place overlaps its old one goes by way of a bounce place behind
//    everything in the file (whose own trailing footer is written first; on
//    a block device, in the room in front of its pinned footer), so no write
//    ever lands on bytes that the BAT still names.
// 3. The footer is written behind the last block and made durable; only then
//    is the file cut behind it. A block device is never cut: its footer stays
//    in its last sector.
// 4. Runs of zeros inside kept blocks, the data of absent sectors of
//    differencing blocks and the space between blocks become holes: they
//    read the same either way (or are read by nothing).
// Content and Time Stamp never change, so children of the image stay linked.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vhd_ops/lifecycle.h"

namespace vhd_ops {
namespace {

constexpr uint64_t kHolePiece = 4096;  // a file-system block

struct KeptBlock {
    Unit unit;
    std::vector<bool> punchable;  // per sector: reads the same as a hole, or is read by nothing
};

struct Plan {
    std::vector<KeptBlock> kept;
    std::vector<uint32_t> freed;
    std::vector<Extent> pinned;  // metadata region and locator data, which never move
};

// Whether a block reads the same without it, and which of its sectors could be holes.
QlStatus WeighBlock(QlVhdImage *image, const Unit &unit, QlPageBuffer &data, QlPageBuffer &parent, bool *needed,
                    std::vector<bool> *punchable) {
    QL_TRY(ReadAt(image, unit.offset, {data.data(), UnitSize(image)}));
    const uint8_t *bitmap = data.data();
    const uint8_t *sectors = data.data() + image->bitmap_size;
    const uint64_t disk_offset = uint64_t{unit.block} * image->block_size;
    // Sectors past the end of the disk are read by nothing.
    const uint64_t visible = std::min<uint64_t>(image->block_size, image->current_size - std::min(image->current_size, disk_offset));
    const bool differencing = QlVhdIsDifferencing(image);
    if (differencing) QL_TRY(QlVhdReadRange(image->parent, parent.data(), disk_offset, visible));
    punchable->assign(image->block_sectors, false);
    *needed = false;
    for (uint32_t s = 0; s < image->block_sectors; ++s) {
        const uint64_t at = uint64_t{s} * kVhdSector;
        const bool present = !differencing || VhdBitmapTest(bitmap, s);
        const bool zero = AllZero(sectors + at, kVhdSector);
        (*punchable)[s] = !present || zero;
        if (!present || at >= visible) continue;
        const bool same = differencing ? std::memcmp(sectors + at, parent.data() + at, kVhdSector) == 0 : zero;
        if (!same) *needed = true;
    }
    return QL_SUCCESS();
}

QlStatus Weigh(QlVhdImage *image, Progress &progress, Plan *plan) {
    QlPageBuffer data(UnitSize(image));
    QlPageBuffer parent(image->block_size);
    if (!data || !parent) return QL_NO_MEMORY();
    for (const Unit &unit : AllocatedUnits(image)) {
        bool needed = false;
        std::vector<bool> punchable;
        QL_TRY(WeighBlock(image, unit, data, parent, &needed, &punchable));
        if (needed) {
            plan->kept.push_back({unit, std::move(punchable)});
        } else {
            plan->freed.push_back(unit.block);
        }
        QL_TRY(progress.Advance(UnitSize(image)));
    }
    return QL_SUCCESS();
}

// Blocks that overlap each other or the pinned pieces are damage for repair to judge, not to move.
QlStatus RefuseOverlaps(const QlVhdImage *image, const Plan &plan) {
    for (size_t i = 0; i < plan.kept.size(); ++i) {
        const Extent unit{plan.kept[i].unit.offset, UnitSize(image)};
        if (i > 0 && unit.Overlaps({plan.kept[i - 1].unit.offset, UnitSize(image)})) return QL_CHECK_FAILED();
        for (const Extent &p : plan.pinned) {
            if (unit.Overlaps(p)) return QL_CHECK_FAILED();
        }
    }
    return QL_SUCCESS();
}

// First place at or after `from` where a unit overlaps no pinned piece.
uint64_t FreePlace(const std::vector<Extent> &pinned, uint64_t from, uint64_t length) {
    for (bool moved = true; moved;) {
        moved = false;
        for (const Extent &p : pinned) {
            if (p.Overlaps({from, length})) {
                from = QlRoundUp(p.end(), kVhdSector);
                moved = true;
            }
        }
    }
    return from;
}

constexpr uint64_t kNoBounce = UINT64_MAX;

// Where a block whose new place overlaps its old one waits: behind
// everything in a file that can grow (which gets a trailing footer behind the
// bounce place first); on a device, whose footer is pinned, in the free room
// in front of the footer, behind every block and pinned piece (kNoBounce
// when there is no room).
QlStatus BouncePlace(QlVhdImage *image, const Plan &plan, uint64_t file_size, uint64_t *bounce, bool *grows) {
    QlOsFileEnd end;
    QL_TRY(QlVhdFileGetEnd(&image->file, &end));
    *grows = end.can_cut;
    if (end.can_cut) {
        *bounce = QlRoundUp(file_size, kVhdSector);
        return QL_SUCCESS();
    }
    uint64_t used = 0;
    for (const KeptBlock &k : plan.kept) used = std::max(used, k.unit.offset + UnitSize(image));
    for (const Extent &p : plan.pinned) used = std::max(used, QlRoundUp(p.end(), kVhdSector));
    *bounce = used + UnitSize(image) <= end.footer_pin ? used : kNoBounce;
    return QL_SUCCESS();
}

class Mover {
  public:
    Mover(QlVhdImage *image, uint64_t bounce, bool grows)
        : image_(image), bounce_(bounce), grows_(grows), buffer_(UnitSize(image)) {}

    QlStatus Move(Unit &unit, uint64_t target) {
        if (!buffer_) return QL_NO_MEMORY();
        if (Extent{target, UnitSize(image_)}.Overlaps({unit.offset, UnitSize(image_)})) {
            if (bounce_ == kNoBounce) return QL_STATUS(kQlDiskFull);
            QL_TRY(PrepareBounce());
            QL_TRY(CopyTo(unit, bounce_));
        }
        return CopyTo(unit, target);
    }

  private:
    QlStatus PrepareBounce() {
        if (bounce_ready_ || !grows_) return QL_SUCCESS();
        QL_TRY(WriteFooterAt(image_, bounce_ + UnitSize(image_), image_->footer));
        QL_TRY(Sync(image_));
        bounce_ready_ = true;
        return QL_SUCCESS();
    }
    QlStatus CopyTo(Unit &unit, uint64_t target) {
        const std::span<uint8_t> bytes(buffer_.data(), UnitSize(image_));
        QL_TRY(ReadAt(image_, unit.offset, bytes));
        QL_TRY(WriteAt(image_, target, bytes));
        QL_TRY(Sync(image_));
        QL_TRY(StoreBatEntry(image_, unit.block, static_cast<uint32_t>(target / kVhdSector)));
        QL_TRY(Sync(image_));
        unit.offset = target;
        return QL_SUCCESS();
    }

    QlVhdImage *image_;
    uint64_t bounce_;
    bool grows_;
    QlPageBuffer buffer_;
    bool bounce_ready_ = false;
};

// Moves the kept blocks down, in file order; returns the end of the block data.
QlStatus Pack(QlVhdImage *image, Plan &plan, uint64_t file_size, Progress &progress, uint64_t *data_end,
              uint64_t *moved) {
    const uint32_t unit_size = UnitSize(image);
    uint64_t cursor = image->meta_size;
    // Blocks that the image's creator kept aligned beyond the metadata stay on that lattice
    // (the check weighs the space before such a first block from the same point).
    const uint64_t aligned = QlRoundUp(image->meta_size, kVhdLargestAlignment);
    if (!plan.kept.empty() && plan.kept.front().unit.offset >= aligned &&
        plan.kept.front().unit.offset % kVhdLargestAlignment == 0) {
        cursor = aligned;
    }
    uint64_t bounce = 0;
    bool grows = true;
    QL_TRY(BouncePlace(image, plan, file_size, &bounce, &grows));
    Mover mover(image, bounce, grows);
    for (KeptBlock &k : plan.kept) {
        const uint64_t target = FreePlace(plan.pinned, cursor, unit_size);
        if (target < k.unit.offset) {
            QL_TRY(mover.Move(k.unit, target));
            ++*moved;
        }
        cursor = k.unit.offset + unit_size;
        QL_TRY(progress.Advance(unit_size));
    }
    *data_end = cursor;
    for (const Extent &p : plan.pinned) *data_end = std::max(*data_end, QlRoundUp(p.end(), kVhdSector));
    return QL_SUCCESS();
}

// Whole file-system blocks of [begin, end) whose sectors are all punchable.
QlStatus PunchRange(QlVhdImage *image, uint64_t begin, uint64_t end, const std::vector<bool> *sectors, uint64_t base) {
    uint64_t run = 0;
    uint64_t run_length = 0;
    const auto flush = [&]() -> QlStatus {
        const QlStatus status = QlVhdFilePunchHole(&image->file, run, run_length);
        run_length = 0;
        // Where the file system cannot punch holes, the space simply stays.
        return status.code == kQlNotSupported ? QL_SUCCESS() : status;
    };
    for (uint64_t at = QlRoundUp(begin, kHolePiece); at + kHolePiece <= end; at += kHolePiece) {
        bool punch = true;
        for (uint64_t s = at; sectors != nullptr && punch && s < at + kHolePiece; s += kVhdSector) {
            punch = (*sectors)[QlBoundedSize((s - base) / kVhdSector)];
        }
        if (!punch) {
            if (run_length != 0) QL_TRY(flush());
            continue;
        }
        if (run_length == 0) run = at;
        run_length += kHolePiece;
    }
    return run_length != 0 ? flush() : QL_SUCCESS();
}

QlStatus PunchHoles(QlVhdImage *image, const Plan &plan, uint64_t data_end) {
    std::vector<Extent> used = plan.pinned;
    for (const KeptBlock &k : plan.kept) {
        const uint64_t data = k.unit.offset + image->bitmap_size;
        QL_TRY(PunchRange(image, data, data + image->block_size, &k.punchable, data));
        used.push_back({k.unit.offset, UnitSize(image)});
    }
    std::sort(used.begin(), used.end(), [](const Extent &a, const Extent &b) { return a.offset < b.offset; });
    uint64_t gap = 0;
    for (const Extent &e : used) {
        if (e.offset > gap) QL_TRY(PunchRange(image, gap, e.offset, nullptr, 0));
        gap = std::max(gap, e.end());
    }
    if (data_end > gap) QL_TRY(PunchRange(image, gap, data_end, nullptr, 0));
    return Sync(image);
}

// The metadata region and the locator data: what never moves.
Plan PinnedPlan(const QlVhdImage *image, uint64_t file_size) {
    Plan plan;
    plan.pinned.push_back({0, image->meta_size});
    for (const Extent &area : LocatorAreas(image, file_size)) plan.pinned.push_back(area);
    return plan;
}

// Packs the kept blocks down and ends the data behind them.
QlStatus PackAndEnd(QlVhdImage *image, Plan &plan, uint64_t file_size, Progress &progress, uint64_t *data_end,
                    uint64_t *moved) {
    QL_TRY(Pack(image, plan, file_size, progress, data_end, moved));
    uint64_t size_now = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &size_now));
    return *data_end + vhd_footer::kSize != size_now ? EndDataAt(image, *data_end) : QL_SUCCESS();
}

QlStatus CompactSparse(QlVhdImage *image, uint64_t file_size, Progress &progress, QlVhdCompactResult *result) {
    Plan plan = PinnedPlan(image, file_size);
    QL_TRY(Weigh(image, progress, &plan));
    QL_TRY(RefuseOverlaps(image, plan));
    for (const uint32_t block : plan.freed) QL_TRY(StoreBatEntry(image, block, kVhdBatUnused));
    if (!plan.freed.empty()) QL_TRY(Sync(image));
    result->blocks_freed = plan.freed.size();
    uint64_t data_end = 0;
    QL_TRY(PackAndEnd(image, plan, file_size, progress, &data_end, &result->blocks_moved));
    return PunchHoles(image, plan, data_end);
}

QlStatus Compact(const char *path, QlVhdCompactResult *out, QlVhdProgress progress, void *context) {
    OpImage image;
    QL_TRY(OpenForOperation(path, &image));
    // A fixed image is preallocated by design: holes would only fragment it (QlVhdDiscard punches on request).
    if (QlVhdIsFixed(image.get())) return QL_STATUS(kQlNotSupported);
    uint64_t allocated_before = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &out->bytes_before));
    QL_TRY(QlVhdFileGetAllocatedSize(&image->file, &allocated_before));
    const uint64_t units = AllocatedUnits(image.get()).size();
    Progress report(progress, context, 2 * units * UnitSize(image.get()));
    QL_TRY(report.Report(0));
    QL_TRY(CompactSparse(image.get(), out->bytes_before, report, out));
    uint64_t allocated_after = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &out->bytes_after));
    QL_TRY(QlVhdFileGetAllocatedSize(&image->file, &allocated_after));
    out->bytes_returned = allocated_before > allocated_after ? allocated_before - allocated_after : 0;
    return report.Report(UINT64_MAX);
}

}  // namespace

QlStatus PackBlocks(QlVhdImage *image, Progress &progress) {
    uint64_t file_size = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &file_size));
    Plan plan = PinnedPlan(image, file_size);
    for (const Unit &unit : AllocatedUnits(image)) plan.kept.push_back({unit, {}});
    QL_TRY(RefuseOverlaps(image, plan));
    uint64_t data_end = 0;
    uint64_t moved = 0;
    return PackAndEnd(image, plan, file_size, progress, &data_end, &moved);
}

}  // namespace vhd_ops

extern "C" QLVHD_API QlStatus QlVhdCompact(const char *path, QlVhdCompactResult *result, QlVhdProgress progress,
                                           void *context) {
    const QlExportedCall exported_call;
    QlVhdCompactResult local{};
    QlVhdCompactResult *out = result != nullptr ? result : &local;
    *out = {};
    return VhdOpsGuard([&] { return vhd_ops::Compact(path, out, progress, context); });
}

// Repair: fixes what the check finds where there is exactly one sound fix.
//
// Write order, designed for interruption at any write. Every step leaves an
// image that a re-run of repair takes up again, and no step destroys the
// only sound copy of anything; each step reaches the device (fsync) before
// the next one starts:
//   0. Footer copies alike but for their Checksum get it back (the copy at
//      offset 0 first, then the trailing one); a header whose only fault is
//      its Checksum gets it back (one sector).
//   1. A block that runs past the end of the file: the sound footer is
//      written at the new end first, so the file grows with a valid footer
//      as its last 512 bytes (what lies between reads as zeros).
//   2. BAT entries that point past the end of the file or into the metadata
//      are cleared, sector by sector of the BAT. A torn write leaves each
//      entry as it was or cleared; both are what the analysis expects.
//   3. A damaged footer copy at offset 0 is rebuilt from the trailing footer
//      (intact, as it was the sound one).
//   4. A trailing footer that is missing, damaged or not at the end is
//      written behind the last block while the file still ends where it did,
//      and only once that footer is durable is the file cut behind it.
//   5. A commit into the parent that was interrupted is finished by commit,
//      in its own write order, once the steps above are durable.
//   6. Leaked space that check still finds is given back by compaction, in
//      its own write order.
// Footers keep their Time Stamp and Unique Id: children stay linked and the
// image keeps its identity.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "vhd_ops/check.h"

namespace {

struct Action {
    uint32_t code = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string text;
};

// What the analysis decided.
struct Plan {
    uint32_t refusal = QLVHD_REPAIR_DONE;
    bool footer_checksum = false;   // step 0, both footer copies
    bool header_checksum = false;   // step 0
    std::array<uint8_t, vhd_footer::kSize> footer{};  // the sound footer
    bool extend = false;            // step 1
    std::vector<uint32_t> clear;    // step 2: BAT indexes
    bool rebuild_head = false;      // step 3
    bool rebuild_trailing = false;  // step 4
    uint64_t footer_at = 0;         // where the trailing footer belongs
    uint64_t cut = 0;               // bytes behind the footer's new place, cut in step 4
    std::vector<Action> actions;
    uint64_t bytes_lost = 0;
};

// Cleared entries reported one by one; the rest of a hostile BAT in one action.
constexpr size_t kDetailedEntries = 1000;

bool Overlaps(uint64_t start, uint64_t end, const VhdOpsRange &range) { return start < range.end && range.start < end; }

// The header's layout fields can be used to find where blocks lie.
bool LayoutUsable(const VhdFileLayout &layout) {
    constexpr uint64_t kHeaderEnd = vhd_header::kFileOffset + vhd_header::kSize;
    // Blocks larger than open serves are no layout to mend (nor to grow the file for).
    return layout.table_offset >= kHeaderEnd && layout.table_offset <= UINT32_MAX && layout.bitmap_size != 0 &&
           layout.unit_size() <= kVhdMaxUnitSize &&
           layout.bat_entries_needed <= QLVHD_INSPECT_MAX_BAT_ENTRIES &&
           layout.table_offset + layout.bat_bytes() <= layout.file_size;
}

void ClearOutsideEntries(const VhdFileLayout &layout, const std::vector<VhdOpsRange> &metadata, Plan *plan) {
    for (uint32_t i = 0; i < layout.bat.size(); ++i) {
        const uint32_t entry = layout.bat[i];
        if (entry == kVhdBatUnused) continue;
        const uint64_t start = uint64_t{entry} * kVhdSector;
        const uint64_t end = start + layout.unit_size();
        const auto inside = std::find_if(metadata.begin(), metadata.end(), [&](const VhdOpsRange &r) { return Overlaps(start, end, r); });
        std::string where;
        if (start >= layout.file_size) {
            where = "past the end of the file";
        } else if (inside != metadata.end()) {
            where = "into " + inside->owner;
        } else {
            continue;
        }
        plan->clear.push_back(i);
        plan->bytes_lost += layout.block_size;
        if (plan->clear.size() > kDetailedEntries) continue;
        plan->actions.push_back({QLVHD_REPAIRED_BAT_ENTRY, layout.table_offset + uint64_t{i} * 4, layout.block_size,
                                 "cleared the BAT entry of block " + std::to_string(i) + ", which pointed " + where +
                                     " (sector " + std::to_string(entry) + "): its " + std::to_string(layout.block_size) +
                                     " bytes of data are lost and read as the parent or as zeros"});
    }
    if (plan->clear.size() > kDetailedEntries) {
        const uint64_t more = plan->clear.size() - kDetailedEntries;
        const uint32_t first = plan->clear[kDetailedEntries];
        plan->actions.push_back({QLVHD_REPAIRED_BAT_ENTRY, layout.table_offset + uint64_t{first} * 4, more * layout.block_size,
                                 "cleared " + std::to_string(more) + " more BAT entries from block " + std::to_string(first) +
                                     " on that pointed outside the file or into the metadata: their " +
                                     std::to_string(more * layout.block_size) + " bytes of data are lost"});
    }
}

// End of what the image holds: every block kept, and metadata that ends
// inside the file. The file that repair leaves ends with its footer behind
// this end, so metadata that a growth brings inside counts as well: a second
// run would otherwise find it there and grow the file again.
uint64_t EndOfData(const VhdFileLayout &layout, const std::vector<VhdOpsRange> &metadata, const Plan &plan) {
    uint64_t end = 0;
    for (uint32_t i = 0; i < layout.bat.size(); ++i) {
        const uint32_t entry = layout.bat[i];
        // The cleared indexes are in ascending order.
        if (entry == kVhdBatUnused || std::binary_search(plan.clear.begin(), plan.clear.end(), i)) continue;
        end = std::max(end, uint64_t{entry} * kVhdSector + layout.unit_size());
    }
    // Each pass takes in at least one more range, so there are at most as many passes as ranges.
    for (bool grew = true; grew;) {
        grew = false;
        const uint64_t file_end = std::max(layout.file_size, end + vhd_footer::kSize);
        for (const VhdOpsRange &range : metadata) {
            if (range.end > end && range.end <= file_end) {
                end = range.end;
                grew = true;
            }
        }
    }
    return end;
}

// Where the trailing footer goes and what happens to the bytes around it.
void PlaceTrailingFooter(const VhdFileLayout &layout, uint64_t end, Plan *plan) {
    const uint64_t footer_now = layout.file_size - vhd_footer::kSize;
    const bool sound_there = std::equal(plan->footer.begin(), plan->footer.end(), layout.trailing.begin());
    // A device keeps its size: its footer stays pinned in the last sector, nothing is cut or extended.
    const bool pinned = !QlVhdFileCanBeCut(*layout.file.get());
    if (footer_now < end && !pinned) {
        plan->extend = true;
        plan->footer_at = end;
        plan->actions.push_back({QLVHD_REPAIRED_FILE_EXTENDED, footer_now, end - footer_now,
                                 "extended the file by " + std::to_string(end - footer_now) +
                                     " bytes to hold its last block, with the footer behind it"});
        return;
    }
    // Less than a block behind the data is alignment padding, as check sees it.
    if (pinned || footer_now - end < layout.unit_size()) {
        plan->footer_at = footer_now;
        if (sound_there) return;
        plan->rebuild_trailing = true;
        plan->actions.push_back({QLVHD_REPAIRED_TRAILING_FOOTER, footer_now, 0,
                                 std::string("rebuilt the trailing footer from the footer copy at offset 0") +
                                     (layout.trailing_valid ? " (they differed)" : "")});
        return;
    }
    plan->rebuild_trailing = true;
    plan->footer_at = end;
    plan->cut = layout.file_size - (end + vhd_footer::kSize);
    plan->actions.push_back({QLVHD_REPAIRED_TRAILING_FOOTER, end, 0,
                             "wrote the trailing footer behind the last block, at offset " + std::to_string(end)});
    plan->actions.push_back({QLVHD_REPAIRED_CUT, end + vhd_footer::kSize, plan->cut,
                             "cut " + std::to_string(plan->cut) + " bytes past the last block"});
}

void AnalyseSparse(VhdFileLayout &layout, Plan *plan) {
    plan->header_checksum = VhdOpsHeaderChecksumOnly(layout);
    if (!(layout.header_valid || plan->header_checksum) || !LayoutUsable(layout)) {
        plan->refusal = QLVHD_REPAIR_HEADER_UNREADABLE;
        return;
    }
    if (plan->header_checksum) {
        plan->actions.push_back({QLVHD_REPAIRED_HEADER_CHECKSUM, vhd_header::kFileOffset + vhd_header::kChecksum, 0,
                                 "gave the dynamic header its Checksum back (its layout fields agree with the file; "
                                 "its parent link may be half rewritten: run set-parent again if the parent is not found)"});
    }
    // Open uses the copy at offset 0 of a sparse image; it is the sound one whenever it is valid.
    const auto &sound = layout.head_valid ? layout.head : layout.trailing;
    plan->footer = sound;
    const std::vector<VhdOpsRange> metadata = layout.MetadataRanges();
    ClearOutsideEntries(layout, metadata, plan);
    PlaceTrailingFooter(layout, EndOfData(layout, metadata, *plan), plan);
    if (!layout.head_valid) {
        plan->rebuild_head = true;
        plan->actions.push_back({QLVHD_REPAIRED_FOOTER_COPY, 0, 0, "rebuilt the footer copy at offset 0 from the trailing footer"});
    }
    // Actions in the order they are carried out.
    std::stable_sort(plan->actions.begin(), plan->actions.end(), [](const Action &a, const Action &b) {
        const auto rank = [](uint32_t code) {
            switch (code) {
                case QLVHD_REPAIRED_HEADER_CHECKSUM: return 0;
                case QLVHD_REPAIRED_FILE_EXTENDED: return 1;
                case QLVHD_REPAIRED_BAT_ENTRY: return 2;
                case QLVHD_REPAIRED_FOOTER_COPY: return 3;
                default: return 4;
            }
        };
        return rank(a.code) < rank(b.code);
    });
}

// Footer copies alike but for their Checksum, over a layout that holds
// together: the Checksum is all there is to mend.
void AnalyseFooterChecksum(const VhdFileLayout &layout, Plan *plan) {
    plan->footer_checksum = true;
    plan->footer = layout.head;
    store_be32(plan->footer.data() + vhd_footer::kChecksum, VhdStructChecksum(plan->footer, vhd_footer::kChecksum));
    plan->actions.push_back({QLVHD_REPAIRED_FOOTER_CHECKSUM, vhd_footer::kChecksum, 0,
                             "gave both footer copies their Checksum back (they agree, and their layout fields agree "
                             "with the file)"});
}

Plan Analyse(VhdFileLayout &layout) {
    Plan plan;
    if (VhdOpsFooterChecksumOnly(layout)) {
        AnalyseFooterChecksum(layout, &plan);
        return plan;
    }
    const bool any_sound = layout.file_size >= vhd_footer::kSize && (layout.trailing_valid || layout.head_valid);
    const uint32_t type = layout.disk_type;
    if (!any_sound || (type != kVhdDiskFixed && type != kVhdDiskDynamic && type != kVhdDiskDifferencing)) {
        plan.refusal = QLVHD_REPAIR_NO_SOUND_FOOTER;
        return plan;
    }
    // A fixed image has no second copy and no blocks: with a sound footer there is nothing to rebuild.
    if (layout.sparse()) AnalyseSparse(layout, &plan);
    return plan;
}

// Only the BAT sectors that hold a cleared entry are rewritten.
QlStatus ClearEntries(VhdFileLayout &layout, const Plan &plan) {
    std::array<uint8_t, kVhdSector> sector{};
    uint64_t loaded = UINT64_MAX;
    for (size_t n = 0; n < plan.clear.size(); ++n) {
        const uint64_t at = layout.table_offset + uint64_t{plan.clear[n]} * 4;
        const uint64_t start = layout.table_offset + (at - layout.table_offset) / kVhdSector * kVhdSector;
        if (start != loaded) {
            QL_TRY(layout.file.ReadAt(start, sector));
            loaded = start;
        }
        store_be32(sector.data() + (at - start), kVhdBatUnused);
        const bool last_in_sector = n + 1 == plan.clear.size() ||
                                    layout.table_offset + (uint64_t{plan.clear[n + 1]} * 4) / kVhdSector * kVhdSector != start;
        if (last_in_sector) QL_TRY(layout.file.WriteAt(start, sector));
    }
    return plan.clear.empty() ? QL_SUCCESS() : layout.file.Flush();
}

QlStatus Execute(VhdFileLayout &layout, const Plan &plan) {
    VhdOpsFile &file = layout.file;
    if (plan.footer_checksum) {
        // The copy that open reads first; a cut before the other leaves one sound copy to rebuild it from.
        QL_TRY(file.WriteAt(0, plan.footer));
        QL_TRY(file.Flush());
        QL_TRY(file.WriteAt(layout.file_size - vhd_footer::kSize, plan.footer));
        QL_TRY(file.Flush());
    }
    if (plan.header_checksum) {
        std::array<uint8_t, 4> checksum{};
        store_be32(checksum.data(), VhdStructChecksum(layout.header, vhd_header::kChecksum));
        QL_TRY(file.WriteAt(vhd_header::kFileOffset + vhd_header::kChecksum, checksum));
        QL_TRY(file.Flush());
    }
    if (plan.extend) {
        QL_TRY(file.WriteAt(plan.footer_at, plan.footer));
        QL_TRY(file.Flush());
    }
    QL_TRY(ClearEntries(layout, plan));
    if (plan.rebuild_head) {
        QL_TRY(file.WriteAt(0, plan.footer));
        QL_TRY(file.Flush());
    }
    if (plan.rebuild_trailing) {
        QL_TRY(file.WriteAt(plan.footer_at, plan.footer));
        QL_TRY(file.Flush());
    }
    if (plan.cut != 0) {
        QL_TRY(file.Truncate(plan.footer_at + vhd_footer::kSize));
        QL_TRY(file.Flush());
    }
    return QL_SUCCESS();
}

// Step 6 (and what a dry run would do in it): leaked space goes back as
// compaction gives it, when the image opens with its chain (compaction needs
// the parent to weigh a child's blocks).
QlStatus ReturnLeaks(const char *path, bool dry_run, Plan *plan) {
    QlVhdCheckSummary check{};
    QL_TRY(QlVhdCheck(path, nullptr, nullptr, &check));
    // Compaction moves blocks: it is for images whose structure is otherwise sound.
    if (check.leaks == 0 || check.corruptions != 0) return QL_SUCCESS();
    {
        VhdOpsImage probe;
        if (QlFailed(VhdOpsOpenShared(path, 1, &probe))) {
            QlOsSetLastError(0);
            return QL_SUCCESS();
        }
        // A fixed image's leak (bytes between its disk and its footer) is no
        // space that compaction can give back: it stays reported, not claimed.
        if (QlVhdIsFixed(probe.get())) return QL_SUCCESS();
    }
    uint64_t returned = check.leaked_bytes;
    if (!dry_run) {
        QlVhdCompactResult result{};
        QL_TRY(QlVhdCompact(path, &result, nullptr, nullptr));
        returned = result.bytes_before - result.bytes_after;
    }
    // A repair reports what compaction gave back, and nothing when it gave back nothing.
    if (returned == 0) return QL_SUCCESS();
    plan->actions.push_back({QLVHD_REPAIRED_LEAK, 0, returned,
                             std::to_string(returned) + " bytes of leaked space given back by compaction"});
    return QL_SUCCESS();
}

// Step 5: a commit of the image that stopped half way (by the engine's rule:
// its link, and each below it down to the base, pending) is finished as
// commit finishes it; the base then holds what the image read. An image
// whose chain does not open has none to finish.
QlStatus FinishCommit(const char *path, bool dry_run, Plan *plan) {
    const VhdOpsPendingCommit commit = VhdOpsFindPendingCommit(path, false);
    if (commit.depth == 0) return QL_SUCCESS();
    const std::string &base_path = commit.base;
    if (!dry_run) {
        const QlStatus finished = QlVhdCommitTo(path, base_path.c_str(), 0, nullptr, nullptr);
        if (QlFailed(finished)) {
            plan->refusal = QLVHD_REPAIR_COMMIT_UNFINISHED;
            return finished;
        }
    }
    plan->actions.push_back({QLVHD_REPAIRED_COMMIT_FINISHED, vhd_header::kFileOffset + vhd_header::kPendingParentTimeStamp,
                             0, "finished the interrupted commit into '" + base_path +
                                    "': it holds the data the image read, and the image is empty"});
    return QL_SUCCESS();
}

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdRepair(const char *path, uint32_t flags, QlVhdRepairCallback callback, void *context,
                                          QlVhdRepairSummary *summary) {
    const QlExportedCall exported_call;
    if (path == nullptr || (flags & ~QLVHD_REPAIR_DRY_RUN) != 0) return QL_INVALID_ARG();
    if (summary != nullptr) *summary = QlVhdRepairSummary{};
    return VhdOpsGuard([&] {
        const bool dry_run = (flags & QLVHD_REPAIR_DRY_RUN) != 0;
        Plan plan;
        {
            VhdFileLayout layout;
            QL_TRY(layout.Load(path, !dry_run));
            plan = Analyse(layout);
            if (plan.refusal == QLVHD_REPAIR_DONE && !dry_run) QL_TRY(Execute(layout, plan));
        }
        QlVhdRepairSummary tally{};
        tally.refusal = plan.refusal;
        if (plan.refusal != QLVHD_REPAIR_DONE) {
            if (summary != nullptr) *summary = tally;
            return QL_INVALID_ARG();
        }
        const QlStatus finished = FinishCommit(path, dry_run, &plan);
        if (QlFailed(finished)) {
            tally.refusal = plan.refusal;
            if (summary != nullptr) *summary = tally;
            return finished;
        }
        QL_TRY(ReturnLeaks(path, dry_run, &plan));
        tally.actions = static_cast<uint32_t>(plan.actions.size());
        tally.blocks_cleared = static_cast<uint32_t>(plan.clear.size());
        tally.bytes_lost = plan.bytes_lost;
        tally.bytes_cut = plan.cut;
        if (summary != nullptr) *summary = tally;
        for (const Action &a : plan.actions) {
            const QlVhdRepairAction action{a.code, 0, a.offset, a.length, a.text.c_str()};
            if (callback != nullptr) callback(context, &action);
        }
        return QL_SUCCESS();
    });
}

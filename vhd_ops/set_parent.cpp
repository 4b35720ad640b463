// set-parent: a differencing child pointed at its moved or renamed parent.
//
// Write order, designed for interruption at any write:
//   1. The new paths go into the locator data areas that the child's entries
//      name (areas of the child that hold nothing else), then reach the device.
//   2. The header with the new entries, Parent Unicode Name and (forced)
//      identity is written in one piece and reaches the device.
// An interruption after step 1 leaves the old header over the new paths: the
// child points nowhere useful (its parent had moved anyway) and a re-run
// finishes. A power cut can tear step 2 between the header's two sectors;
// each half is then a sound state of its own and only the Checksum disagrees,
// which repair gives back (the layout fields are the same in both states),
// after which a re-run finishes. The child's footer, and with it its
// identity, is never written: children of the child stay linked. The parent
// is judged by open's rule: one into which a commit of the child was
// interrupted keeps its link (the commit's coming Time Stamp with it), so
// that committing again finishes.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "vhd_ops/inspect.h"

namespace {

// A locator's data area as read from the child, to be rewritten in place.
struct Area {
    const VhdOpsLocator *entry = nullptr;
    std::vector<uint8_t> bytes;  // zeroed, the size the entry reserves
};

// The data area that the child's entry of this kind names (none without
// such an entry); refused when it is not an area of its own inside the file.
QlStatus FindArea(const VhdFileLayout &child, const char (&code)[5], Area *area) {
    const auto found = std::find_if(child.locators.begin(), child.locators.end(), [&](const VhdOpsLocator &l) { return l.Is(code); });
    if (found == child.locators.end()) return QL_SUCCESS();
    const uint64_t reserved = found->ReservedBytes();
    // Only areas that lie in the file, clear of the header and the BAT, are written.
    const uint64_t header_end = vhd_header::kFileOffset + vhd_header::kSize;
    const uint64_t bat_end = child.table_offset + child.bat_bytes();
    const bool inside = found->offset >= header_end && reserved <= kVhdRelativePathSize &&
                        found->offset + reserved <= child.file_size - vhd_footer::kSize;
    const uint64_t end = found->offset + reserved;
    const bool clear_of_bat = end <= child.table_offset || found->offset >= bat_end;
    // Nor does it write over a block's bitmap or data.
    const bool clear_of_blocks = std::none_of(child.bat.begin(), child.bat.end(), [&](uint32_t entry) {
        const uint64_t start = uint64_t{entry} * kVhdSector;
        return entry != kVhdBatUnused && start < end && found->offset < start + child.unit_size();
    });
    if (!inside || !clear_of_bat || !clear_of_blocks) return QL_INVALID_ARG();
    area->entry = &*found;
    area->bytes.assign(QlBoundedSize(reserved), 0);  // at most a relative path's size
    return QL_SUCCESS();
}

// Whether the parent is the one the child was made over, by open's own rule.
void CompareIdentity(const VhdFileLayout &child, const QlVhdImage *parent, QlVhdSetParentResult *result) {
    const QlVhdParentIdentity identity = QlVhdCompareParent(child.header.data(), parent->footer);
    result->unique_id_differed = identity.unique_id_differs ? 1 : 0;
    result->time_stamp_differed = identity.time_stamp_differs ? 1 : 0;
    result->commit_interrupted = identity.commit_pending ? 1 : 0;
}

QlStatus WriteNewLink(VhdFileLayout &child, const QlVhdImage *parent, const char *parent_path, bool keep_identity) {
    Area absolute;
    Area relative;
    QL_TRY(FindArea(child, "W2ku", &absolute));
    QL_TRY(FindArea(child, "W2ru", &relative));
    if (absolute.entry == nullptr && relative.entry == nullptr) return QL_INVALID_ARG();
    std::array<uint8_t, vhd_header::kSize> header = child.header;
    std::memset(header.data() + vhd_header::kParentUnicodeName, 0, vhd_header::kParentUnicodeNameSize);
    uint8_t *locators = header.data() + vhd_header::kParentLocators;
    const auto place = [&](Area &a) {
        return a.entry == nullptr ? QlVhdLocatorArea{}
                                  : QlVhdLocatorArea{locators + size_t{a.entry->index} * vhd_locator::kSize, a.bytes, a.entry->offset};
    };
    QL_TRY(QlVhdRecordParent(parent, parent_path, child.path.c_str(), header.data(), place(absolute), place(relative)));
    if (keep_identity) {
        // A parent whose Time Stamp the child does not record stays so, and
        // the coming Time Stamp of an interrupted commit stays beside it.
        std::memcpy(header.data() + vhd_header::kParentUniqueId, child.header.data() + vhd_header::kParentUniqueId, 20);
    } else {
        // A new identity: no commit into the parent that the child recorded before is pending any more.
        store_be32(header.data() + vhd_header::kPendingParentTimeStamp, 0);
    }
    store_be32(header.data() + vhd_header::kChecksum, VhdStructChecksum(header, vhd_header::kChecksum));
    for (const Area *a : {&absolute, &relative}) {
        if (a->entry != nullptr) QL_TRY(child.file.WriteAt(a->entry->offset, a->bytes));
    }
    QL_TRY(child.file.Flush());
    QL_TRY(child.file.WriteAt(vhd_header::kFileOffset, header));
    return child.file.Flush();
}

QlStatus SetParent(const char *child_path, const char *parent_path, bool force, QlVhdSetParentResult *result) {
    VhdFileLayout child;
    QL_TRY(child.Load(child_path, true));
    const bool usable = child.Unusable().empty() && child.trailing_valid && child.header_valid;
    if (!usable || !child.differencing()) return QL_INVALID_ARG();
    VhdOpsImage parent;
    QL_TRY(VhdOpsOpenShared(parent_path, 1, &parent));
    // The child under another name is no parent of its own.
    if (parent->file_id == child.id) return QL_INVALID_ARG();
    CompareIdentity(child, parent.get(), result);
    const bool differs = result->unique_id_differed != 0 || result->time_stamp_differed != 0;
    if (differs && !force) return QL_INVALID_ARG();
    QL_TRY(WriteNewLink(child, parent.get(), parent_path, !differs));
    result->relinked = differs ? 1 : 0;
    return QL_SUCCESS();
}

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdSetParent(const char *child_path, const char *parent_path, uint32_t flags,
                                             QlVhdSetParentResult *result) {
    const QlExportedCall exported_call;
    if (child_path == nullptr || parent_path == nullptr || (flags & ~QLVHD_SET_PARENT_FORCE) != 0) return QL_INVALID_ARG();
    QlVhdSetParentResult answer{};
    const QlStatus status =
        VhdOpsGuard([&] { return SetParent(child_path, parent_path, (flags & QLVHD_SET_PARENT_FORCE) != 0, &answer); });
    if (result != nullptr) *result = answer;
    return status;
}

// The structure check: everything the library's open validates, and what it
// does not look at: blocks outside the file, inside the metadata or on top of
// each other, footer copies that disagree, space that nothing uses, the
// parent's identity. Read-only.
#include "vhd_ops/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using Range = VhdOpsRange;

constexpr uint32_t kFooterFormatVersion = 0x00010000;

// The 24 characters hold the longest result, "0x" with 16 digits and the terminator (19). The cast
// matches %llx where uint64_t is another type than unsigned long long.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The end is exclusive: a range of 512 bytes at 2048 reads "bytes 2048 to 2560".
std::string Span(const Range &range) { return "bytes " + std::to_string(range.start) + " to " + std::to_string(range.end); }

// 36 characters of the textual form plus the terminator.
std::string Uuid(const uint8_t *uuid) {
    char text[37];
    QlVhdFormatUuid(uuid, text);
    return text;
}

std::string TimeStamp(uint32_t time_stamp) {
    char text[32];
    QlVhdFormatTimeStamp(time_stamp, text);
    return text;
}

// What is wrong with a footer or header copy; empty when nothing is.
std::string StructProblem(std::span<const uint8_t> bytes, const char (&cookie)[8], size_t checksum_offset) {
    // The cookie is tested first, so a block of foreign bytes is reported as such and not as a
    // checksum error. The array has no room for a terminator, hence the explicit length of 8 when
    // it becomes a string.
    if (std::memcmp(bytes.data(), cookie, 8) != 0) return "has no '" + std::string(cookie, 8) + "' cookie";
    const uint32_t stored = load_be32(bytes.data() + checksum_offset);
    const uint32_t computed = VhdStructChecksum(bytes, checksum_offset);
    if (stored == computed) return {};
    return "has Checksum " + Hex(stored) + " where its bytes give " + Hex(computed);
}

struct FooterField {
    size_t start;
    const char *name;
};

// The footer field that holds the byte.
FooterField FooterFieldAt(size_t byte) {
    // The entries must stay in ascending order of start: the loop below keeps the last one that
    // begins at or before the byte. Byte 50 passes the starts up to Current Size (48) and stops
    // short of Disk Geometry (56), so it yields Current Size.
    static constexpr FooterField kFields[] = {
        {vhd_footer::kCookie, "Cookie"},
        {vhd_footer::kFeatures, "Features"},
        {vhd_footer::kFormatVersion, "File Format Version"},
        {vhd_footer::kDataOffset, "Data Offset"},
        {vhd_footer::kTimeStamp, "Time Stamp"},
        {vhd_footer::kCreatorApp, "Creator Application"},
        {vhd_footer::kCreatorVersion, "Creator Version"},
        {vhd_footer::kCreatorHost, "Creator Host OS"},
        {vhd_footer::kOriginalSize, "Original Size"},
        {vhd_footer::kCurrentSize, "Current Size"},
        {vhd_footer::kCylinders, "Disk Geometry"},
        {vhd_footer::kDiskType, "Disk Type"},
        {vhd_footer::kChecksum, "Checksum"},
        {vhd_footer::kUniqueId, "Unique Id"},
        {vhd_footer::kSavedState, "Saved State"},
        {vhd_footer::kSavedState + 1, "Reserved bytes"}};
    FooterField found = kFields[0];
    for (const FooterField &field : kFields) {
        if (byte >= field.start) found = field;
    }
    return found;
}

class Checker {
  public:
    explicit Checker(VhdFileLayout &layout) : layout_(layout) {}
    [[nodiscard]] std::vector<VhdOpsFinding> Run();
    // What the dynamic header's layout fields lay out (BAT, blocks, locator
    // data, the space between them) holds together, taking the fields as they are.
    [[nodiscard]] bool LayoutHoldsTogether();

  private:
    void Corrupt(uint32_t code, uint64_t offset, std::string text, QlStatus status = {}) {
        findings_.push_back({QLVHD_FINDING_CORRUPTION, code, offset, 0, std::move(text), status});
    }
    void Leak(uint32_t code, uint64_t offset, uint64_t length, std::string text) {
        findings_.push_back({QLVHD_FINDING_LEAK, code, offset, length, std::move(text), {}});
    }
    void CheckFooters();
    void CheckFixedLength();
    [[nodiscard]] bool CheckHeader();
    [[nodiscard]] bool CheckHeaderFields();
    void CollectMetadata();
    void CheckBlocks();
    void CheckOverlaps();
    void CheckUnusedSpace();
    [[nodiscard]] bool HoldsData(uint64_t start, uint64_t end, uint64_t unit);
    void CheckParent();
    void CheckParentAt(const std::string &path);
    void CheckParentIdentity(const VhdFileLayout &parent);
    void CheckLibraryOpen();
    [[nodiscard]] uint64_t data_end() const { return layout_.file_size - vhd_footer::kSize; }

    VhdFileLayout &layout_;
    std::vector<VhdOpsFinding> findings_;
    std::vector<Range> metadata_;
    std::vector<Range> blocks_;
    bool checksum_only_ = false;  // a Checksum is the only fault of the footers or the header
};

std::vector<VhdOpsFinding> Checker::Run() {
    if (layout_.file_size < vhd_footer::kSize) {
        Corrupt(QLVHD_FOUND_FILE_TOO_SHORT, 0,
                "the file is " + std::to_string(layout_.file_size) + " bytes long, too short for a footer");
    } else {
        CheckFooters();
        if (!layout_.sparse()) {
            CheckFixedLength();
        } else if (CheckHeader()) {
            // The order matters: CheckBlocks compares with the metadata ranges, and the two checks
            // after it need the blocks it collects. None of them runs when CheckHeader returns
            // false, because the table offset, unit size or BAT they build on is then unusable.
            CollectMetadata();
            CheckBlocks();
            CheckOverlaps();
            CheckUnusedSpace();
            if (layout_.differencing()) CheckParent();
        }
    }
    // Runs whatever was found before, even for a file too short for a footer, so the findings also
    // tell whether the library refuses the image.
    CheckLibraryOpen();
    return std::move(findings_);
}

bool Checker::LayoutHoldsTogether() {
    if (!CheckHeaderFields()) return false;
    CollectMetadata();
    CheckBlocks();
    CheckOverlaps();
    CheckUnusedSpace();
    return findings_.empty();
}

void Checker::CheckFooters() {
    if (VhdOpsFooterChecksumOnly(layout_)) {
        checksum_only_ = true;
        Corrupt(QLVHD_FOUND_FOOTER_CHECKSUM, vhd_footer::kChecksum,
                "both footer copies have Checksum " + Hex(load_be32(layout_.head.data() + vhd_footer::kChecksum)) +
                    " where their bytes give " + Hex(VhdStructChecksum(layout_.head, vhd_footer::kChecksum)) +
                    "; they agree and their layout fields agree with the file, so repair gives the Checksum back");
        return;
    }
    const std::string trailing = StructProblem(layout_.trailing, vhd_footer::kCookieText, vhd_footer::kChecksum);
    if (!trailing.empty()) Corrupt(QLVHD_FOUND_TRAILING_FOOTER, data_end(), "the trailing footer " + trailing);
    const uint32_t type = layout_.disk_type;
    if (type != kVhdDiskFixed && type != kVhdDiskDynamic && type != kVhdDiskDifferencing) {
        Corrupt(QLVHD_FOUND_DISK_TYPE, vhd_footer::kDiskType,
                "Disk Type " + std::to_string(type) + " is not fixed, dynamic or differencing");
    }
    if (!layout_.sparse()) return;
    const std::string head = StructProblem(layout_.head, vhd_footer::kCookieText, vhd_footer::kChecksum);
    if (!head.empty()) Corrupt(QLVHD_FOUND_FOOTER_COPY, 0, "the footer copy at offset 0 " + head);
    const auto [differs, _] = std::mismatch(layout_.head.begin(), layout_.head.end(), layout_.trailing.begin());
    if (head.empty() && trailing.empty() && differs != layout_.head.end()) {
        const FooterField field = FooterFieldAt(static_cast<size_t>(differs - layout_.head.begin()));
        Corrupt(QLVHD_FOUND_FOOTERS_DIFFER, field.start,
                std::string("the footer copy at offset 0 differs from the trailing footer in its ") + field.name);
    }
}

void Checker::CheckFixedLength() {
    const uint64_t needed = layout_.current_size + vhd_footer::kSize;
    if (layout_.file_size < needed) {
        Corrupt(QLVHD_FOUND_FIXED_TOO_SHORT, data_end(),
                "Current Size " + std::to_string(layout_.current_size) + " needs a file of " + std::to_string(needed) +
                    " bytes, but it has " + std::to_string(layout_.file_size));
    } else if (layout_.file_size > needed && QlVhdFileCanBeCut(*layout_.file.get())) {
        // (A device keeps its size: what lies in front of its pinned footer is free room.)
        const uint64_t extra = layout_.file_size - needed;
        Leak(QLVHD_FOUND_FIXED_PADDING, layout_.current_size, extra,
             std::to_string(extra) + " bytes lie between the disk data and the footer");
    }
}

bool Checker::CheckHeader() {
    constexpr uint64_t kAt = vhd_header::kFileOffset;
    const std::string problem = StructProblem(layout_.header, vhd_header::kCookieText, vhd_header::kChecksum);
    if (!problem.empty() && VhdOpsHeaderChecksumOnly(layout_)) {
        checksum_only_ = true;
        Corrupt(QLVHD_FOUND_HEADER, kAt,
                "the dynamic header " + problem + "; its layout fields agree with the file, so repair gives it back");
    } else if (!problem.empty()) {
        Corrupt(QLVHD_FOUND_HEADER, kAt, "the dynamic header " + problem);
        return false;
    }
    return CheckHeaderFields();
}

bool Checker::CheckHeaderFields() {
    constexpr uint64_t kAt = vhd_header::kFileOffset;
    if (layout_.table_offset < kAt + vhd_header::kSize || layout_.table_offset > UINT32_MAX) {
        Corrupt(QLVHD_FOUND_TABLE_OFFSET, kAt + vhd_header::kTableOffset,
                "Table Offset " + std::to_string(layout_.table_offset) + " does not lie behind the dynamic header within 4 GiB");
        return false;
    }
    if (layout_.bitmap_size == 0) {
        Corrupt(QLVHD_FOUND_BLOCK_SIZE, kAt + vhd_header::kBlockSize,
                "Block Size " + std::to_string(layout_.block_size) + " is not a multiple of 512");
        return false;
    }
    if (uint64_t{layout_.max_table_entries} * layout_.block_size < layout_.current_size) {
        Corrupt(QLVHD_FOUND_SHORT_BAT, kAt + vhd_header::kMaxTableEntries,
                "Max Table Entries " + std::to_string(layout_.max_table_entries) + " cover less than Current Size " +
                    std::to_string(layout_.current_size));
    }
    if (layout_.bat_entries_needed > QLVHD_INSPECT_MAX_BAT_ENTRIES) {
        Corrupt(QLVHD_FOUND_BAT_TOO_LARGE, kAt + vhd_header::kMaxTableEntries, "the BAT is too large to check");
        return false;
    }
    return true;
}

// Footer copy, header, BAT and the locators' data areas.
void Checker::CollectMetadata() {
    metadata_ = layout_.MetadataRanges();
    for (const Range &range : metadata_) {
        // Such a range stays in the list, so blocks are still compared with it.
        if (range.end > data_end()) {
            Corrupt(QLVHD_FOUND_METADATA_PAST_END, range.entry_offset,
                    range.owner + " (" + Span(range) + ") runs past the end of the data");
        }
    }
}

void Checker::CheckBlocks() {
    for (size_t i = 0; i < layout_.bat.size(); ++i) {
        if (layout_.bat[i] == kVhdBatUnused) continue;
        // A BAT entry counts sectors; in 32 bits the byte offset would wrap from 4 GiB on.
        const uint64_t start = uint64_t{layout_.bat[i]} * kVhdSector;
        // The last member is the file offset of the BAT entry, four bytes each: block 3 has its
        // entry at the table offset plus 12. Findings about a block point there and not at the
        // block.
        const Range block{start, start + layout_.unit_size(), "block " + std::to_string(i), layout_.table_offset + i * 4};
        // Kept before the tests below, so that a misplaced block still takes part in the overlap
        // and unused space checks.
        blocks_.push_back(block);
        // A block may end exactly where the trailing footer begins.
        if (block.end > data_end()) {
            Corrupt(QLVHD_FOUND_BLOCK_PAST_END, block.entry_offset,
                    block.owner + " (" + Span(block) + ") runs past the end of the data at " + std::to_string(data_end()));
        }
        for (const Range &meta : metadata_) {
            // Both ranges exclude their end, so a block that starts where the metadata ends
            // doesn't touch it. A block that meets several metadata ranges gets a finding for
            // each.
            if (block.start < meta.end && meta.start < block.end) {
                Corrupt(QLVHD_FOUND_BLOCK_IN_METADATA, block.entry_offset,
                        block.owner + " (" + Span(block) + ") lies inside " + meta.owner + " (" + Span(meta) + ")");
            }
        }
    }
}

void Checker::CheckOverlaps() {
    std::vector<Range> sorted = blocks_;
    // Stable, so that of two entries naming the same place the one with the higher block number is
    // reported as overlapping the lower.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        // Comparing neighbours is enough because all blocks have the same length: a block that
        // reaches into any earlier one also reaches into the one sorted just before it. Three
        // entries with the same offset give two findings.
        const Range &before = sorted[i - 1];
        if (sorted[i].start < before.end) {
            Corrupt(QLVHD_FOUND_BLOCK_OVERLAP, sorted[i].entry_offset,
                    sorted[i].owner + " (" + Span(sorted[i]) + ") overlaps " + before.owner + " (" + Span(before) + ")");
        }
    }
}

// True when [start, end) holds storage that nothing uses. A discard punches
// a freed block out, which leaves at most the file-system page at each of
// its ends: a range that has holes is a leak only where it holds, beyond a
// page at each block boundary in it, at least half a block of storage.
bool Checker::HoldsData(uint64_t start, uint64_t end, uint64_t unit) {
    constexpr uint64_t kPage = 4096;
    const uint64_t allowance = (QlDivRoundUp(end - start, unit) + 1) * kPage;
    uint64_t held = 0;
    for (uint64_t at = start; at < end;) {
        uint64_t data = 0;
        uint64_t data_end = 0;
        if (QlFailed(QlVhdFileNextData(layout_.file.get(), at, &data, &data_end))) return true;
        if (data >= end) break;
        if (data_end <= std::max(at, data)) return true;  // an answer that does not move on: taken as data
        if (data <= start && data_end >= end) return true;  // no hole at all
        held += std::min(end, data_end) - data;
        at = data_end;
    }
    return held >= allowance + unit / 2;
}

// Space between the things that own bytes, and between them and the
// trailing footer, where a whole block would fit: less is alignment padding,
// as other tools leave it (Windows aligns block data to 4 KiB and more). So
// is the space from the metadata up to the next 4 KiB boundary when the first
// block begins on one: compaction keeps such blocks on that lattice. Space in
// front of the BAT is no leak either: no block may lie there and no operation
// can give it back (a BAT grown past the locator data left its old place).
void Checker::CheckUnusedSpace() {
    const uint64_t unit = layout_.unit_size();
    std::vector<Range> used = metadata_;
    used.insert(used.end(), blocks_.begin(), blocks_.end());
    for (const Range &area : layout_.FixedPathAreas()) used.push_back({area.start, std::min(area.end, data_end()), area.owner, 0});
    std::sort(used.begin(), used.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    // On a device the room in front of the pinned footer is free for blocks: no leak is weighed there.
    if (QlVhdFileCanBeCut(*layout_.file.get())) used.push_back({data_end(), layout_.file_size, "the trailing footer", 0});
    const auto first = std::min_element(blocks_.begin(), blocks_.end(),
                                        [](const Range &a, const Range &b) { return a.start < b.start; });
    const uint64_t first_block = first == blocks_.end() ? UINT64_MAX : first->start;
    uint64_t covered = 0;
    for (const Range &range : used) {
        // What lies past the end of the data is corruption, reported as such: no leak is weighed there.
        const uint64_t start = std::min(range.start, data_end());
        const uint64_t lattice = QlRoundUp(covered, kVhdLargestAlignment);
        if (range.start == first_block && start % kVhdLargestAlignment == 0 && start >= lattice) covered = lattice;
        const bool in_front_of_bat = start <= layout_.table_offset;
        if (start > covered && start - covered >= unit && !in_front_of_bat && HoldsData(covered, start, unit)) {
            Leak(QLVHD_FOUND_UNUSED_SPACE, covered, start - covered,
                 std::to_string(start - covered) + " bytes (to " + std::to_string(start) +
                     ") belong to no block or metadata");
        }
        covered = std::max(covered, std::min(range.end, data_end()));
    }
}

// The parent that open takes (its own search and identity rule), else empty.
std::string TakenParent(const std::string &path, bool unlocked) {
    char taken[4096];
    // The search uses the same lock mode as the check itself. A failure becomes an empty string,
    // which CheckParent takes as "open finds no parent".
    const QlStatus status = QlVhdFindParentWith(path.c_str(), unlocked ? QLVHD_OPEN_NO_LOCK : 0u, taken, sizeof taken);
    return QlFailed(status) ? std::string() : std::string(taken);
}

void Checker::CheckParent() {
    constexpr uint64_t kLocators = vhd_header::kFileOffset + vhd_header::kParentLocators;
    const std::string taken = TakenParent(layout_.path, layout_.unlocked);
    // With a parent that open takes, its place among the candidates; otherwise the first candidate
    // that exists. Checking the latter lets the findings say what is wrong with a parent that open
    // passed over.
    const auto found = !taken.empty() ? std::find(layout_.parent_candidates.begin(), layout_.parent_candidates.end(), taken)
                                      : std::find_if(layout_.parent_candidates.begin(), layout_.parent_candidates.end(),
                                                     [](const std::string &c) { return !QlFailed(QlOsFileExists(c.c_str())); });
    // The search may return a path that isn't spelled like any candidate; it is what open uses, so
    // it is checked directly.
    if (!taken.empty() && found == layout_.parent_candidates.end()) return CheckParentAt(taken);
    // Reached only when open takes no parent and no candidate exists.
    if (found == layout_.parent_candidates.end()) {
        std::string tried;
        for (const std::string &candidate : layout_.parent_candidates) tried += (tried.empty() ? " '" : ", '") + candidate + "'";
        QlOsSetLastError(0);  // the failed look-ups are the finding, not an error pending on the thread
        Corrupt(QLVHD_FOUND_PARENT_MISSING, kLocators,
                tried.empty() ? "no parent locator names a parent" : "the parent is not found; tried" + tried);
        return;
    }
    CheckParentAt(*found);
}

void Checker::CheckParentAt(const std::string &path) {
    constexpr uint64_t kLocators = vhd_header::kFileOffset + vhd_header::kParentLocators;
    VhdFileLayout parent;
    // Set before Load, so that the parent is read in the same lock mode as the child.
    parent.unlocked = layout_.unlocked;
    const QlStatus loaded = parent.Load(path.c_str());
    if (QlFailed(loaded)) {
        Corrupt(QLVHD_FOUND_PARENT_UNREADABLE, kLocators, "the parent cannot be read: cannot open '" + path + "'", loaded);
        return;
    }
    const std::string unusable = parent.Unusable();
    // Must precede the identity check, which reads the parent's footer.
    if (!unusable.empty()) {
        return Corrupt(QLVHD_FOUND_PARENT_UNREADABLE, kLocators, "the parent '" + path + "' cannot be read: " + unusable);
    }
    CheckParentIdentity(parent);
}

void Checker::CheckParentIdentity(const VhdFileLayout &parent) {
    constexpr uint64_t kAt = vhd_header::kFileOffset;
    const uint8_t *header = layout_.header.data();
    const uint8_t *footer = parent.footer();
    const QlVhdParentIdentity identity = QlVhdCompareParent(header, footer);
    if (identity.unique_id_differs) {
        Corrupt(QLVHD_FOUND_PARENT_UNIQUE_ID, kAt + vhd_header::kParentUniqueId,
                "Parent Unique ID " + Uuid(header + vhd_header::kParentUniqueId) + " is not the Unique Id " +
                    Uuid(footer + vhd_footer::kUniqueId) + " of the parent '" + parent.path + "'");
    }
    if (identity.time_stamp_differs) {
        Corrupt(QLVHD_FOUND_PARENT_TIME_STAMP, kAt + vhd_header::kParentTimeStamp,
                "Parent Time Stamp " + TimeStamp(load_be32(header + vhd_header::kParentTimeStamp)) +
                    " is not the Time Stamp " + TimeStamp(load_be32(footer + vhd_footer::kTimeStamp)) +
                    " of the parent '" + parent.path + "'");
    }
    if (identity.commit_pending) {
        Corrupt(QLVHD_FOUND_COMMIT_INTERRUPTED, kAt + vhd_header::kPendingParentTimeStamp,
                VhdOpsCommitInterrupted(parent.path, VhdOpsFindPendingCommit(layout_.path.c_str(), layout_.unlocked)));
    }
}

void Checker::CheckLibraryOpen() {
    VhdOpsImage image;
    const QlStatus status = VhdOpsOpenShared(layout_.path.c_str(), 0, &image, layout_.unlocked);
    // Open refuses every wrong Checksum: when that is the only fault, it is the reason.
    const char *text = checksum_only_ ? "the image does not open until its Checksum is given back" : "the image does not open";
    if (QlFailed(status)) Corrupt(QLVHD_FOUND_DOES_NOT_OPEN, 0, text, status);
}

}  // namespace

std::vector<VhdOpsFinding> VhdOpsCheckLayout(VhdFileLayout &layout) { return Checker(layout).Run(); }

VhdOpsPendingCommit VhdOpsFindPendingCommit(const char *path, bool unlocked) {
    VhdOpsImage chain;
    if (QlFailed(VhdOpsOpenShared(path, 1, &chain, unlocked))) {
        QlOsSetLastError(0);
        return {};
    }
    VhdOpsPendingCommit commit;
    const QlVhdImage *base = chain.get();
    for (; base->parent != nullptr && QlVhdCompareParent(base->header, base->parent->footer).commit_pending; ++commit.depth) {
        base = base->parent;
    }
    if (commit.depth != 0) commit.base = base->path.get();
    return commit;
}

std::string VhdOpsCommitInterrupted(const std::string &parent_path, const VhdOpsPendingCommit &commit) {
    if (commit.depth <= 1) return "a commit into '" + parent_path + "' was interrupted; run qlvhd commit again";
    return "a commit through '" + parent_path + "' into '" + commit.base +
           "' was interrupted; run qlvhd commit again with --base '" + commit.base + "', or qlvhd repair";
}

// A power cut that tears a header write between its two sectors (set-parent)
// leaves such a header; so do tools that seal it wrongly.
bool VhdOpsHeaderChecksumOnly(VhdFileLayout &layout) {
    const uint8_t *header = layout.header.data();
    if (layout.header_valid || std::memcmp(header, vhd_header::kCookieText, 8) != 0) return false;
    const uint32_t block = layout.block_size;
    const bool fields = load_be64(header + vhd_header::kDataOffset) == ~uint64_t{0} &&
                        load_be32(header + vhd_header::kHeaderVersion) == vhd_header::kVersionValue &&
                        block >= kVhdSector && (block & (block - 1)) == 0 && layout.unit_size() <= kVhdMaxUnitSize &&
                        layout.max_table_entries == layout.bat_entries_needed &&
                        layout.bat.size() == layout.max_table_entries;
    return fields && Checker(layout).LayoutHoldsTogether();
}

// Tools that seal the footer wrongly write the same wrong Checksum into both
// copies; a sound header that lies where Data Offset says, and whose table
// covers exactly Current Size, confirms every field that lays the file out.
bool VhdOpsFooterChecksumOnly(VhdFileLayout &layout) {
    const uint8_t *footer = layout.head.data();
    const uint32_t type = load_be32(footer + vhd_footer::kDiskType);
    const bool copies = !layout.head_valid && !layout.trailing_valid && layout.file_size >= 2 * vhd_footer::kSize &&
                        layout.head == layout.trailing && std::memcmp(footer, vhd_footer::kCookieText, 8) == 0;
    const bool fields = (type == kVhdDiskDynamic || type == kVhdDiskDifferencing) &&
                        load_be32(footer + vhd_footer::kFormatVersion) == kFooterFormatVersion &&
                        load_be64(footer + vhd_footer::kDataOffset) == vhd_header::kFileOffset && layout.header_valid &&
                        layout.max_table_entries == layout.bat_entries_needed &&
                        layout.bat.size() == layout.max_table_entries;
    return copies && fields && Checker(layout).LayoutHoldsTogether();
}

extern "C" QLVHD_API QlStatus QlVhdCheck(const char *path, QlVhdFindingCallback callback, void *context,
                                         QlVhdCheckSummary *summary) {
    const QlExportedCall exported_call;
    return QlVhdCheckWith(path, 0, callback, context, summary);
}

extern "C" QLVHD_API QlStatus QlVhdCheckWith(const char *path, uint32_t flags, QlVhdFindingCallback callback,
                                             void *context, QlVhdCheckSummary *summary) {
    const QlExportedCall exported_call;
    if (path == nullptr || (flags & ~QLVHD_OPEN_NO_LOCK) != 0) return QL_INVALID_ARG();
    return VhdOpsGuard([&] {
        VhdFileLayout layout;
        layout.unlocked = (flags & QLVHD_OPEN_NO_LOCK) != 0;
        QL_TRY(layout.Load(path));
        const std::vector<VhdOpsFinding> findings = VhdOpsCheckLayout(layout);
        QlVhdCheckSummary tally{};
        for (const VhdOpsFinding &f : findings) {
            const bool leak = f.kind == QLVHD_FINDING_LEAK;
            ++(leak ? tally.leaks : tally.corruptions);
            if (leak) tally.leaked_bytes += f.length;
            if (callback != nullptr) {
                const QlVhdFinding finding{f.kind, f.code, f.offset, f.length, f.text.c_str(), f.status};
                callback(context, &finding);
            }
        }
        tally.result = tally.corruptions != 0 ? QLVHD_CHECK_CORRUPT : tally.leaks != 0 ? QLVHD_CHECK_LEAKED : QLVHD_CHECK_CLEAN;
        if (summary != nullptr) *summary = tally;
        return QL_SUCCESS();
    });
}

// qlvhd check: everything the library's open validates, and what it does not
// look at: blocks outside the file, inside the metadata or on top of each
// other, footer copies that disagree, space that nothing uses, the parent's
// identity. Read-only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/disk.h"
#include "tools/tool_error.h"
#include "tools/vhd_layout.h"

namespace {

using Json = nlohmann::ordered_json;

// Exit statuses, as qemu-img check has them.
constexpr int kClean = 0;
constexpr int kCorrupt = 2;
constexpr int kLeaked = 3;

struct CheckOptions {
    std::string file;
    bool json = false;
};

struct Finding {
    uint64_t offset = 0;
    bool leak = false;
    std::string message;
};

// A byte range of the file that something owns.
struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string owner;
    uint64_t entry_offset = 0;  // where the range is recorded (BAT entry of a block)
};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Span(const Range &range) { return "bytes " + std::to_string(range.start) + " to " + std::to_string(range.end); }

// What is wrong with a footer or header copy; empty when nothing is.
std::string StructProblem(std::span<const uint8_t> bytes, const char (&cookie)[8], size_t checksum_offset) {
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
    explicit Checker(VhdLayout &layout) : layout_(layout) {}
    [[nodiscard]] std::vector<Finding> Run();

  private:
    void Corrupt(uint64_t offset, std::string message) { findings_.push_back({offset, false, std::move(message)}); }
    void Leak(uint64_t offset, std::string message) { findings_.push_back({offset, true, std::move(message)}); }
    void CheckFooters();
    void CheckFixedLength();
    [[nodiscard]] bool CheckHeader();
    void CollectMetadata();
    void CheckBlocks();
    void CheckOverlaps();
    void CheckUnusedSpace();
    void CheckParent();
    void CheckParentIdentity(const VhdLayout &parent);
    void CheckLibraryOpen();
    [[nodiscard]] uint64_t data_end() const { return layout_.file_size - vhd_footer::kSize; }

    VhdLayout &layout_;
    std::vector<Finding> findings_;
    std::vector<Range> metadata_;
    std::vector<Range> blocks_;
};

std::vector<Finding> Checker::Run() {
    if (layout_.file_size < vhd_footer::kSize) {
        Corrupt(0, "the file is " + std::to_string(layout_.file_size) + " bytes long, too short for a footer");
    } else {
        CheckFooters();
        if (!layout_.sparse()) {
            CheckFixedLength();
        } else if (CheckHeader()) {
            CollectMetadata();
            CheckBlocks();
            CheckOverlaps();
            CheckUnusedSpace();
            if (layout_.differencing()) CheckParent();
        }
    }
    CheckLibraryOpen();
    return findings_;
}

void Checker::CheckFooters() {
    const std::string trailing = StructProblem(layout_.trailing, vhd_footer::kCookieText, vhd_footer::kChecksum);
    if (!trailing.empty()) Corrupt(data_end(), "the trailing footer " + trailing);
    const uint32_t type = layout_.disk_type;
    if (type != kVhdDiskFixed && type != kVhdDiskDynamic && type != kVhdDiskDifferencing) {
        Corrupt(vhd_footer::kDiskType, "Disk Type " + std::to_string(type) + " is not fixed, dynamic or differencing");
    }
    if (!layout_.sparse()) return;
    const std::string head = StructProblem(layout_.head, vhd_footer::kCookieText, vhd_footer::kChecksum);
    if (!head.empty()) Corrupt(0, "the footer copy at offset 0 " + head);
    const auto [differs, _] = std::mismatch(layout_.head.begin(), layout_.head.end(), layout_.trailing.begin());
    if (head.empty() && trailing.empty() && differs != layout_.head.end()) {
        const FooterField field = FooterFieldAt(static_cast<size_t>(differs - layout_.head.begin()));
        Corrupt(field.start, std::string("the footer copy at offset 0 differs from the trailing footer in its ") + field.name);
    }
}

void Checker::CheckFixedLength() {
    const uint64_t needed = layout_.current_size + vhd_footer::kSize;
    if (layout_.file_size < needed) {
        Corrupt(data_end(), "Current Size " + std::to_string(layout_.current_size) + " needs a file of " +
                                std::to_string(needed) + " bytes, but it has " + std::to_string(layout_.file_size));
    } else if (layout_.file_size > needed) {
        Leak(layout_.current_size, std::to_string(layout_.file_size - needed) + " bytes lie between the disk data and the footer");
    }
}

bool Checker::CheckHeader() {
    constexpr uint64_t kAt = vhd_header::kFileOffset;
    const std::string problem = StructProblem(layout_.header, vhd_header::kCookieText, vhd_header::kChecksum);
    if (!problem.empty()) {
        Corrupt(kAt, "the dynamic header " + problem);
        return false;
    }
    if (layout_.table_offset < kAt + vhd_header::kSize || layout_.table_offset > UINT32_MAX) {
        Corrupt(kAt + vhd_header::kTableOffset, "Table Offset " + std::to_string(layout_.table_offset) +
                                                    " does not lie behind the dynamic header within 4 GiB");
        return false;
    }
    if (layout_.bitmap_size == 0) {
        Corrupt(kAt + vhd_header::kBlockSize, "Block Size " + std::to_string(layout_.block_size) + " is not a multiple of 512");
        return false;
    }
    if (uint64_t{layout_.max_table_entries} * layout_.block_size < layout_.current_size) {
        Corrupt(kAt + vhd_header::kMaxTableEntries,
                "Max Table Entries " + std::to_string(layout_.max_table_entries) + " cover less than Current Size " +
                    std::to_string(layout_.current_size));
    }
    if (layout_.bat_entries_needed > kMaxBatEntries) {
        Corrupt(kAt + vhd_header::kMaxTableEntries, "the BAT is too large to check");
        return false;
    }
    return true;
}

// Footer copy, header, BAT and the locators' data areas.
void Checker::CollectMetadata() {
    const uint64_t table = layout_.table_offset;
    metadata_ = {{0, vhd_footer::kSize, "the footer copy", 0},
                 {vhd_header::kFileOffset, vhd_header::kFileOffset + vhd_header::kSize, "the dynamic header", 0},
                 {table, table + layout_.bat_bytes(), "the BAT", table}};
    for (const VhdLocatorEntry &entry : layout_.locators) {
        // Some tools count Platform Data Space in sectors.
        const uint64_t space = entry.space >= entry.length ? entry.space : uint64_t{entry.space} * kVhdSector;
        const uint64_t at = vhd_header::kFileOffset + vhd_header::kParentLocators + entry.index * vhd_locator::kSize;
        metadata_.push_back({entry.offset, entry.offset + std::max<uint64_t>(space, entry.length),
                             "parent locator " + std::to_string(entry.index + 1) + "'s data", at});
    }
    for (const Range &range : metadata_) {
        if (range.end > data_end()) Corrupt(range.entry_offset, range.owner + " (" + Span(range) + ") runs past the end of the data");
    }
}

void Checker::CheckBlocks() {
    for (size_t i = 0; i < layout_.bat.size(); ++i) {
        if (layout_.bat[i] == kVhdBatUnused) continue;
        const uint64_t start = uint64_t{layout_.bat[i]} * kVhdSector;
        const Range block{start, start + layout_.bitmap_size + layout_.block_size, "block " + std::to_string(i),
                          layout_.table_offset + i * 4};
        blocks_.push_back(block);
        if (block.end > data_end()) {
            Corrupt(block.entry_offset, block.owner + " (" + Span(block) + ") runs past the end of the data at " +
                                            std::to_string(data_end()));
        }
        for (const Range &meta : metadata_) {
            if (block.start < meta.end && meta.start < block.end) {
                Corrupt(block.entry_offset, block.owner + " (" + Span(block) + ") lies inside " + meta.owner + " (" + Span(meta) + ")");
            }
        }
    }
}

void Checker::CheckOverlaps() {
    std::vector<Range> sorted = blocks_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        const Range &before = sorted[i - 1];
        if (sorted[i].start < before.end) {
            Corrupt(sorted[i].entry_offset,
                    sorted[i].owner + " (" + Span(sorted[i]) + ") overlaps " + before.owner + " (" + Span(before) + ")");
        }
    }
}

// Space between the things that own bytes, and between them and the
// trailing footer, where a whole block would fit: less is alignment padding,
// as other tools leave it (Windows aligns block data to 4 KiB and more).
void Checker::CheckUnusedSpace() {
    const uint64_t unit = uint64_t{layout_.bitmap_size} + layout_.block_size;
    std::vector<Range> used = metadata_;
    used.insert(used.end(), blocks_.begin(), blocks_.end());
    std::sort(used.begin(), used.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    used.push_back({data_end(), layout_.file_size, "the trailing footer", 0});
    uint64_t covered = 0;
    for (const Range &range : used) {
        if (range.start > covered && range.start - covered >= unit) {
            Leak(covered, std::to_string(range.start - covered) + " bytes (to " + std::to_string(range.start) +
                              ") belong to no block or metadata");
        }
        covered = std::max(covered, range.end);
    }
}

void Checker::CheckParent() {
    constexpr uint64_t kLocators = vhd_header::kFileOffset + vhd_header::kParentLocators;
    const std::string path = FindParent(layout_);
    if (path.empty()) {
        std::string tried;
        for (const std::string &candidate : layout_.parent_candidates) tried += (tried.empty() ? " '" : ", '") + candidate + "'";
        Corrupt(kLocators, tried.empty() ? "no parent locator names a parent" : "the parent is not found; tried" + tried);
        return;
    }
    try {
        const VhdLayout parent(path);
        const std::string unusable = parent.Unusable();
        if (!unusable.empty()) return Corrupt(kLocators, "the parent '" + path + "' cannot be read: " + unusable);
        CheckParentIdentity(parent);
    } catch (const ToolError &error) {
        Corrupt(kLocators, std::string("the parent cannot be read: ") + error.what());
    }
}

void Checker::CheckParentIdentity(const VhdLayout &parent) {
    constexpr uint64_t kAt = vhd_header::kFileOffset;
    const uint8_t *header = layout_.header.data();
    const uint8_t *footer = parent.footer();
    if (std::memcmp(header + vhd_header::kParentUniqueId, footer + vhd_footer::kUniqueId, 16) != 0) {
        Corrupt(kAt + vhd_header::kParentUniqueId, "Parent Unique ID " + FormatUuid(header + vhd_header::kParentUniqueId) +
                                                       " is not the Unique Id " + FormatUuid(footer + vhd_footer::kUniqueId) +
                                                       " of the parent '" + parent.path() + "'");
    }
    const uint32_t recorded = load_be32(header + vhd_header::kParentTimeStamp);
    const uint32_t actual = load_be32(footer + vhd_footer::kTimeStamp);
    if (recorded != actual) {
        Corrupt(kAt + vhd_header::kParentTimeStamp, "Parent Time Stamp " + FormatTimeStamp(recorded) + " is not the Time Stamp " +
                                                        FormatTimeStamp(actual) + " of the parent '" + parent.path() + "'");
    }
}

void Checker::CheckLibraryOpen() {
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, 1, 0};
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpen(layout_.path().c_str(), &options, &image);
    const ImageHandle handle(image);
    if (status.code != 0) Corrupt(0, "the image does not open: " + DescribeStatus(status));
}

int ExitStatus(const std::vector<Finding> &findings) {
    if (findings.empty()) return kClean;
    return std::all_of(findings.begin(), findings.end(), [](const Finding &f) { return f.leak; }) ? kLeaked : kCorrupt;
}

void Print(const std::string &file, const std::vector<Finding> &findings, bool json) {
    const auto leaks = static_cast<size_t>(std::count_if(findings.begin(), findings.end(), [](const Finding &f) { return f.leak; }));
    if (json) {
        Json record{{"file", file}, {"corruptions", findings.size() - leaks}, {"leaks", leaks}, {"findings", Json::array()}};
        for (const Finding &f : findings) {
            record["findings"].push_back({{"offset", f.offset}, {"kind", f.leak ? "leak" : "corruption"}, {"message", f.message}});
        }
        std::printf("%s\n", record.dump(2).c_str());
        return;
    }
    for (const Finding &f : findings) {
        std::printf("%s at offset %llu (%s): %s\n", f.leak ? "Leak" : "ERROR", static_cast<unsigned long long>(f.offset),
                    Hex(f.offset).c_str(), f.message.c_str());
    }
    if (findings.empty()) {
        std::printf("No errors were found on the image.\n");
    } else {
        std::printf("%zu corruptions and %zu leaks were found on the image.\n", findings.size() - leaks, leaks);
    }
}

}  // namespace

void AddCheckCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<CheckOptions>();
    CLI::App *command = app.add_subcommand(
        "check", "Check an image read-only; exit 0 clean, 2 corruption found, 3 only leaked space");
    command->add_option("FILE", options->file, "Image file")->required();
    command->add_flag("--json", options->json, "Print JSON");
    command->callback([options, &status] {
        VhdLayout layout(options->file);
        const std::vector<Finding> findings = Checker(layout).Run();
        Print(options->file, findings, options->json);
        status = ExitStatus(findings);
    });
}

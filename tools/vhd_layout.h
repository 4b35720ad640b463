// A VHD file as it lies on disk, read by the tool itself (read-only), so that
// info, map and check can show what the library's open hides or refuses:
// both footer copies, the dynamic header, the BAT, the parent locators and
// block bitmaps. Reading never trusts a field: whatever lies outside the
// file reads as absent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qlvhd/vhd_format.h"
#include "tools/os_file.h"

// The BAT is held in memory; more entries than this (256 MiB) are not read.
constexpr uint64_t kMaxBatEntries = uint64_t{1} << 26;

using FooterBytes = std::array<uint8_t, vhd_footer::kSize>;
using HeaderBytes = std::array<uint8_t, vhd_header::kSize>;

struct VhdLocatorEntry {
    size_t index = 0;     // 0 to 7 in the header
    std::string code;     // Platform Code, printable
    uint32_t space = 0;   // Platform Data Space
    uint32_t length = 0;  // Platform Data Length
    uint64_t offset = 0;  // Platform Data Offset
    std::string path;     // the path of a "W2ku"/"W2ru" entry whose data lies in the file
};

struct VhdLayout {
    // Reads the file; only I/O failures throw.
    explicit VhdLayout(const std::string &path);

    OsFile file;
    uint64_t file_size = 0;
    FooterBytes trailing{};  // the file's last 512 bytes
    FooterBytes head{};      // its first 512 bytes
    bool trailing_valid = false;
    bool head_valid = false;
    uint32_t disk_type = 0;
    uint64_t current_size = 0;

    // Dynamic and differencing images.
    HeaderBytes header{};
    bool header_valid = false;
    uint64_t table_offset = 0;
    uint32_t max_table_entries = 0;
    uint32_t block_size = 0;
    uint32_t bitmap_size = 0;
    uint64_t bat_entries_needed = 0;  // blocks that cover Current Size
    std::vector<uint32_t> bat;        // entries that lie in the file (at most the needed ones), host order
    std::vector<VhdLocatorEntry> locators;
    std::vector<std::string> parent_candidates;  // parent paths in the order they are tried

    [[nodiscard]] const std::string &path() const { return file.path(); }
    // Footer that describes the image: the trailing one of a fixed image, else the copy at 0.
    [[nodiscard]] const uint8_t *footer() const;
    [[nodiscard]] bool sparse() const { return disk_type != kVhdDiskFixed; }
    [[nodiscard]] bool differencing() const { return disk_type == kVhdDiskDifferencing; }
    [[nodiscard]] uint64_t bat_bytes() const { return VhdBatSize(max_table_entries); }
    [[nodiscard]] uint64_t allocated_blocks() const;
    // Why info and map cannot describe the image; empty when they can.
    [[nodiscard]] std::string Unusable() const;
    // Reads the sector bitmap of a block that starts at the BAT entry.
    [[nodiscard]] std::vector<uint8_t> ReadBitmap(uint32_t entry);

  private:
    void ReadFooters();
    void ReadSparseMetadata();
    void ReadBat();
    void ReadLocators();
    void FindParentCandidates();
    [[nodiscard]] std::string PathAt(uint64_t offset, uint32_t length);
};

// Throws a ToolError (with the library's status where it refuses the image
// too) when the image cannot be described.
void RequireUsable(const VhdLayout &layout);

// True when the file ends or starts with a VHD footer cookie.
[[nodiscard]] bool LooksLikeVhd(const std::string &path);

// First parent candidate that exists; empty when none does.
[[nodiscard]] std::string FindParent(const VhdLayout &child);
// The child's Parent Unique ID and Parent Time Stamp equal the parent's footer.
[[nodiscard]] bool ParentMatches(const VhdLayout &child, const VhdLayout &parent);

// A chain from the image down to its last parent. Strict: every parent must
// exist and match (what reading the disk needs); lenient: the walk stops at
// the first parent that is missing, unusable or loops back.
enum class ChainMode { kStrict, kLenient };
[[nodiscard]] std::vector<VhdLayout> ReadChain(const std::string &path, ChainMode mode);

[[nodiscard]] std::string KindName(uint32_t disk_type);
[[nodiscard]] std::string FormatUuid(const uint8_t *uuid);
// "2026-01-02 03:04:05 UTC" for a VHD Time Stamp.
[[nodiscard]] std::string FormatTimeStamp(uint32_t time_stamp);
// Four bytes as text, non-printable bytes as \xNN.
[[nodiscard]] std::string FourCc(const uint8_t *bytes);
// UTF-16 text up to its first zero unit, as UTF-8; empty when malformed.
[[nodiscard]] std::string Utf16ToUtf8(std::span<const uint8_t> bytes, bool big_endian);

// An image file as it lies on disk, read without trusting a field, for the
// inspection interface, the structure check and repair: both footer copies,
// the dynamic header, the BAT, the parent locators and the parent candidates.
// Whatever lies outside the file reads as absent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vhd_ops/vhd_ops.h"

struct VhdOpsLocator {
    uint32_t index = 0;   // 0 to 7 in the header
    std::array<uint8_t, 4> code{};
    uint32_t space = 0;   // Platform Data Space
    uint32_t length = 0;  // Platform Data Length
    uint64_t offset = 0;  // Platform Data Offset
    std::string path;     // of a "W2ku"/"W2ru" entry whose data lies in the file
    [[nodiscard]] bool Is(const char (&platform_code)[5]) const;
    // The bytes the entry's data reserves (some tools count the space in sectors).
    [[nodiscard]] uint64_t ReservedBytes() const;
};

// A byte range of the file that something owns.
struct VhdOpsRange {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string owner;
    uint64_t entry_offset = 0;  // where the range is recorded (BAT entry of a block, locator entry)
};

class VhdFileLayout {
  public:
    // Reads the file; only I/O failures fail. Exclusive: the file stays open
    // read-write under the lock of a read-write open, for mending it.
    [[nodiscard]] QlStatus Load(const char *path, bool exclusive = false);

    // Set before Load: read without any lock (QLVHD_OPEN_NO_LOCK), parents too.
    bool unlocked = false;

    std::string path;
    VhdOpsFile file;
    QlOsFileId id;
    uint64_t file_size = 0;
    std::array<uint8_t, vhd_footer::kSize> trailing{};  // the file's last 512 bytes
    std::array<uint8_t, vhd_footer::kSize> head{};      // its first 512 bytes
    bool trailing_valid = false;
    bool head_valid = false;
    uint32_t disk_type = 0;
    uint64_t current_size = 0;

    // Dynamic and differencing images.
    std::array<uint8_t, vhd_header::kSize> header{};
    bool header_valid = false;
    uint64_t table_offset = 0;
    uint32_t max_table_entries = 0;
    uint32_t block_size = 0;
    uint32_t bitmap_size = 0;
    uint64_t bat_entries_needed = 0;  // blocks that cover Current Size
    std::vector<uint32_t> bat;        // entries that lie in the file (at most the needed ones), host order
    std::vector<VhdOpsLocator> locators;
    std::vector<std::string> parent_candidates;  // parent paths in the order they are tried
    std::string parent_name;                     // Parent Unicode Name

    // Footer that describes the image: the trailing one of a fixed image, else the copy at 0.
    [[nodiscard]] const uint8_t *footer() const;
    [[nodiscard]] bool footer_is_head() const { return footer() == head.data(); }
    [[nodiscard]] bool sparse() const { return disk_type != kVhdDiskFixed; }
    [[nodiscard]] bool differencing() const { return disk_type == kVhdDiskDifferencing; }
    [[nodiscard]] uint64_t bat_bytes() const { return VhdBatSize(max_table_entries); }
    [[nodiscard]] uint64_t unit_size() const { return uint64_t{bitmap_size} + block_size; }
    [[nodiscard]] uint64_t allocated_blocks() const;
    // Footer copy, header, BAT and the locators' data areas of a sparse image.
    [[nodiscard]] std::vector<VhdOpsRange> MetadataRanges() const;
    // Without locator entries, where a differencing image keeps its parent's paths: room that
    // is not leaked, though blocks written by other tools may lie there.
    [[nodiscard]] std::vector<VhdOpsRange> FixedPathAreas() const;
    // Why the image cannot be described (info, map); empty when it can.
    [[nodiscard]] std::string Unusable() const;
    // Reads the sector bitmap of a block that starts at the BAT entry.
    [[nodiscard]] QlStatus ReadBitmap(uint32_t entry, std::vector<uint8_t> *bitmap);

  private:
    [[nodiscard]] QlStatus ReadFooters();
    [[nodiscard]] QlStatus ReadSparseMetadata();
    [[nodiscard]] QlStatus ReadBat();
    [[nodiscard]] QlStatus ReadLocators();
    [[nodiscard]] QlStatus FindParentCandidates();
    [[nodiscard]] QlStatus PathAt(uint64_t offset, uint32_t length, std::string *path_out);
};

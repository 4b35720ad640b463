// Fixture writer: fixed, dynamic and differencing VHD files laid out byte by
// byte from an in-memory disk, with knobs for the layouts other tools write
// and helpers to damage single fields afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace qltest {

using VhdId = std::array<uint8_t, 16>;

// Where a differencing image's parent path data lies: this library's fixed
// areas (absolute at 1536, relative behind the BAT), or as other tools put it.
enum class LocatorPlacement {
    kFixedAreas,   // 512 bytes at 1536 and 65,536 behind the BAT
    kAfterBat,     // right behind the BAT, blocks after it (Table Offset 1536)
    kBeforeBat,    // between the header and the BAT (Windows)
    kAfterBlocks,  // behind the last block, the footer after it
};

struct VhdSpec {
    uint32_t disk_type = 3;                 // 2 fixed, 3 dynamic, 4 differencing (others written as given)
    uint64_t disk_size = 1 << 20;           // Current Size in bytes
    uint32_t block_sectors = 4096;          // sectors per block
    uint32_t align = 512;                   // rounding of the metadata region and of the trailing-footer unit
    std::array<char, 4> creator_app = {'t', 'e', 's', 't'};
    uint32_t creator_version = 0x00010000;
    std::optional<uint64_t> table_offset;   // default: 1536, or 2048 for differencing
    std::optional<uint32_t> max_table_entries;  // default: enough blocks for disk_size
    uint32_t block_gap = 0;                 // bytes left free in front of every block (multiple of 512)
    bool reverse_block_order = false;       // blocks lie in the file in descending index order
    VhdId unique_id{};
    uint32_t time_stamp = 0x2a2a2a2a;
    // Differencing only.
    VhdId parent_unique_id{};
    uint32_t parent_time_stamp = 0;
    std::string parent_absolute;            // UTF-8, written as UTF-16LE at 1536 (empty: none)
    std::string parent_relative;            // written behind the BAT, e.g. ".\\base.vhd" (empty: none)
    std::optional<std::string> parent_unicode_name;  // default: the absolute path's file name
    LocatorPlacement locator_placement = LocatorPlacement::kFixedAreas;
    uint32_t locator_space = 512;           // Platform Data Space of each entry placed elsewhere than the fixed areas
};

// A spec for the kind of ZRK images this library writes (probed alignment kept).
[[nodiscard]] VhdSpec ZrkSpec(uint32_t disk_type, uint64_t disk_size, uint32_t block_sectors, uint32_t align);

struct VhdLayout {
    uint64_t table_offset = 0;
    uint64_t bat_size = 0;
    uint64_t meta_size = 0;        // start of block data
    uint64_t end_of_data = 0;      // behind the block that lies last in the file
    uint64_t footer_offset = 0;    // trailing footer
    uint32_t unit_size = 0;        // bitmap + block data
    uint32_t bitmap_size = 0;
    std::vector<uint32_t> bat;     // host order, Max Table Entries entries
    // Differencing: where each path's data lies and the space it has.
    uint64_t absolute_offset = 0;
    uint32_t absolute_space = 0;
    uint64_t relative_offset = 0;
    uint32_t relative_space = 0;
};

struct BuiltImage {
    std::vector<uint8_t> bytes;
    VhdLayout layout;
};

// Lays the image out. `content` is the virtual disk (disk_size bytes; shorter
// means zeros behind). `present` marks, per sector, what this image holds;
// empty means every non-zero sector. A block is allocated when one of its
// sectors is present; absent sectors of a differencing block hold garbage so
// that reads must consult the bitmap.
[[nodiscard]] BuiltImage BuildImage(const VhdSpec &spec, std::span<const uint8_t> content,
                                    const std::vector<bool> &present = {});
VhdLayout WriteImage(const std::string &path, const VhdSpec &spec, std::span<const uint8_t> content,
                     const std::vector<bool> &present = {});

// The footer in use of an image file's bytes (trailing one for fixed, copy at 0 otherwise).
struct VhdIdentity {
    VhdId unique_id{};
    uint32_t time_stamp = 0;
};
[[nodiscard]] VhdIdentity IdentityOf(const std::vector<uint8_t> &image_bytes);
// Sets a differencing spec's parent fields from the parent file.
void LinkToParent(VhdSpec &child, const std::string &parent_path, const std::string &relative_name);

[[nodiscard]] VhdId RandomId(std::mt19937_64 &rng);

// Field surgery for damaged images.
void PatchBe32(std::vector<uint8_t> &bytes, uint64_t offset, uint32_t value);
void PatchBe64(std::vector<uint8_t> &bytes, uint64_t offset, uint64_t value);
[[nodiscard]] uint32_t PeekBe32(const std::vector<uint8_t> &bytes, uint64_t offset);
[[nodiscard]] uint64_t PeekBe64(const std::vector<uint8_t> &bytes, uint64_t offset);
// Recomputes the checksum of the footer at `offset`, or of the dynamic header at 512.
void ResealFooter(std::vector<uint8_t> &bytes, uint64_t offset);
void ResealHeader(std::vector<uint8_t> &bytes);

}  // namespace qltest

// VHD on-disk structures as byte layouts, with big-endian accessors.
// Owns: field offsets of the footer, dynamic header and parent locator, BAT
// and sector-bitmap helpers, the footer helpers and the Time Stamp clock.
// May call: qlos_win (UUIDs, clock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "qlvhd/qlvhd.h"

// ---- byte order ---------------------------------------------------------------
[[nodiscard]] constexpr uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
[[nodiscard]] constexpr uint32_t load_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
[[nodiscard]] constexpr uint64_t load_be64(const uint8_t *p) { return uint64_t{load_be32(p)} << 32 | load_be32(p + 4); }
[[nodiscard]] constexpr uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr void store_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
constexpr void store_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
constexpr void store_be64(uint8_t *p, uint64_t v) {
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}
constexpr void store_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr uint32_t kVhdSector = 512;

// ---- footer (512 bytes) -----------------------------------------------------------
// | offset | size | field                |
// |      0 |    8 | Cookie "conectix"    |
// |      8 |    4 | Features             |
// |     12 |    4 | File Format Version  |
// |     16 |    8 | Data Offset          |
// |     24 |    4 | Time Stamp           |
// |     28 |    4 | Creator Application  |
// |     32 |    4 | Creator Version      |
// |     36 |    4 | Creator Host OS      |
// |     40 |    8 | Original Size        |
// |     48 |    8 | Current Size         |
// |     56 |    4 | Disk Geometry (C16 H8 S8) |
// |     60 |    4 | Disk Type            |
// |     64 |    4 | Checksum             |
// |     68 |   16 | Unique Id            |
// |     84 |    1 | Saved State          |
// |     85 |  427 | Reserved             |
namespace vhd_footer {
constexpr size_t kSize = 512;
constexpr size_t kCookie = 0;
constexpr size_t kFeatures = 8;
constexpr size_t kFormatVersion = 12;
constexpr size_t kDataOffset = 16;
constexpr size_t kTimeStamp = 24;
constexpr size_t kCreatorApp = 28;
constexpr size_t kCreatorVersion = 32;
constexpr size_t kCreatorHost = 36;
constexpr size_t kOriginalSize = 40;
constexpr size_t kCurrentSize = 48;
constexpr size_t kCylinders = 56;
constexpr size_t kHeads = 58;
constexpr size_t kSectorsPerTrack = 59;
constexpr size_t kDiskType = 60;
constexpr size_t kChecksum = 64;
constexpr size_t kUniqueId = 68;
constexpr size_t kSavedState = 84;
constexpr char kCookieText[8] = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
constexpr char kCreatorTag[4] = {'Z', 'R', 'K', ' '};
constexpr uint32_t kCreatorVersionValue = 0x00010002;
constexpr char kHostTag[4] = {'W', 'i', '2', 'k'};
}  // namespace vhd_footer

constexpr uint32_t kVhdDiskFixed = 2;
constexpr uint32_t kVhdDiskDynamic = 3;
constexpr uint32_t kVhdDiskDifferencing = 4;

// ---- dynamic header (1024 bytes) ----------------------------------------------------
// | offset | size   | field                    |
// |      0 |      8 | Cookie "cxsparse"        |
// |      8 |      8 | Data Offset              |
// |     16 |      8 | Table Offset             |
// |     24 |      4 | Header Version           |
// |     28 |      4 | Max Table Entries        |
// |     32 |      4 | Block Size               |
// |     36 |      4 | Checksum                 |
// |     40 |     16 | Parent Unique ID         |
// |     56 |      4 | Parent Time Stamp        |
// |     60 |      4 | Reserved                 |
// |     64 |    512 | Parent Unicode Name      |
// |    576 | 8 x 24 | Parent Locator Entries   |
// |    768 |    256 | Reserved                 |
namespace vhd_header {
constexpr size_t kSize = 1024;
constexpr size_t kFileOffset = 512;  // where the header lies in the file
constexpr size_t kCookie = 0;
constexpr size_t kDataOffset = 8;
constexpr size_t kTableOffset = 16;
constexpr size_t kHeaderVersion = 24;
constexpr size_t kMaxTableEntries = 28;
constexpr size_t kBlockSize = 32;
constexpr size_t kChecksum = 36;
constexpr size_t kParentUniqueId = 40;
constexpr size_t kParentTimeStamp = 56;
// Reserved in the format; while a commit of this child runs, the parent's
// coming Time Stamp (0 otherwise), so that the chain opens at every step.
constexpr size_t kPendingParentTimeStamp = 60;
constexpr size_t kParentUnicodeName = 64;
constexpr size_t kParentUnicodeNameSize = 512;
constexpr size_t kParentLocators = 576;
constexpr size_t kParentLocatorCount = 8;
constexpr char kCookieText[8] = {'c', 'x', 's', 'p', 'a', 'r', 's', 'e'};
constexpr uint32_t kVersionValue = 0x00010000;
}  // namespace vhd_header

// ---- parent locator (24 bytes) -------------------------------------------------------
// | offset | size | field                 |
// |      0 |    4 | Platform Code         |
// |      4 |    4 | Platform Data Space   |
// |      8 |    4 | Platform Data Length  |
// |     12 |    4 | Reserved              |
// |     16 |    8 | Platform Data Offset  |
namespace vhd_locator {
constexpr size_t kSize = 24;
constexpr size_t kPlatformCode = 0;
constexpr size_t kDataSpace = 4;
constexpr size_t kDataLength = 8;
constexpr size_t kDataOffset = 16;
}  // namespace vhd_locator

// Parent path areas of images made here (differencing).
constexpr uint32_t kVhdAbsolutePathOffset = 1536;
constexpr uint32_t kVhdAbsolutePathSize = 512;
constexpr uint32_t kVhdRelativePathSize = 65536;
constexpr uint32_t kVhdDynamicTableOffset = 1536;
constexpr uint32_t kVhdDifferencingTableOffset = 2048;

struct VhdDynamicHeader {
    uint8_t bytes[vhd_header::kSize];
};
struct VhdParentLocator {
    uint8_t bytes[vhd_locator::kSize];
};
static_assert(sizeof(VhdFooter) == vhd_footer::kSize);
static_assert(sizeof(VhdDynamicHeader) == vhd_header::kSize);
static_assert(sizeof(VhdParentLocator) == vhd_locator::kSize);
static_assert(vhd_header::kParentLocators + vhd_header::kParentLocatorCount * vhd_locator::kSize + 256 ==
              vhd_header::kSize);
static_assert(vhd_footer::kSavedState + 1 + 427 == vhd_footer::kSize);

// Largest disks: a fixed image counts sectors in 32 bits; a sparse one stops
// short of where 32-bit BAT entries and sector counts overflow.
constexpr uint64_t kVhdFixedMaxSectors = uint64_t{1} << 32;
constexpr uint64_t kVhdSparseMaxSectors = 0xFF000000;
// Largest I/O alignment an image may be opened with; the metadata region is
// rounded up to it and must stay addressable with 32 bits.
constexpr uint64_t kVhdLargestAlignment = 4096;

// ---- BAT and bitmap ----------------------------------------------------------------
constexpr uint32_t kVhdBatUnused = 0xFFFFFFFF;
// Largest block as it lies in the file (bitmap and data) that images may have,
// so that cache windows and transfers stay addressable with 32 bits.
constexpr uint64_t kVhdMaxUnitSize = UINT32_MAX / 2;

// Bytes of a BAT of this many entries: 4 each, rounded up to a sector.
[[nodiscard]] constexpr uint64_t VhdBatSize(uint32_t entries) { return (uint64_t{entries} * 4 + 511) / 512 * 512; }
// Bytes of a block's sector bitmap: a bit per sector, rounded up to a sector.
[[nodiscard]] constexpr uint32_t VhdBitmapSize(uint32_t block_sectors) {
    return static_cast<uint32_t>((uint64_t{block_sectors} + 7) / 8 + 511) / 512 * 512;
}
// Without overflow also for values near 2^64 (hostile sizes).
[[nodiscard]] constexpr uint64_t QlDivRoundUp(uint64_t value, uint64_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}
[[nodiscard]] constexpr uint64_t QlRoundUp(uint64_t value, uint64_t multiple) { return QlDivRoundUp(value, multiple) * multiple; }

[[nodiscard]] constexpr bool VhdBitmapTest(const uint8_t *bitmap, uint32_t sector) {
    return (bitmap[sector / 8] & (0x80u >> (sector % 8))) != 0;
}
// Sets the bits of sectors [first, first + count).
void VhdBitmapSetRun(uint8_t *bitmap, uint32_t first, uint32_t count);
// Clears the bits of sectors [first, first + count).
void VhdBitmapClearRun(uint8_t *bitmap, uint32_t first, uint32_t count);
// True when all `length` bytes are zero (true for none).
[[nodiscard]] inline bool VhdAllZero(const uint8_t *bytes, size_t length) {
    return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}
// Length of the run of sectors from first (at most count) whose bits all equal
// that of the first sector.
[[nodiscard]] uint32_t VhdBitmapRunLength(const uint8_t *bitmap, uint32_t first, uint32_t count);

// ---- footer and header helpers -----------------------------------------------------
// Seconds since 2000-01-01 00:00:00 UTC, modulo 2^32, for a Unix time.
[[nodiscard]] constexpr uint32_t VhdTimeStampFromUnix(int64_t unix_seconds) {
    return static_cast<uint32_t>(static_cast<uint64_t>(unix_seconds - 946684800));
}
[[nodiscard]] uint32_t VhdTimeStampNow();
// Checksum of a structure whose checksum field lies at checksum_offset, with
// that field taken as zero.
[[nodiscard]] uint32_t VhdStructChecksum(std::span<const uint8_t> structure, size_t checksum_offset);
// Cookie matches and the stored big-endian checksum is right.
[[nodiscard]] bool VhdFooterValid(const uint8_t *footer);
[[nodiscard]] bool VhdHeaderValid(const uint8_t *header);
// Stores a new Time Stamp and the matching Checksum.
void VhdFooterStamp(uint8_t *footer, uint32_t time_stamp);

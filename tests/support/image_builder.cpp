/*
 * Turns a VhdSpec and an in-memory disk into the bytes of a VHD file. PlanLayout first settles the
 * offsets and the blocks to allocate; BuildImage then sizes one zeroed buffer from that plan, and
 * the Put functions fill it, relying on untouched bytes being zero. Fixed disks skip the plan. The
 * remaining functions work on finished bytes or files: they read a parent's identity into a child
 * spec, or overwrite fields and recompute checksums.
 */
#include "support/image_builder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "qlvhd/vhd_format.h"
#include "support/test_support.h"

namespace qltest {
namespace {

constexpr uint64_t kSector = 512;
constexpr uint8_t kGarbage = 0xEE;  // absent sectors of a differencing block

uint64_t RoundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

void PutText(uint8_t *at, const char *text, size_t length) { std::memcpy(at, text, length); }

// UTF-16 of a UTF-8 path, big- or little-endian.
std::string Utf16(const std::string &text, bool big_endian) {
    std::optional<std::string> units = IconvUtf16(text, big_endian);
    if (!units) throw std::runtime_error("fixture path is not UTF-8");
    return *std::move(units);
}

// UTF-16LE of a path, as the path areas hold it.
void PutUtf16Le(uint8_t *at, size_t capacity, const std::string &text) {
    // Checked in UTF-16 bytes before copying, because other structures can follow an area
    // directly: with the fixed areas the BAT starts at 2048, where the absolute path's 512 bytes
    // end.
    const std::string units = Utf16(text, false);
    if (units.size() > capacity) throw std::runtime_error("path too long for its area");
    std::memcpy(at, units.data(), units.size());
}

void PutFooter(uint8_t *at, const VhdSpec &spec) {
    using namespace vhd_footer;
    PutText(at + kCookie, kCookieText, 8);
    store_be32(at + kFeatures, 2);
    store_be32(at + kFormatVersion, 0x00010000);
    // The dynamic header lies at 512, behind the footer copy. A fixed image has no such header,
    // which UINT64_MAX marks.
    store_be64(at + kDataOffset, spec.disk_type == kVhdDiskFixed ? UINT64_MAX : 512);
    store_be32(at + kTimeStamp, spec.time_stamp);
    PutText(at + kCreatorApp, spec.creator_app.data(), 4);
    store_be32(at + kCreatorVersion, spec.creator_version);
    PutText(at + kCreatorHost, kHostTag, 4);
    store_be64(at + kOriginalSize, spec.disk_size);
    store_be64(at + kCurrentSize, spec.disk_size);
    VhdFooter chs{};
    VHD_CHS_Calculation(&chs, spec.disk_size / kSector);
    std::memcpy(at + kCylinders, chs.bytes + kCylinders, 4);
    store_be32(at + kDiskType, spec.disk_type);
    std::memcpy(at + kUniqueId, spec.unique_id.data(), 16);
    // Comes last because the sum covers the fields above. The checksum field is still zero from
    // the zeroed buffer, the state ResealFooter recreates before it sums.
    store_be32(at + kChecksum, VHD_Checksum(at, kSize));
}

void PutLocator(uint8_t *at, const char *code, uint32_t space, const std::string &path, uint64_t offset) {
    PutText(at + vhd_locator::kPlatformCode, code, 4);
    store_be32(at + vhd_locator::kDataSpace, space);
    // Counts the UTF-16LE bytes without a terminator, not the UTF-8 ones: the ten characters of
    // .\base.vhd give 20.
    store_be32(at + vhd_locator::kDataLength, static_cast<uint32_t>(Utf16(path, false).size()));
    store_be64(at + vhd_locator::kDataOffset, offset);
}

void PutHeader(uint8_t *at, const VhdSpec &spec, const VhdLayout &layout) {
    using namespace vhd_header;
    PutText(at + kCookie, kCookieText, 8);
    store_be64(at + kDataOffset, UINT64_MAX);
    store_be64(at + kTableOffset, layout.table_offset);
    store_be32(at + kHeaderVersion, kVersionValue);
    store_be32(at + kMaxTableEntries, static_cast<uint32_t>(layout.bat.size()));
    store_be32(at + kBlockSize, spec.block_sectors * static_cast<uint32_t>(kSector));
    if (spec.disk_type == kVhdDiskDifferencing) {
        std::memcpy(at + kParentUniqueId, spec.parent_unique_id.data(), 16);
        store_be32(at + kParentTimeStamp, spec.parent_time_stamp);
        const std::string name =
            spec.parent_unicode_name.value_or(std::filesystem::path(spec.parent_absolute).filename().string());
        const std::string units = Utf16(name, true);
        // A long name is cut to the field, unlike a path in its area, where PutUtf16Le throws. A
        // short one leaves zeros behind it.
        std::memcpy(at + kParentUnicodeName, units.data(), std::min(units.size(), kParentUnicodeNameSize));
        uint8_t *locator = at + kParentLocators;
        if (!spec.parent_absolute.empty()) {
            PutLocator(locator, "W2ku", layout.absolute_space, spec.parent_absolute, layout.absolute_offset);
            // The slot advances after a written entry, so a relative path without an absolute one
            // lands in the first slot.
            locator += vhd_locator::kSize;
        }
        if (!spec.parent_relative.empty()) {
            PutLocator(locator, "W2ru", layout.relative_space, spec.parent_relative, layout.relative_offset);
        }
    }
    store_be32(at + kChecksum, VHD_Checksum(at, kSize));
}

// A non-empty present decides alone, and sectors behind its end count as absent. Otherwise a
// sector needs a non-zero byte, and a short tail is examined as far as it goes: of 700 bytes,
// sector 1 has 188 to check.
bool SectorPresent(std::span<const uint8_t> content, const std::vector<bool> &present, uint64_t sector) {
    if (!present.empty()) return sector < present.size() && present[sector];
    const uint64_t begin = sector * kSector;
    if (begin >= content.size()) return false;
    const auto data = content.subspan(begin, std::min<uint64_t>(kSector, content.size() - begin));
    return std::any_of(data.begin(), data.end(), [](uint8_t b) { return b != 0; });
}

// Works from front to back and writes no image bytes. placed must come in empty; it returns the
// allocated block numbers in file order. A dynamic disk of 1 MiB with 64-sector blocks and align
// 512 gets 32 entries, a BAT of 128 bytes rounded up to 512 at 1536, and block data from 2048.
VhdLayout PlanLayout(const VhdSpec &spec, std::span<const uint8_t> content, const std::vector<bool> &present,
                     std::vector<uint32_t> &placed) {
    const bool differencing = spec.disk_type == kVhdDiskDifferencing;
    const uint64_t block_bytes = uint64_t{spec.block_sectors} * kSector;
    VhdLayout layout;
    const LocatorPlacement placement = differencing ? spec.locator_placement : LocatorPlacement::kFixedAreas;
    const bool own_areas = placement == LocatorPlacement::kFixedAreas;
    const uint32_t space = static_cast<uint32_t>(RoundUp(spec.locator_space, kSector));
    // The header ends at 1536. What lies between it and the BAT moves the table: the fixed
    // absolute area gives 2048, and two kBeforeBat areas of 512 bytes give 2560.
    const uint64_t default_table = !differencing                               ? 1536
                                   : own_areas                                 ? 2048
                                   : placement == LocatorPlacement::kBeforeBat ? 1536 + 2 * uint64_t{space}
                                                                               : 1536;
    layout.table_offset = spec.table_offset.value_or(default_table);
    // Rounded up so that a partial last block gets an entry. A smaller override leaves the blocks
    // past it out of the image; a larger one adds unused entries.
    const auto entries = spec.max_table_entries.value_or(
        static_cast<uint32_t>((spec.disk_size + block_bytes - 1) / block_bytes));
    layout.bat.assign(entries, kVhdBatUnused);
    layout.bat_size = RoundUp(uint64_t{entries} * 4, kSector);
    layout.bitmap_size = VhdBitmapSize(spec.block_sectors);
    layout.unit_size = layout.bitmap_size + static_cast<uint32_t>(block_bytes);
    const uint64_t behind_bat = layout.table_offset + layout.bat_size;
    if (own_areas) {
        layout.absolute_offset = kVhdAbsolutePathOffset;
        layout.absolute_space = kVhdAbsolutePathSize;
        layout.relative_offset = behind_bat;
        layout.relative_space = kVhdRelativePathSize;
    } else {
        layout.absolute_space = layout.relative_space = space;
        // For kAfterBlocks these offsets are provisional and are replaced once the end of the
        // blocks is known.
        layout.absolute_offset = placement == LocatorPlacement::kBeforeBat ? 1536 : behind_bat;
        layout.relative_offset = layout.absolute_offset + space;
    }
    const uint64_t locators_end = layout.relative_offset + layout.relative_space;
    const bool locators_in_front = differencing && placement != LocatorPlacement::kAfterBlocks;
    // The larger end counts because the order varies: with default offsets, kBeforeBat has the BAT
    // last and the fixed areas have the relative path last.
    layout.meta_size = RoundUp(locators_in_front ? std::max(behind_bat, locators_end) : behind_bat, spec.align);
    for (uint32_t block = 0; block < entries; ++block) {
        const uint64_t first = uint64_t{block} * spec.block_sectors;
        for (uint64_t s = first; s < first + spec.block_sectors && s * kSector < spec.disk_size; ++s) {
            if (SectorPresent(content, present, s)) {
                placed.push_back(block);
                break;
            }
        }
    }
    if (spec.reverse_block_order) std::reverse(placed.begin(), placed.end());
    uint64_t position = layout.meta_size;
    for (const uint32_t block : placed) {
        position += spec.block_gap;
        // An entry is the sector where the unit starts, bitmap first. With metadata ending at
        // 2048, the first block placed gets 4, or 5 with a gap of 512.
        layout.bat[block] = static_cast<uint32_t>(position / kSector);
        position += layout.unit_size;
    }
    layout.end_of_data = position;
    if (differencing && placement == LocatorPlacement::kAfterBlocks) {
        layout.absolute_offset = position;
        layout.relative_offset = position + space;
        position += 2 * uint64_t{space};
    }
    // The footer takes the last sector of an align unit, so the file size is a multiple of align.
    // With align 4096, an end at 10240 gives 10240 - 2048 + 4096 - 512 = 11776 and a file of 12288
    // bytes. An end on a boundary gets a whole further unit.
    layout.footer_offset = position - position % spec.align + spec.align - kSector;
    return layout;
}

// Expects a zeroed unit, so a present sector past the end of content reads as zeros. In a dynamic
// image, content that the flags mark absent is still copied, but its bitmap bit stays clear.
void PutBlock(uint8_t *unit, const VhdSpec &spec, const VhdLayout &layout, uint32_t block,
              std::span<const uint8_t> content, const std::vector<bool> &present) {
    const bool differencing = spec.disk_type == kVhdDiskDifferencing;
    for (uint32_t k = 0; k < spec.block_sectors; ++k) {
        const uint64_t sector = uint64_t{block} * spec.block_sectors + k;
        uint8_t *data = unit + layout.bitmap_size + size_t{k} * kSector;
        const bool here = sector * kSector < spec.disk_size && SectorPresent(content, present, sector);
        if (here) VhdBitmapSetRun(unit, k, 1);
        if (differencing && !here) {
            std::memset(data, kGarbage, kSector);
        } else if (sector * kSector < content.size()) {
            std::memcpy(data, content.data() + sector * kSector,
                        std::min<uint64_t>(kSector, content.size() - sector * kSector));
        }
    }
}

// Content longer than the disk is cut, and shorter content leaves zeros. The returned layout has
// just footer_offset set; its bat is empty.
BuiltImage BuildFixed(const VhdSpec &spec, std::span<const uint8_t> content) {
    BuiltImage image;
    image.bytes.assign(spec.disk_size + kSector, 0);
    std::copy_n(content.begin(), std::min<uint64_t>(content.size(), spec.disk_size), image.bytes.begin());
    PutFooter(image.bytes.data() + spec.disk_size, spec);
    image.layout.footer_offset = spec.disk_size;
    return image;
}

}  // namespace

VhdSpec ZrkSpec(uint32_t disk_type, uint64_t disk_size, uint32_t block_sectors, uint32_t align) {
    VhdSpec spec;
    spec.disk_type = disk_type;
    spec.disk_size = disk_size;
    spec.block_sectors = block_sectors;
    spec.align = align;
    spec.creator_app = {'Z', 'R', 'K', ' '};
    spec.creator_version = 0x00010002;
    return spec;
}

BuiltImage BuildImage(const VhdSpec &spec, std::span<const uint8_t> content, const std::vector<bool> &present) {
    if (spec.disk_type == kVhdDiskFixed) return BuildFixed(spec, content);
    std::vector<uint32_t> placed;
    BuiltImage image;
    image.layout = PlanLayout(spec, content, present, placed);
    const VhdLayout &layout = image.layout;
    image.bytes.assign(layout.footer_offset + kSector, 0);
    uint8_t *file = image.bytes.data();
    PutFooter(file, spec);
    PutHeader(file + 512, spec, layout);
    if (spec.disk_type == kVhdDiskDifferencing) {
        PutUtf16Le(file + layout.absolute_offset, layout.absolute_space, spec.parent_absolute);
        PutUtf16Le(file + layout.relative_offset, layout.relative_space, spec.parent_relative);
    }
    // Fills the rounded BAT region first, so the bytes behind the last entry stay 0xFF: 32 entries
    // use 128 bytes and leave 384.
    std::memset(file + layout.table_offset, 0xFF, layout.bat_size);
    for (size_t i = 0; i < layout.bat.size(); ++i) store_be32(file + layout.table_offset + 4 * i, layout.bat[i]);
    for (const uint32_t block : placed) {
        PutBlock(file + uint64_t{layout.bat[block]} * kSector, spec, layout, block, content, present);
    }
    std::memcpy(file + layout.footer_offset, file, kSector);
    return image;
}

VhdLayout WriteImage(const std::string &path, const VhdSpec &spec, std::span<const uint8_t> content,
                     const std::vector<bool> &present) {
    BuiltImage image = BuildImage(spec, content, present);
    WriteFile(path, image.bytes);
    return image.layout;
}

VhdIdentity IdentityOf(const std::vector<uint8_t> &image_bytes) {
    if (image_bytes.size() < kSector) throw std::runtime_error("not an image");
    const uint8_t *trailing = image_bytes.data() + image_bytes.size() - kSector;
    // A fixed image starts with disk data, so its footer can be found at the end alone. The type
    // in the trailing sector therefore decides which one is read.
    const uint8_t *in_use = load_be32(trailing + vhd_footer::kDiskType) == kVhdDiskFixed ? trailing : image_bytes.data();
    VhdIdentity identity;
    std::memcpy(identity.unique_id.data(), in_use + vhd_footer::kUniqueId, 16);
    identity.time_stamp = load_be32(in_use + vhd_footer::kTimeStamp);
    return identity;
}

// Reads the parent as it is now, so it must already be written, and a rewrite with another id or
// time stamp calls for linking again. disk_type stays as the caller set it.
void LinkToParent(VhdSpec &child, const std::string &parent_path, const std::string &relative_name) {
    const VhdIdentity parent = IdentityOf(ReadFile(parent_path));
    child.parent_unique_id = parent.unique_id;
    child.parent_time_stamp = parent.time_stamp;
    child.parent_absolute = std::filesystem::absolute(parent_path).string();
    child.parent_relative = ".\\" + relative_name;
}

VhdId RandomId(std::mt19937_64 &rng) {
    VhdId id;
    // Takes one draw per byte and keeps its low eight bits, so equal generator states give equal
    // ids.
    for (auto &b : id) b = static_cast<uint8_t>(rng());
    return id;
}

// The caller keeps the 4 or 8 bytes inside the buffer. Patching leaves the checksum stale, so a
// test that wants the damage behind a valid one calls the matching Reseal function afterwards.
void PatchBe32(std::vector<uint8_t> &bytes, uint64_t offset, uint32_t value) { store_be32(bytes.data() + offset, value); }
void PatchBe64(std::vector<uint8_t> &bytes, uint64_t offset, uint64_t value) { store_be64(bytes.data() + offset, value); }
uint32_t PeekBe32(const std::vector<uint8_t> &bytes, uint64_t offset) { return load_be32(bytes.data() + offset); }
uint64_t PeekBe64(const std::vector<uint8_t> &bytes, uint64_t offset) { return load_be64(bytes.data() + offset); }

// Handles the one footer at offset. A dynamic image has two, at 0 and at footer_offset, which need
// a call apiece.
void ResealFooter(std::vector<uint8_t> &bytes, uint64_t offset) {
    uint8_t *footer = bytes.data() + offset;
    store_be32(footer + vhd_footer::kChecksum, 0);
    store_be32(footer + vhd_footer::kChecksum, VHD_Checksum(footer, vhd_footer::kSize));
}

void ResealHeader(std::vector<uint8_t> &bytes) {
    uint8_t *header = bytes.data() + vhd_header::kFileOffset;
    store_be32(header + vhd_header::kChecksum, 0);
    store_be32(header + vhd_header::kChecksum, VHD_Checksum(header, vhd_header::kSize));
}

}  // namespace qltest

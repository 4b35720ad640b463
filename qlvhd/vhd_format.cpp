// Footer helpers, checksums, bitmaps and the Time Stamp clock.
#include "qlvhd/vhd_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "qlos_win/qlos_win.h"

// One's complement of the byte sum, which wraps modulo 2^32; length 0 gives 0xFFFFFFFF. Every byte
// counts, a stored Checksum included, so that field has to be zero here or be taken out as
// VhdStructChecksum does.
extern "C" QLVHD_API uint32_t VHD_Checksum(const void *data, uint32_t length) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += bytes[i];
    return ~sum;
}

// Derives the geometry by trying 17, 31 and then 63 sectors per track until the cylinders stay
// below 1024; from 65535 * 16 * 63 sectors on it takes 255 at once. For 2097152 sectors, 17 would
// need 121 heads and 31 gives 67650 tracks (limit 16384), so 63 is used: 33288 tracks, 2080
// cylinders. Divisions round down, so the geometry can cover less than the disk.
extern "C" QLVHD_API void VHD_CHS_Calculation(VhdFooter *footer, uint64_t total_sectors) {
    constexpr uint64_t kMaxSectors = 65535ull * 16 * 255;
    // The cap keeps the cylinder count within its 16-bit field: at most 65535 with 16 heads and
    // 255 sectors.
    const uint64_t total = std::min(total_sectors, kMaxSectors);
    uint64_t sectors_per_track = 0;
    uint64_t heads = 0;
    uint64_t cylinder_times_heads = 0;
    if (total >= 65535ull * 16 * 63) {
        sectors_per_track = 255;
        heads = 16;
        cylinder_times_heads = total / sectors_per_track;
    } else {
        sectors_per_track = 17;
        cylinder_times_heads = total / sectors_per_track;
        heads = std::max<uint64_t>((cylinder_times_heads + 1023) / 1024, 4);
        // Heads are rounded up, so the first test holds only on an exact multiple: 4096 tracks
        // give 4 heads and 1024 cylinders, one too many.
        if (cylinder_times_heads >= heads * 1024 || heads > 16) {
            sectors_per_track = 31;
            heads = 16;
            cylinder_times_heads = total / sectors_per_track;
        }
        if (cylinder_times_heads >= heads * 1024) {
            sectors_per_track = 63;
            heads = 16;
            cylinder_times_heads = total / sectors_per_track;
        }
    }
    store_be16(footer->bytes + vhd_footer::kCylinders, static_cast<uint16_t>(cylinder_times_heads / heads));
    footer->bytes[vhd_footer::kHeads] = static_cast<uint8_t>(heads);
    footer->bytes[vhd_footer::kSectorsPerTrack] = static_cast<uint8_t>(sectors_per_track);
}

extern "C" QLVHD_API void VHD_Init_Footer(VhdFooter *footer, int32_t disk_type, uint64_t total_sectors) {
    uint8_t *f = footer->bytes;
    std::memset(f, 0, vhd_footer::kSize);
    std::memcpy(f + vhd_footer::kCookie, vhd_footer::kCookieText, 8);
    store_be32(f + vhd_footer::kFeatures, 0x00000002);
    store_be32(f + vhd_footer::kFormatVersion, 0x00010000);
    store_be64(f + vhd_footer::kDataOffset, disk_type == static_cast<int32_t>(kVhdDiskFixed) ? ~0ull : 512);
    store_be32(f + vhd_footer::kTimeStamp, VhdTimeStampNow());
    std::memcpy(f + vhd_footer::kCreatorApp, vhd_footer::kCreatorTag, 4);
    store_be32(f + vhd_footer::kCreatorVersion, vhd_footer::kCreatorVersionValue);
    std::memcpy(f + vhd_footer::kCreatorHost, vhd_footer::kHostTag, 4);
    store_be64(f + vhd_footer::kOriginalSize, total_sectors * 512);
    store_be64(f + vhd_footer::kCurrentSize, total_sectors * 512);
    VHD_CHS_Calculation(footer, total_sectors);
    store_be32(f + vhd_footer::kDiskType, static_cast<uint32_t>(disk_type));
    // The identifier is used whatever the generator reports, as the format allows.
    (void)QlOsCreateUuid(f + vhd_footer::kUniqueId);
    // Has to come last, since it covers every field above. The field itself is still zero from the
    // memset, so the plain sum equals what VhdStructChecksum computes later.
    store_be32(f + vhd_footer::kChecksum, VHD_Checksum(f, vhd_footer::kSize));
}

uint32_t VhdTimeStampNow() { return VhdTimeStampFromUnix(QlOsUnixTimeNow()); }

// Undoes the complement to get the plain sum back, then subtracts the four stored Checksum bytes.
// The result is as if the field were zero, without changing the structure.
uint32_t VhdStructChecksum(std::span<const uint8_t> structure, size_t checksum_offset) {
    const uint32_t all = ~VHD_Checksum(structure.data(), static_cast<uint32_t>(structure.size()));
    const uint8_t *field = structure.data() + checksum_offset;
    return ~(all - field[0] - field[1] - field[2] - field[3]);
}

static bool StructValid(const uint8_t *bytes, size_t size, const char (&cookie)[8], size_t checksum_offset) {
    return std::memcmp(bytes, cookie, 8) == 0 &&
           load_be32(bytes + checksum_offset) == VhdStructChecksum({bytes, size}, checksum_offset);
}

bool VhdFooterValid(const uint8_t *footer) {
    return StructValid(footer, vhd_footer::kSize, vhd_footer::kCookieText, vhd_footer::kChecksum);
}

bool VhdHeaderValid(const uint8_t *header) {
    return StructValid(header, vhd_header::kSize, vhd_header::kCookieText, vhd_header::kChecksum);
}

// The Checksum covers the Time Stamp, so it is renewed after it; otherwise VhdFooterValid would
// reject the footer.
void VhdFooterStamp(uint8_t *footer, uint32_t time_stamp) {
    store_be32(footer + vhd_footer::kTimeStamp, time_stamp);
    store_be32(footer + vhd_footer::kChecksum, VhdStructChecksum({footer, vhd_footer::kSize}, vhd_footer::kChecksum));
}

namespace {

// Sets or clears the bits of sectors [first, first + count).
void ChangeBitmapRun(uint8_t *bitmap, uint32_t first, uint32_t count, bool set) {
    if (count == 0) return;
    const uint32_t end = first + count;
    const uint32_t first_byte = first / 8;
    const uint32_t last_byte = (end - 1) / 8;
    const auto tail_mask = [](uint32_t e) { return e % 8 == 0 ? 0xFFu : (0xFFu << (8 - e % 8)) & 0xFFu; };
    const auto change = [&](uint8_t &byte, uint32_t mask) {
        byte = static_cast<uint8_t>(set ? byte | mask : byte & ~mask);
    };
    uint32_t head_mask = 0xFFu >> (first % 8);
    if (first_byte == last_byte) {
        change(bitmap[first_byte], head_mask & tail_mask(end));
        return;
    }
    change(bitmap[first_byte], head_mask);
    std::memset(bitmap + first_byte + 1, set ? 0xFF : 0, last_byte - first_byte - 1);
    change(bitmap[last_byte], tail_mask(end));
}

}  // namespace

void VhdBitmapSetRun(uint8_t *bitmap, uint32_t first, uint32_t count) { ChangeBitmapRun(bitmap, first, count, true); }

void VhdBitmapClearRun(uint8_t *bitmap, uint32_t first, uint32_t count) { ChangeBitmapRun(bitmap, first, count, false); }

// Counts up to 64 sectors per step. With bytes F0 0F, first 4 and count 8, the clear run is
// inverted and yields 8.
uint32_t VhdBitmapRunLength(const uint8_t *bitmap, uint32_t first, uint32_t count) {
    if (count == 0) return 0;
    // Inverted when the run is of clear bits, so that it is always a run of ones.
    const uint64_t flip = VhdBitmapTest(bitmap, first) ? 0 : ~uint64_t{0};
    const uint32_t end_byte = static_cast<uint32_t>((uint64_t{first} + count + 7) / 8);  // never read past it
    uint32_t length = 0;
    while (length < count) {
        const uint32_t sector = first + length;
        const uint32_t byte = sector / 8;
        const uint32_t take = std::min(8u, end_byte - byte);
        // Up to eight bytes from the sector's byte on, the first sector at the top.
        uint64_t word = 0;
        if (take == 8) {
            word = load_be64(bitmap + byte);
        } else {
            for (uint32_t i = 0; i < take; ++i) word |= uint64_t{bitmap[byte + i]} << (56 - 8 * i);
        }
        const uint32_t skip = sector % 8;
        const uint32_t valid = take * 8 - skip;
        const auto ones = static_cast<uint32_t>(std::countl_one((word ^ flip) << skip));
        // Padding below a short word turns into ones when inverted, hence the limit to the bits
        // really read.
        length += std::min(ones, valid);
        if (ones < valid) break;
    }
    // The last byte read can hold matching bits past the requested range.
    return std::min(length, count);
}

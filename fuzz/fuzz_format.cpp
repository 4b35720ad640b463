// Fuzz target: the footer and header checks and the exported format helpers.
// The input is taken as a footer, as a dynamic header, as bytes to sum and as
// disk sizes; each check must agree with the checksum that VHD_Checksum gives.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "qlvhd/vhd_format.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

template <size_t N>
std::array<uint8_t, N> Padded(const uint8_t *data, size_t size) {
    std::array<uint8_t, N> bytes{};
    std::memcpy(bytes.data(), data, std::min(size, N));
    return bytes;
}

uint64_t Number(const uint8_t *data, size_t size, size_t at) {
    const auto bytes = Padded<8>(data + std::min(at, size), size - std::min(at, size));
    return load_be64(bytes.data());
}

// A structure passes when its cookie matches and its field holds the checksum
// of the structure with the field zeroed; sealing it makes it pass.
template <size_t N>
void CheckStructure(std::array<uint8_t, N> bytes, bool (*valid)(const uint8_t *), const char (&cookie)[8],
                    size_t field) {
    const bool cookie_ok = std::memcmp(bytes.data(), cookie, 8) == 0;
    const uint32_t stored = load_be32(bytes.data() + field);
    store_be32(bytes.data() + field, 0);
    const uint32_t sum = VHD_Checksum(bytes.data(), N);
    store_be32(bytes.data() + field, stored);
    Check(valid(bytes.data()) == (cookie_ok && stored == sum));
    store_be32(bytes.data() + field, sum);
    Check(valid(bytes.data()) == cookie_ok);
    std::memcpy(bytes.data(), cookie, 8);
    store_be32(bytes.data() + field, 0);
    store_be32(bytes.data() + field, VHD_Checksum(bytes.data(), N));
    Check(valid(bytes.data()));
    bytes[N - 1] ^= 1;  // one changed byte outside the field breaks the sum
    Check(!valid(bytes.data()));
}

// Sums split anywhere add up to the sum of the whole.
void CheckChecksum(const uint8_t *data, size_t size) {
    const auto length = static_cast<uint32_t>(size);
    const uint32_t split = size == 0 ? 0 : static_cast<uint32_t>(data[0] % (size + 1));
    const uint32_t head = ~VHD_Checksum(data, split);
    const uint32_t tail = ~VHD_Checksum(data + split, length - split);
    Check(VHD_Checksum(data, length) == ~(head + tail));
}

// The geometry fits the clamped size, uses the format's values, and touches bytes 56 to 59 only.
void CheckGeometry(std::array<uint8_t, vhd_footer::kSize> footer, uint64_t total_sectors) {
    const std::array<uint8_t, vhd_footer::kSize> before = footer;
    VhdFooter target;
    std::memcpy(target.bytes, footer.data(), footer.size());
    VHD_CHS_Calculation(&target, total_sectors);
    const uint8_t *f = target.bytes;
    Check(std::memcmp(f, before.data(), vhd_footer::kCylinders) == 0);
    Check(std::memcmp(f + vhd_footer::kDiskType, before.data() + vhd_footer::kDiskType,
                      vhd_footer::kSize - vhd_footer::kDiskType) == 0);
    const uint64_t cylinders = load_be16(f + vhd_footer::kCylinders);
    const uint64_t heads = f[vhd_footer::kHeads];
    const uint64_t sectors = f[vhd_footer::kSectorsPerTrack];
    Check(sectors == 17 || sectors == 31 || sectors == 63 || sectors == 255);
    Check(heads >= 4 && heads <= 16);
    Check(sectors == 17 || heads == 16);
    Check(cylinders * heads * sectors <= std::min<uint64_t>(total_sectors, 65535ull * 16 * 255));
}

// A new footer passes the check and carries the requested type and size.
void CheckInitFooter(int32_t disk_type, uint64_t total_sectors) {
    VhdFooter footer;
    VHD_Init_Footer(&footer, disk_type, total_sectors);
    const uint8_t *f = footer.bytes;
    Check(VhdFooterValid(f));
    Check(load_be32(f + vhd_footer::kDiskType) == static_cast<uint32_t>(disk_type));
    Check(load_be64(f + vhd_footer::kCurrentSize) == total_sectors * 512);
    Check(load_be64(f + vhd_footer::kOriginalSize) == total_sectors * 512);
    Check(load_be64(f + vhd_footer::kDataOffset) ==
          (disk_type == static_cast<int32_t>(kVhdDiskFixed) ? ~uint64_t{0} : uint64_t{512}));
    VhdFooter geometry = footer;
    VHD_CHS_Calculation(&geometry, total_sectors);
    Check(std::memcmp(geometry.bytes, f, vhd_footer::kSize) == 0);
    VhdFooterStamp(geometry.bytes, static_cast<uint32_t>(total_sectors));
    Check(VhdFooterValid(geometry.bytes));
    Check(load_be32(geometry.bytes + vhd_footer::kTimeStamp) == static_cast<uint32_t>(total_sectors));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto footer = Padded<vhd_footer::kSize>(data, size);
    CheckStructure(footer, VhdFooterValid, vhd_footer::kCookieText, vhd_footer::kChecksum);
    CheckStructure(Padded<vhd_header::kSize>(data, size), VhdHeaderValid, vhd_header::kCookieText,
                   vhd_header::kChecksum);
    CheckChecksum(data, size);
    const uint64_t total_sectors = Number(data, size, vhd_footer::kCurrentSize) >> 9;
    CheckGeometry(footer, total_sectors);
    CheckGeometry(footer, Number(data, size, 0));
    CheckGeometry(footer, Number(data, size, 0) % (65535ull * 16 * 255 + 2));
    CheckInitFooter(static_cast<int32_t>(load_be32(footer.data() + vhd_footer::kDiskType)), total_sectors);
    return 0;
}

#include "tools/qemu_sizing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "tools/units.h"

namespace {

using namespace std::string_view_literals;

// Creators whose images qemu sizes by Current Size.
constexpr std::array<std::string_view, 4> kCurrentSizeCreators = {"win "sv, "qem2"sv, "d2v "sv, "CTXS"sv};

struct Geometry {
    uint16_t cylinders;
    uint8_t heads;
    uint8_t sectors_per_track;

    [[nodiscard]] uint64_t sectors() const { return uint64_t{cylinders} * heads * sectors_per_track; }
    [[nodiscard]] bool largest() const { return cylinders == 65535 && heads == 16 && sectors_per_track == 255; }
};

// Cylinders, heads and sectors per track in a footer's bytes 56 to 59.
constexpr size_t kGeometryOffset = 56;

Geometry GeometryFor(uint64_t sectors) {
    VhdFooter footer{};
    VHD_CHS_Calculation(&footer, sectors);
    const uint8_t *at = footer.bytes + kGeometryOffset;
    return {static_cast<uint16_t>(at[0] << 8 | at[1]), at[2], at[3]};
}

Geometry GeometryOf(const QlVhdFooterInfo &footer) {
    return {footer.cylinders, footer.heads, footer.sectors_per_track};
}

}  // namespace

uint64_t GeometryBytes(const QlVhdFooterInfo &footer) { return GeometryOf(footer).sectors() * QLVHD_SECTOR_SIZE; }

bool QemuSizesByGeometry(const QlVhdFooterInfo &footer) {
    const std::string_view creator(reinterpret_cast<const char *>(footer.creator_application), 4);
    const bool by_current_size =
        std::find(kCurrentSizeCreators.begin(), kCurrentSizeCreators.end(), creator) != kCurrentSizeCreators.end();
    return !by_current_size && !GeometryOf(footer).largest();
}

uint64_t QemuVirtualSize(const QlVhdFooterInfo &footer) {
    return QemuSizesByGeometry(footer) ? GeometryBytes(footer) : footer.current_size;
}

// The geometry of a size rounds its cylinders down: the next sizes up give
// the next cylinder, and the first that its own geometry holds exactly is the one.
uint64_t RoundUpToGeometry(uint64_t bytes) {
    const uint64_t wanted = SectorsFor(bytes);
    for (uint64_t sectors = wanted;; ++sectors) {
        const Geometry geometry = GeometryFor(sectors);
        if (geometry.largest()) return wanted * QLVHD_SECTOR_SIZE;
        const uint64_t held = geometry.sectors();
        if (held >= wanted && GeometryFor(held).sectors() == held) return held * QLVHD_SECTOR_SIZE;
    }
}

// Sizes as people type and read them, and the limits of the format that a
// size or a block size of a new image must keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qlvhd/qlvhd_ops.h"

// Bytes as the library's QlVhdParseSize reads them (the Python binding reads
// them by the same rule): decimal or 0x-hex, or a decimal number (a fraction
// too: 1.5G) with a binary unit K, M, G, T, P or E, written also KB or KiB.
// Nothing when the text is no such size.
[[nodiscard]] std::optional<uint64_t> ParseByteCount(std::string_view text);

// "2 MiB (2097152 bytes)", "1.5 KiB (1536 bytes)", "512 bytes".
[[nodiscard]] std::string FormatBytes(uint64_t bytes);

// A size option as bytes; throws a ToolError naming the option and the
// accepted forms when it is none.
[[nodiscard]] uint64_t ParseSizeOption(const std::string &text, const std::string &option);
// A size that must also be whole 512-byte sectors and not zero.
[[nodiscard]] uint64_t ParseSectorSize(const std::string &text, const std::string &option);

// Largest virtual disks the format's fields allow: 2040 GiB for a dynamic or
// differencing image (its table of blocks), 2 TiB for a fixed one.
constexpr uint64_t kMaxDynamicDiskBytes = uint64_t{0xFF000000} * 512;
constexpr uint64_t kMaxFixedDiskBytes = uint64_t{1} << 41;
// Throws a ToolError saying the limit when a new image of the kind cannot be that large.
void CheckDiskSize(uint64_t bytes, bool fixed, const std::string &what);

// Largest block that VHD tools agree on (qemu-img refuses others).
constexpr uint64_t kMaxBlockBytes = uint64_t{256} << 20;
// A block size option of a new image: a power of two from 512 bytes to 256 MiB.
[[nodiscard]] uint32_t ParseBlockSize(const std::string &text, const std::string &option);

// The smaller of an in-memory bound and a 64-bit remainder (what is left of a
// disk or a file), as a size_t: it fits, being no larger than the bound.
[[nodiscard]] constexpr size_t MinSize(size_t bound, uint64_t remainder) {
    return remainder < bound ? static_cast<size_t>(remainder) : bound;
}
// A 64-bit length or count that the tool must hold in memory: past what a
// size_t takes (a 32-bit build) it ends the command with a ToolError rather
// than wrapping round to a small buffer.
[[nodiscard]] size_t InMemory(uint64_t value);

// Sectors that hold the bytes (the last one partly), without overflow near 2^64.
[[nodiscard]] constexpr uint64_t SectorsFor(uint64_t bytes) {
    return bytes / QLVHD_SECTOR_SIZE + (bytes % QLVHD_SECTOR_SIZE != 0 ? 1 : 0);
}

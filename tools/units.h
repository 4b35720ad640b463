// Sizes as people type and read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qlvhd/qlvhd_ops.h"

// Bytes, written in decimal or as 0x-hex, with an optional binary suffix
// K, M, G or T (case does not matter); nothing when the text is no such number
// or the value does not fit 64 bits.
[[nodiscard]] std::optional<uint64_t> ParseByteCount(std::string_view text);

// "2 MiB (2097152 bytes)", "1.5 KiB (1536 bytes)", "512 bytes".
[[nodiscard]] std::string FormatBytes(uint64_t bytes);

// A size option as bytes; throws a ToolError naming the option when it is none.
[[nodiscard]] uint64_t ParseSizeOption(const std::string &text, const std::string &option);
// A size that must also be whole 512-byte sectors and not zero.
[[nodiscard]] uint64_t ParseSectorSize(const std::string &text, const std::string &option);

// Sectors that hold the bytes (the last one partly), without overflow near 2^64.
[[nodiscard]] constexpr uint64_t SectorsFor(uint64_t bytes) {
    return bytes / QLVHD_SECTOR_SIZE + (bytes % QLVHD_SECTOR_SIZE != 0 ? 1 : 0);
}

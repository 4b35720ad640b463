#include "tools/units.h"

#include <array>
#include <bit>
#include <cstdio>

#include "tools/tool_error.h"

namespace {

constexpr std::string_view kAcceptedForms =
    "give whole bytes (4096 or 0x1000) or a number with a binary unit K, M, G, T, P or E (1.5G, 10g, 1MiB, 10GB)";

}  // namespace

std::optional<uint64_t> ParseByteCount(std::string_view text) {
    uint64_t bytes = 0;
    if (QlVhdParseSize(std::string(text).c_str(), &bytes).code != 0) return std::nullopt;
    return bytes;
}

std::string FormatBytes(uint64_t bytes) {
    static constexpr std::array<const char *, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    // Climbs while the value holds at least one of the next larger unit: 1536 stays at KiB,
    // 2097152 moves to MiB and stops there.
    size_t unit = 0;
    while (unit + 1 < kUnits.size() && bytes >> (10 * (unit + 2)) != 0) ++unit;
    const double scaled = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << (10 * (unit + 1)));
    // Exact multiples print without decimals, so a ".0" shows that the figure is rounded: 1025
    // prints as "1.0 KiB (1025 bytes)".
    const bool whole = bytes % (uint64_t{1} << (10 * (unit + 1))) == 0;
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), whole ? "%.0f %s" : "%.1f %s", scaled, kUnits[unit]);
    return std::string(text.data()) + " (" + std::to_string(bytes) + " bytes)";
}

uint64_t ParseSizeOption(const std::string &text, const std::string &option) {
    const std::optional<uint64_t> bytes = ParseByteCount(text);
    if (!bytes) throw ToolError(option + " '" + text + "' is not a size: " + std::string(kAcceptedForms));
    return *bytes;
}

uint64_t ParseSectorSize(const std::string &text, const std::string &option) {
    const uint64_t bytes = ParseSizeOption(text, option);
    // Zero needs its own test, since it would pass the multiple-of-512 test below.
    if (bytes == 0) throw ToolError(option + " '" + text + "' is too small: a size must be at least one sector (512 bytes)");
    if (bytes % 512 != 0) {
        throw ToolError(option + " '" + text + "' is not a whole number of 512-byte sectors (" + std::to_string(bytes) +
                        " bytes)");
    }
    return bytes;
}

void CheckDiskSize(uint64_t bytes, bool fixed, const std::string &what) {
    const uint64_t limit = fixed ? kMaxFixedDiskBytes : kMaxDynamicDiskBytes;
    // The limit itself is still allowed.
    if (bytes <= limit) return;
    throw ToolError(what + " (" + std::to_string(bytes) + " bytes) is over the limit of " +
                    (fixed ? "fixed images, 2 TiB (" : "dynamic images, 2040 GiB (") + std::to_string(limit) + " bytes)");
}

uint32_t ParseBlockSize(const std::string &text, const std::string &option) {
    const uint64_t bytes = ParseSizeOption(text, option);
    // Judged on the parsed value, not the spelling: 0.5K is 512 and passes, 1.5K is 1536 and fails
    // as no power of two. The upper bound also makes the cast to 32 bits lossless.
    if (bytes < 512 || bytes > kMaxBlockBytes || !std::has_single_bit(bytes)) {
        throw ToolError(option + " '" + text +
                        "' is not a block size: give a power of two from 512 bytes to 256 MiB (Windows makes 2M and 512K)");
    }
    return static_cast<uint32_t>(bytes);
}

size_t InMemory(uint64_t value) {
    if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
        if (value > SIZE_MAX) {
            throw ToolError(std::to_string(value) + " bytes or entries cannot be held in memory by this 32-bit build; use the 64-bit one");
        }
    }
    return static_cast<size_t>(value);
}

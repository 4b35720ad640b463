#include "tools/units.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "tools/tool_error.h"

std::optional<uint64_t> ParseByteCount(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    const std::string_view suffix(end, static_cast<size_t>(text.data() + text.size() - end));
    if (suffix.empty()) return value;
    static constexpr std::string_view kSuffixes = "KMGT";
    const size_t power = kSuffixes.find(static_cast<char>(std::toupper(static_cast<unsigned char>(suffix[0]))));
    if (suffix.size() != 1 || power == std::string_view::npos) return std::nullopt;
    const unsigned shift = 10 * static_cast<unsigned>(power + 1);
    if (value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

std::string FormatBytes(uint64_t bytes) {
    static constexpr std::array<const char *, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    size_t unit = 0;
    while (unit + 1 < kUnits.size() && bytes >> (10 * (unit + 2)) != 0) ++unit;
    const double scaled = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << (10 * (unit + 1)));
    const bool whole = bytes % (uint64_t{1} << (10 * (unit + 1))) == 0;
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), whole ? "%.0f %s" : "%.1f %s", scaled, kUnits[unit]);
    return std::string(text.data()) + " (" + std::to_string(bytes) + " bytes)";
}

uint64_t ParseSizeOption(const std::string &text, const std::string &option) {
    const std::optional<uint64_t> bytes = ParseByteCount(text);
    if (!bytes) throw ToolError(option + " '" + text + "' is not a size (bytes, or with a K, M, G or T suffix)");
    return *bytes;
}

uint64_t ParseSectorSize(const std::string &text, const std::string &option) {
    const uint64_t bytes = ParseSizeOption(text, option);
    if (bytes == 0 || bytes % 512 != 0) throw ToolError(option + " '" + text + "' is not a whole number of 512-byte sectors");
    return bytes;
}

/*
 * Parses the sizes people type, checks them against the rules for sectors, blocks and whole disks,
 * and formats byte counts for display. ParseByteCount does the reading and returns nothing for bad
 * text; the option parsers build on it and throw a ToolError that quotes the option and the text.
 * Fractions are worked out in integers, so a size is either exact or refused.
 */
#include "tools/units.h"

#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "tools/tool_error.h"

namespace {

constexpr std::string_view kAcceptedForms =
    "give whole bytes (4096 or 0x1000) or a number with a binary unit K, M, G, T, P or E (1.5G, 10g, 1MiB, 10GB)";

// Power of 1024 of a unit written K, KB or KiB (any case); nothing for another text.
std::optional<unsigned> UnitPower(std::string_view unit) {
    static constexpr std::string_view kUnits = "KMGTPE";
    if (unit.empty() || unit.size() > 3) return std::nullopt;
    // The position in the list gives the power: K is at 0 and yields 1, E is at 5 and yields 6. KB
    // means the same 1024 as KiB.
    const size_t power = kUnits.find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0]))));
    if (power == std::string_view::npos) return std::nullopt;
    const std::string_view rest = unit.substr(1);
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    const bool plain = rest.empty();
    const bool with_b = rest.size() == 1 && lower(rest[0]) == 'b';
    const bool with_ib = rest.size() == 2 && lower(rest[0]) == 'i' && lower(rest[1]) == 'b';
    if (!plain && !with_b && !with_ib) return std::nullopt;
    return static_cast<unsigned>(power + 1);
}

std::optional<uint64_t> ParseHex(std::string_view digits) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // Requiring the end of the text refuses trailing characters, so a hex number takes no unit:
    // 0x10K is no size.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<uint64_t> ParseByteCount(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return ParseHex(text.substr(2));
    uint64_t whole = 0;
    const char *const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, whole);
    // A sign, a leading space, a missing number before the point and a value over 64 bits all end
    // here.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    const char *at = end;
    // The fraction as a numerator over a power of ten, at most 15 digits.
    uint64_t numerator = 0;
    uint64_t denominator = 1;
    if (at != last && *at == '.') {
        ++at;
        const char *const digits = at;
        while (at != last && std::isdigit(static_cast<unsigned char>(*at)) != 0) {
            // A 16th digit is refused, even a zero. The limit keeps numerator below 10^15, so
            // multiplying it by 1024 further down still fits 64 bits.
            if (denominator == 1'000'000'000'000'000ULL) return std::nullopt;
            numerator = numerator * 10 + static_cast<uint64_t>(*at - '0');
            denominator *= 10;
            ++at;
        }
        if (at == digits) return std::nullopt;
    }
    const std::string_view unit(at, static_cast<size_t>(last - at));
    if (unit.empty()) {
        // Without a unit even 1.0 is refused, because the test is whether digits followed the
        // point and not their value.
        if (denominator != 1) return std::nullopt;  // a fraction of a byte
        return whole;
    }
    const std::optional<unsigned> power = UnitPower(unit);
    if (!power) return std::nullopt;
    const unsigned shift = 10 * *power;
    // Checked before shifting, as the shift would silently drop high bits: with E the largest
    // whole part is 15, so 16E is refused.
    if (shift >= 64 || whole > (UINT64_MAX >> shift)) return std::nullopt;
    // numerator / denominator of a unit in bytes, by long division one factor of 1024 at a time.
    uint64_t fraction = 0;
    // For 1.5G the numerator is 5 over 10. The first step gives 5120 / 10 = 512 with no remainder,
    // the next two multiply it to 536870912, and the sum is 1610612736. For 0.3K, 3072 / 10 leaves
    // a remainder of 2, so the text is refused below.
    for (unsigned step = 0; step < *power; ++step) {
        numerator *= 1024;
        fraction = fraction * 1024 + numerator / denominator;
        numerator %= denominator;
    }
    if (numerator != 0) return std::nullopt;  // a fraction of a byte
    const uint64_t bytes = whole << shift;
    if (fraction > UINT64_MAX - bytes) return std::nullopt;
    return bytes + fraction;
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

// Sizes as people type them, one rule for every host (the tool's arguments,
// the Python binding's size strings).
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

#include "vhd_ops/vhd_ops.h"

namespace {

// Power of 1024 of a unit written K, KB or KiB (any case); nothing for another text.
std::optional<unsigned> UnitPower(std::string_view unit) {
    static constexpr std::string_view kUnits = "KMGTPE";
    if (unit.empty() || unit.size() > 3) return std::nullopt;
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
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

std::optional<uint64_t> ParseByteCount(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return ParseHex(text.substr(2));
    uint64_t whole = 0;
    const char *const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, whole);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    const char *at = end;
    // The fraction as a numerator over a power of ten, at most 15 digits.
    uint64_t numerator = 0;
    uint64_t denominator = 1;
    if (at != last && *at == '.') {
        ++at;
        const char *const digits = at;
        while (at != last && std::isdigit(static_cast<unsigned char>(*at)) != 0) {
            if (denominator == 1'000'000'000'000'000ULL) return std::nullopt;
            numerator = numerator * 10 + static_cast<uint64_t>(*at - '0');
            denominator *= 10;
            ++at;
        }
        if (at == digits) return std::nullopt;
    }
    const std::string_view unit(at, static_cast<size_t>(last - at));
    if (unit.empty()) {
        if (denominator != 1) return std::nullopt;  // a fraction of a byte
        return whole;
    }
    const std::optional<unsigned> power = UnitPower(unit);
    if (!power) return std::nullopt;
    const unsigned shift = 10 * *power;
    if (shift >= 64 || whole > (UINT64_MAX >> shift)) return std::nullopt;
    // numerator / denominator of a unit in bytes, by long division one factor of 1024 at a time.
    uint64_t fraction = 0;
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

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdParseSize(const char *text, uint64_t *bytes) {
    const QlExportedCall exported_call;
    if (text == nullptr || bytes == nullptr) return QL_INVALID_ARG();
    const std::optional<uint64_t> parsed = ParseByteCount(text);
    if (!parsed) return QL_INVALID_ARG();
    *bytes = *parsed;
    return QL_SUCCESS();
}

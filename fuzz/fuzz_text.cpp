// Fuzz target: the UTF-8/UTF-16 converters. The input is taken both as UTF-8
// bytes and as host-order UTF-16 units. Destinations are sized exactly, so
// any write past the count is an overrun that the address sanitizer reports;
// counts, errors, round trips and the copying forms must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlos_win/qlos_win.h"

namespace {

constexpr uint32_t kNoUnicodeTranslation = 1113;
constexpr uint32_t kInsufficientBuffer = 122;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// A destination one element short of the count is refused and left untouched
// (a capacity of 0 would ask for the count instead).
template <typename Dest, typename Source, typename Convert>
void CheckTooSmall(Convert convert, const Source *source, uint32_t length, uint32_t count) {
    if (count < 2) return;
    std::vector<Dest> destination(count - 1, Dest{0x5A});
    QlOsSetLastError(0);
    Check(convert(source, length, destination.data(), count - 1) == 0);
    Check(QlOsGetLastError() == kInsufficientBuffer);
    for (const Dest unit : destination) Check(unit == Dest{0x5A});
}

// Converts with an exact destination; empty when the source is refused.
std::vector<char16_t> ToWide(const char *source, uint32_t length) {
    QlOsSetLastError(0);
    const uint32_t count = QlOsUtf8ToWide(source, length, nullptr, 0);
    if (count == 0) {
        Check(length == 0 || QlOsGetLastError() == kNoUnicodeTranslation);
        return {};
    }
    CheckTooSmall<char16_t>(QlOsUtf8ToWide, source, length, count);
    std::vector<char16_t> wide(count);
    if (QlOsUtf8ToWide(source, length, wide.data(), count) != count) {
        Check(QlOsGetLastError() == kNoUnicodeTranslation);
        return {};
    }
    return wide;
}

std::vector<char> ToUtf8(const char16_t *source, uint32_t length) {
    QlOsSetLastError(0);
    const uint32_t count = QlOsWideToUtf8(source, length, nullptr, 0);
    if (count == 0) {
        Check(length == 0 || QlOsGetLastError() == kNoUnicodeTranslation);
        return {};
    }
    CheckTooSmall<char>(QlOsWideToUtf8, source, length, count);
    std::vector<char> text(count);
    Check(QlOsWideToUtf8(source, length, text.data(), count) == count);
    return text;
}

// Lone low surrogates that the UTF-8 side refuses when it meets their three-byte form.
bool HasRefusedLoneLow(const std::vector<char16_t> &units) {
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            ++i;  // the low half of a pair
        } else if (unit == 0xDC00 || unit == 0xDF80 || unit == 0xDFFF) {
            return true;
        }
    }
    return false;
}

void Utf8Side(const uint8_t *data, size_t size) {
    const auto *source = reinterpret_cast<const char *>(data);
    const auto length = static_cast<uint32_t>(size);
    const std::vector<char16_t> wide = ToWide(source, length);
    if (wide.empty()) return;
    const std::vector<char> back = ToUtf8(wide.data(), static_cast<uint32_t>(wide.size()));
    if (back.empty()) return;
    Check(ToWide(back.data(), static_cast<uint32_t>(back.size())) == wide);
}

void WideSide(const uint8_t *data, size_t size) {
    if (size < 2) return;
    std::vector<char16_t> units(size / 2);
    std::memcpy(units.data(), data, units.size() * 2);
    const auto length = static_cast<uint32_t>(units.size());
    const std::vector<char> text = ToUtf8(units.data(), length);
    if (text.empty()) return;
    const std::vector<char16_t> back = ToWide(text.data(), static_cast<uint32_t>(text.size()));
    Check(back.empty() == HasRefusedLoneLow(units));
    if (!back.empty()) Check(back == units);
}

// The copying forms convert up to the terminator and agree with the counted forms.
void CopyingForms(const uint8_t *data, size_t size) {
    const std::vector<char> text(data, data + size);
    std::vector<char> terminated(text.begin(), text.end());
    terminated.push_back(0);
    const auto prefix = static_cast<uint32_t>(std::strlen(terminated.data()));
    const QlUniqueWideStr wide(QlOsUtf8ToWideDup(terminated.data()));
    const std::vector<char16_t> expected = ToWide(terminated.data(), prefix);
    Check((wide == nullptr) == expected.empty());
    if (!wide) return;
    Check(std::memcmp(wide.get(), expected.data(), expected.size() * 2) == 0 && wide.get()[expected.size()] == 0);
    const QlUniqueStr back(QlOsWideToUtf8Dup(wide.get()));
    const std::vector<char> expected_back = ToUtf8(expected.data(), static_cast<uint32_t>(expected.size()));
    Check((back == nullptr) == expected_back.empty());
    if (back) Check(std::strlen(back.get()) == expected_back.size());
    if (back) Check(std::memcmp(back.get(), expected_back.data(), expected_back.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Utf8Side(data, size);
    WideSide(data, size);
    CopyingForms(data, size);
    return 0;
}

// UTF-8/UTF-16 conversion, the character walk, concatenation, environment.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qlos_win/qlos_posix.h"

namespace {

// Converts between UTF-8 and UTF-16 and builds the string helpers that rest on that. Each
// converter makes two passes: the first validates and counts, the second writes once the capacity
// is known to suffice, so the second pass can trust the sequence lengths found before. The Dup
// functions call a converter twice, first to size the buffer and then to fill it. Converters
// return 0 both for empty input and for failure; only a failure sets the thread's last error.
constexpr uint32_t kNoUnicodeTranslation = 1113;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kInvalidParameter = 87;

[[nodiscard]] constexpr bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length in bytes of the well-formed sequence at s (0: malformed) and the
// UTF-16 units that it takes.
struct Utf8Sequence {
    uint32_t length;
    uint32_t units;
};

[[nodiscard]] Utf8Sequence ClassifyUtf8(const uint8_t *s, uint32_t remaining) {
    const uint8_t b = s[0];
    Utf8Sequence sequence{0, 0};
    if (b < 0x80) return {1, 1};
    if (b >= 0xC2 && b <= 0xDF) sequence = {2, 1};
    else if (b >= 0xE0 && b <= 0xEF) sequence = {3, 1};
    else if (b >= 0xF0 && b <= 0xF7) sequence = {4, 2};
    else return {0, 0};  // stray continuation byte, overlong two-byte lead, or 0xF8 and up
    // Must come before the continuation bytes are read, as a sequence cut off by the end of the
    // input would otherwise be read past it.
    if (sequence.length > remaining) return {0, 0};
    for (uint32_t k = 1; k < sequence.length; ++k)
        if (!IsContinuation(s[k])) return {0, 0};
    // E0 9F BF would encode U+07FF, which fits in two bytes; the smallest second byte allowed
    // after E0 is A0, the first with bit 0x20 set.
    if (b == 0xE0 && (s[1] & 0x20) == 0) return {0, 0};  // overlong, below U+0800
    if (b == 0xF0 && (s[1] & 0x30) == 0) return {0, 0};  // overlong, below U+10000
    return sequence;
}

// Surrogate values that the converter refuses in three-byte form.
constexpr uint32_t kRefusedSurrogates[] = {0xD800, 0xDB7F, 0xDB80, 0xDBFF, 0xDC00, 0xDF80, 0xDFFF};

[[nodiscard]] bool RefusedSurrogate(uint32_t value) {
    for (uint32_t refused : kRefusedSurrogates)
        if (value == refused) return true;
    return false;
}

// Writes the units of one validated sequence; false for a value that has no
// UTF-16 form here.
[[nodiscard]] bool DecodeUtf8(const uint8_t *s, uint32_t length, char16_t *out) {
    switch (length) {
    case 1: out[0] = s[0]; return true;
    case 2: out[0] = static_cast<char16_t>((s[0] & 0x1F) << 6 | (s[1] & 0x3F)); return true;
    case 3: {
        const uint32_t value = (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
        // The counting pass does not look at these values, so a source that was counted without
        // error can still fail when it is written.
        if (RefusedSurrogate(value)) return false;
        out[0] = static_cast<char16_t>(value);
        return true;
    }
    default: {
        const uint32_t code_point = (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
        // The lead-byte rules keep the code point at U+10000 or above.
        const uint32_t value = code_point - 0x10000;
        // Leads F4 to F7 can reach past U+10FFFF, which no surrogate pair can express. For F0 9F
        // 98 80 the value is 0xF600, whose top ten bits give 0xD83D and low ten bits 0xDE00.
        if (value > 0xFFFFF) return false;
        out[0] = static_cast<char16_t>(0xD800 | value >> 10);
        out[1] = static_cast<char16_t>(0xDC00 | (value & 0x3FF));
        return true;
    }
    }
}

[[nodiscard]] constexpr bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Bytes that one UTF-16 unit (not a pair) takes in UTF-8.
[[nodiscard]] constexpr uint32_t Utf8Width(char16_t unit) { return unit >= 0x0800 ? 3 : unit >= 0x0080 ? 2 : 1; }

// Each multi-byte branch writes all but the last byte, and the shared tail adds the low six bits.
// U+20AC becomes E2 82 from the branch and AC from the tail. The number of bytes has to agree with
// what the counting pass added, since nothing here checks for room. Returns the position after the
// last byte written.
uint8_t *EncodeUtf8(uint32_t code_point, uint8_t *out) {
    if (code_point >= 0x10000) {
        *out++ = static_cast<uint8_t>(0xF0 | code_point >> 18);
        *out++ = static_cast<uint8_t>(0x80 | (code_point >> 12 & 0x3F));
        *out++ = static_cast<uint8_t>(0x80 | (code_point >> 6 & 0x3F));
    } else if (code_point >= 0x0800) {
        *out++ = static_cast<uint8_t>(0xE0 | code_point >> 12);
        *out++ = static_cast<uint8_t>(0x80 | (code_point >> 6 & 0x3F));
    } else if (code_point >= 0x0080) {
        *out++ = static_cast<uint8_t>(0xC0 | code_point >> 6);
    } else {
        *out++ = static_cast<uint8_t>(code_point);
        return out;
    }
    *out++ = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return out;
}

// Common tail of both conversions: counting mode, then the capacity check.
[[nodiscard]] bool FitsCapacity(uint32_t count, uint32_t capacity) {
    // The count excludes a terminator, which the converters do not write, so a capacity equal to
    // the count is enough.
    if (count > capacity) {
        QlOsSetLastError(kInsufficientBuffer);
        return false;
    }
    return true;
}

template <typename Unit>
[[nodiscard]] uint32_t MeasureTerminated(const Unit *source) {
    // Lengths are 32-bit throughout, so a longer string is clamped instead of wrapping round to a
    // small length.
    return static_cast<uint32_t>(std::min<size_t>(std::char_traits<Unit>::length(source), UINT32_MAX));
}

// Names are mostly ASCII: runs of it are taken a word at a time, which costs
// less than a test per character.
constexpr uint64_t kHighBitOfEveryByte = 0x8080808080808080;
// A unit is below U+0080 exactly when its upper nine bits are clear, hence FF80 for each of the
// four units in a word.
constexpr uint64_t kNonAsciiOfEveryUnit = 0xFF80FF80FF80FF80;
constexpr size_t kWord = sizeof(uint64_t);

// ASCII bytes at the start of s, in whole words, up to `length`.
[[nodiscard]] uint32_t AsciiBytes(const uint8_t *s, uint32_t length) {
    // The run never exceeds the length, so the unsigned subtraction cannot wrap. Up to seven
    // trailing bytes are left to the caller: of 20 ASCII bytes, 16 are counted here and 4 go
    // through the per-character path.
    uint32_t run = 0;
    // memcpy makes the load valid at any alignment.
    for (uint64_t word = 0; length - run >= kWord; run += kWord) {
        std::memcpy(&word, s + run, kWord);
        if ((word & kHighBitOfEveryByte) != 0) break;
    }
    return run;
}

// Units below U+0080 at the start of s, in whole words, up to `length`.
[[nodiscard]] uint32_t AsciiUnits(const char16_t *s, uint32_t length) {
    constexpr uint32_t kUnits = kWord / sizeof(char16_t);
    uint32_t run = 0;
    for (uint64_t word = 0; length - run >= kUnits; run += kUnits) {
        std::memcpy(&word, s + run, kWord);
        if ((word & kNonAsciiOfEveryUnit) != 0) break;
    }
    return run;
}

}  // namespace

uint32_t QlOsUtf8ToWide(const char *source, uint32_t length, char16_t *destination, uint32_t capacity) {
    // A null pointer is accepted only with a size of 0, which allows both empty input and counting
    // mode.
    if ((source == nullptr && length != 0) || (destination == nullptr && capacity != 0)) {
        QlOsSetLastError(kInvalidParameter);
        return 0;
    }
    const auto *s = reinterpret_cast<const uint8_t *>(source);
    // Cannot overflow: no sequence yields more units than it has bytes.
    uint32_t count = 0;
    for (uint32_t i = 0; i < length;) {
        const uint32_t ascii = AsciiBytes(s + i, length - i);
        count += ascii;
        i += ascii;
        // The run may have used up the input, and classifying would then read a byte beyond it.
        if (i == length) break;
        const Utf8Sequence sequence = ClassifyUtf8(s + i, length - i);
        if (sequence.length == 0) {
            QlOsSetLastError(kNoUnicodeTranslation);
            return 0;
        }
        count += sequence.units;
        i += sequence.length;
    }
    if (capacity == 0) return count;
    if (!FitsCapacity(count, capacity)) return 0;
    for (uint32_t i = 0, written = 0; i < length;) {
        const uint32_t ascii = AsciiBytes(s + i, length - i);
        std::copy(s + i, s + i + ascii, destination + written);
        written += ascii;
        i += ascii;
        if (i == length) break;
        const Utf8Sequence sequence = ClassifyUtf8(s + i, length - i);
        // A failure here comes after earlier units were written, so the destination may hold
        // partial output when 0 is returned.
        if (!DecodeUtf8(s + i, sequence.length, destination + written)) {
            QlOsSetLastError(kNoUnicodeTranslation);
            return 0;
        }
        written += sequence.units;
        i += sequence.length;
    }
    return count;
}

uint32_t QlOsWideToUtf8(const char16_t *source, uint32_t length, char *destination, uint32_t capacity) {
    if ((source == nullptr && length != 0) || (destination == nullptr && capacity != 0)) {
        QlOsSetLastError(kInvalidParameter);
        return 0;
    }
    // A unit can take three bytes, so the total for a 32-bit length may exceed 32 bits; it is
    // checked before it is narrowed.
    uint64_t count = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t ascii = AsciiUnits(source + i, length - i);
        count += ascii;
        i += ascii;
        if (i == length) break;
        // Only a high surrogate needs a partner. A low one standing alone is counted and written
        // as an ordinary three-byte unit.
        if (IsHighSurrogate(source[i])) {
            // Only the high byte of the following unit decides.
            if (i + 1 >= length || (source[i + 1] >> 8) < 0xDC || (source[i + 1] >> 8) > 0xDF) {
                QlOsSetLastError(kNoUnicodeTranslation);
                return 0;
            }
            count += 4;
            // Moves onto the second half of the pair; the loop's own increment then steps past it.
            ++i;
        } else {
            count += Utf8Width(source[i]);
        }
    }
    if (count > UINT32_MAX) {
        QlOsSetLastError(kInvalidParameter);
        return 0;
    }
    if (capacity == 0) return static_cast<uint32_t>(count);
    if (!FitsCapacity(static_cast<uint32_t>(count), capacity)) return 0;
    auto *out = reinterpret_cast<uint8_t *>(destination);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t ascii = AsciiUnits(source + i, length - i);
        out = std::copy(source + i, source + i + ascii, out);
        i += ascii;
        if (i == length) break;
        uint32_t code_point = source[i];
        if (IsHighSurrogate(source[i])) {
            // The first pass has made sure that a partner follows, so reading the next unit stays
            // inside the source. D83D DE00 gives 0x10000 + 0xF600, which is U+1F600.
            code_point = 0x10000 + ((source[i] & 0x3FFu) << 10 | (source[i + 1] & 0x3FFu));
            ++i;
        }
        out = EncodeUtf8(code_point, out);
    }
    return static_cast<uint32_t>(count);
}

char16_t *QlOsUtf8ToWideDup(const char *source) {
    if (source == nullptr) return nullptr;
    const uint32_t length = MeasureTerminated(source);
    const uint32_t count = QlOsUtf8ToWide(source, length, nullptr, 0);
    // Covers an empty string as well as a failed conversion; callers cannot tell them apart from
    // the null result alone.
    if (count == 0) return nullptr;
    auto *copy = static_cast<char16_t *>(std::malloc((size_t{count} + 1) * sizeof(char16_t)));
    if (copy == nullptr) return nullptr;
    // Can fail although counting succeeded, because some values are refused only while writing;
    // the buffer is then freed here.
    if (QlOsUtf8ToWide(source, length, copy, count) == 0) {
        std::free(copy);
        return nullptr;
    }
    copy[count] = 0;
    return copy;
}

char *QlOsWideToUtf8Dup(const char16_t *source) {
    if (source == nullptr) return nullptr;
    const uint32_t length = MeasureTerminated(source);
    const uint32_t count = QlOsWideToUtf8(source, length, nullptr, 0);
    if (count == 0) return nullptr;
    auto *copy = static_cast<char *>(std::malloc(size_t{count} + 1));
    if (copy == nullptr) return nullptr;
    if (QlOsWideToUtf8(source, length, copy, count) == 0) {
        std::free(copy);
        return nullptr;
    }
    copy[count] = 0;
    return copy;
}

const char *QlOsUtf8Next(const char *character) {
    if (character == nullptr) return nullptr;
    const auto b = static_cast<uint8_t>(*character);
    // Stays on the terminator instead of passing it, so repeated calls cannot run off the end.
    if (b == 0) return character;
    uint32_t length = 0;
    if (b < 0x80) length = 1;
    else if (b >= 0xC0 && b <= 0xDF) length = 2;
    else if (b >= 0xE0 && b <= 0xEF) length = 3;
    else if (b >= 0xF0 && b <= 0xF7) length = 4;
    // A sequence cut short by the terminator is as malformed as a bad lead
    // byte: stepping over it would leave the string.
    for (uint32_t k = 1; k < length; ++k)
        if (character[k] == 0) length = 0;
    if (length == 0) {
        // Only the lead byte and an early terminator are tested here; continuation bytes are not
        // validated as the converters do.
        QlOsSetLastError(kNoUnicodeTranslation);
        return nullptr;
    }
    return character + length;
}

const char *QlOsPathFileName(const char *path) {
    if (path == nullptr || *path == 0) return nullptr;
    // Stays null when the path has no separator, so a bare "a.img" gives nullptr, while "dir/"
    // gives a pointer to the empty rest. The result points into the path and is not to be freed.
    const char *name = nullptr;
    for (const char *p = path; *p != 0;) {
        if (*p == '/' || *p == '\\') name = p + 1;
        // Stepping by whole characters also checks the path on the way: a malformed sequence
        // anywhere, even after the last separator, makes the result null.
        p = QlOsUtf8Next(p);
        if (p == nullptr) return nullptr;
    }
    return name;
}

char *QlOsStrConcat(const char *first, const char *second) {
    if (first == nullptr || second == nullptr) return nullptr;
    const size_t first_length = std::strlen(first);
    const size_t second_length = std::strlen(second);
    auto *joined = static_cast<char *>(std::malloc(first_length + second_length + 1));
    if (joined == nullptr) return nullptr;
    std::memcpy(joined, first, first_length);
    std::memcpy(joined + first_length, second, second_length + 1);
    return joined;
}

#ifndef _WIN32
// Windows: system_win.cpp reads the wide environment.
char *QlOsGetEnv(const char *name) {
    if (!QlOsUtf8NonEmpty(name)) return nullptr;
    const char *value = std::getenv(name);
    if (value == nullptr || *value == 0) return nullptr;
    return QlOsStrConcat(value, "");
}
#endif

void QlFreeDeleter::operator()(void *p) const noexcept { std::free(p); }

bool QlOsUtf8NonEmpty(const char *path) {
    if (path == nullptr) return false;
    const uint32_t length = MeasureTerminated(path);
    // The length test comes first so that an empty string leaves the last error untouched. Only
    // the counting pass runs, so values refused while writing are not caught here.
    return length != 0 && QlOsUtf8ToWide(path, length, nullptr, 0) != 0;
}

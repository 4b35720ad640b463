// UTF-8/UTF-16 conversion with its validation rules, the character walk,
// path names, concatenation and the environment lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "support/test_support.h"

namespace {

// Fill value for destination buffers. No conversion expected here yields it, so a unit that still
// holds it was not written.
constexpr uint32_t kUntouched = 0xAAAA;
constexpr uint32_t kNoUnicodeTranslation = 1113;

using Units = std::u16string;

// Full conversion into a buffer of exactly the counted size.
std::optional<Units> ToWide(const std::string &bytes) {
    const auto length = static_cast<uint32_t>(bytes.size());
    const uint32_t count = QlOsUtf8ToWide(bytes.data(), length, nullptr, 0);
    // No value stands for every count of 0, so a caller cannot tell a refusal from an empty input
    // here.
    if (count == 0) return std::nullopt;
    Units units(count, static_cast<char16_t>(kUntouched));
    // Converting is stricter than counting: ED A0 80 counts as one unit and is refused only in
    // this second call.
    if (QlOsUtf8ToWide(bytes.data(), length, units.data(), count) != count) return std::nullopt;
    return units;
}

// The same two calls in the other direction: the first counts the bytes, the second must fill
// exactly that many.
std::optional<std::string> ToUtf8(const Units &units) {
    const auto length = static_cast<uint32_t>(units.size());
    const uint32_t count = QlOsWideToUtf8(units.data(), length, nullptr, 0);
    if (count == 0) return std::nullopt;
    std::string bytes(count, '\xAA');
    if (QlOsWideToUtf8(units.data(), length, bytes.data(), count) != count) return std::nullopt;
    return bytes;
}

// counted and converted are separate because the two modes disagree on some input. A row may have
// a count and yet no conversion, but a count of 0 always goes with none.
struct Utf8Case {
    const char *name;
    std::string bytes;
    uint32_t counted;             // counting mode's answer (0: refused with 1113)
    std::optional<Units> converted;  // none: converting refuses it with 1113
};

// F0 9F 98 80 is U+1F600; less 0x10000 that leaves 0xF600, whose upper and lower ten bits give
// D83D and DE00. Encoded surrogates all count as one unit, but converting refuses the listed edge
// values such as D800 and DFFF while D801 passes. F4 90 80 80 would be U+110000: it counts as two
// units and fails only when converted. The embedded NUL row gives its length, since the literal
// alone would end at the NUL.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "abc", 3, u"abc"},
    {"two bytes", "\xC3\xA9", 1, Units{0x00E9}},
    {"three bytes", "\xE2\x82\xAC", 1, Units{0x20AC}},
    {"four bytes", "\xF0\x9F\x98\x80", 2, Units{0xD83D, 0xDE00}},
    {"largest two-byte", "\xDF\xBF", 1, Units{0x07FF}},
    {"smallest three-byte", "\xE0\xA0\x80", 1, Units{0x0800}},
    {"smallest four-byte", "\xF0\x90\x80\x80", 2, Units{0xD800, 0xDC00}},
    {"largest code point", "\xF4\x8F\xBF\xBF", 2, Units{0xDBFF, 0xDFFF}},
    {"embedded NUL", std::string("a\0b", 3), 3, Units{u'a', 0, u'b'}},
    {"surrogate D801 passes", "\xED\xA0\x81", 1, Units{0xD801}},
    {"surrogate DB7E passes", "\xED\xAD\xBE", 1, Units{0xDB7E}},
    {"surrogate DC01 passes", "\xED\xB0\x81", 1, Units{0xDC01}},
    {"surrogate D800 refused", "\xED\xA0\x80", 1, std::nullopt},
    {"surrogate DB7F refused", "\xED\xAD\xBF", 1, std::nullopt},
    {"surrogate DB80 refused", "\xED\xAE\x80", 1, std::nullopt},
    {"surrogate DBFF refused", "\xED\xAF\xBF", 1, std::nullopt},
    {"surrogate DC00 refused", "\xED\xB0\x80", 1, std::nullopt},
    {"surrogate DF80 refused", "\xED\xBE\x80", 1, std::nullopt},
    {"surrogate DFFF refused", "\xED\xBF\xBF", 1, std::nullopt},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 2, std::nullopt},
    {"lead F7", "\xF7\xBF\xBF\xBF", 2, std::nullopt},
    {"overlong C0 80", "\xC0\x80", 0, std::nullopt},
    {"overlong C1 BF", "\xC1\xBF", 0, std::nullopt},
    {"overlong E0 80 80", "\xE0\x80\x80", 0, std::nullopt},
    {"overlong E0 9F BF", "\xE0\x9F\xBF", 0, std::nullopt},
    {"overlong F0 80 80 80", "\xF0\x80\x80\x80", 0, std::nullopt},
    {"overlong F0 8F BF BF", "\xF0\x8F\xBF\xBF", 0, std::nullopt},
    {"lone continuation", "\x80", 0, std::nullopt},
    {"continuation after ascii", "a\xBF", 0, std::nullopt},
    {"byte FF", "\xFF", 0, std::nullopt},
    {"lead F8", "\xF8\x88\x80\x80\x80", 0, std::nullopt},
    {"cut short E2 82", "\xE2\x82", 0, std::nullopt},
    {"cut short F0 9F 98", "\xF0\x9F\x98", 0, std::nullopt},
    {"bad second byte", "\xC3\x28", 0, std::nullopt},
    {"bad third byte", "\xE2\x82\x41", 0, std::nullopt},
    {"bad fourth byte", "\xF0\x9F\x98\xC0", 0, std::nullopt},
};

TEST(QlOsUtf8ToWide, CountsValidatesAndConvertsByItsRules) {
    for (const Utf8Case &c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        const auto length = static_cast<uint32_t>(c.bytes.size());
        QlOsSetLastError(0);
        EXPECT_EQ(QlOsUtf8ToWide(c.bytes.data(), length, nullptr, 0), c.counted);
        // Input refused while counting has no size for a buffer, so the converting call is
        // skipped.
        if (c.counted == 0) {
            EXPECT_EQ(QlOsGetLastError(), kNoUnicodeTranslation);
            continue;
        }
        Units units(c.counted, static_cast<char16_t>(kUntouched));
        // Cleared again so that a 1113 found below was set by the converting call and not left
        // from counting.
        QlOsSetLastError(0);
        const uint32_t written = QlOsUtf8ToWide(c.bytes.data(), length, units.data(), c.counted);
        if (c.converted) {
            EXPECT_EQ(written, c.counted);
            EXPECT_EQ(units, *c.converted);
        } else {
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(QlOsGetLastError(), kNoUnicodeTranslation);
        }
    }
}

TEST(QlOsUtf8ToWide, CountingModeAndShortCapacityLeaveTheDestination) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";  // 4 units
    Units units(8, static_cast<char16_t>(kUntouched));
    // Capacity 0 alone selects counting, even with a real buffer, and nothing is written to it.
    EXPECT_EQ(QlOsUtf8ToWide(text.data(), static_cast<uint32_t>(text.size()), units.data(), 0), 4u);
    EXPECT_EQ(units, Units(8, static_cast<char16_t>(kUntouched)));
    QlOsSetLastError(0);
    // Three units are one too few for the 1 + 1 + 2 needed. Capacity is judged before the first
    // write, so not even the part that would fit appears, and the error is 122 rather than 1113.
    EXPECT_EQ(QlOsUtf8ToWide(text.data(), static_cast<uint32_t>(text.size()), units.data(), 3), 0u);
    EXPECT_EQ(QlOsGetLastError(), 122u);
    EXPECT_EQ(units, Units(8, static_cast<char16_t>(kUntouched)));
}

TEST(QlOsUtf8ToWide, AFailedConversionKeepsTheUnitsBeforeIt) {
    // The text counts as four units: a, b, one for ED A0 80, and z. The capacity is therefore
    // enough, and the call fails only on reaching D800, after a and b are stored. A caller must go
    // by the returned 0 and not by the buffer.
    const std::string text = "ab\xED\xA0\x80z";
    Units units(4, static_cast<char16_t>(kUntouched));
    EXPECT_EQ(QlOsUtf8ToWide(text.data(), static_cast<uint32_t>(text.size()), units.data(), 4), 0u);
    EXPECT_EQ(units.substr(0, 2), u"ab");
}

struct WideCase {
    const char *name;
    Units units;
    std::optional<std::string> bytes;  // none: refused with 1113
};

// A high surrogate needs a low one right after it; a letter, another high one or the end refuses
// the text. A low one alone passes as three bytes, so DC00 gives ED B0 80, which QlOsUtf8ToWide
// will not convert back. In the "low then high" row it is the unpaired high at the end that fails.
const WideCase kWideCases[] = {
    {"ascii", u"abc", "abc"},
    {"two bytes", Units{0x00E9}, "\xC3\xA9"},
    {"largest two-byte", Units{0x07FF}, "\xDF\xBF"},
    {"three bytes", Units{0x20AC}, "\xE2\x82\xAC"},
    {"pair", Units{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
    {"largest pair", Units{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
    {"lone low surrogate", Units{0xDC00}, "\xED\xB0\x80"},
    {"low then high is refused", Units{0xDC00, 0xD800}, std::nullopt},
    {"high then letter", Units{0xD800, u'a'}, std::nullopt},
    {"high at the end", Units{u'a', 0xDBFF}, std::nullopt},
    {"high then high", Units{0xD800, 0xD800}, std::nullopt},
    {"U+FFFF", Units{0xFFFF}, "\xEF\xBF\xBF"},
};

TEST(QlOsWideToUtf8, CountsValidatesAndConverts) {
    for (const WideCase &c : kWideCases) {
        SCOPED_TRACE(c.name);
        QlOsSetLastError(0);
        // Both sides are optional, so a refusal matches a row without bytes in the same check.
        EXPECT_EQ(ToUtf8(c.units), c.bytes);
        if (!c.bytes) {
            EXPECT_EQ(QlOsGetLastError(), kNoUnicodeTranslation);
        }
    }
    const Units pair{0xD83D, 0xDE00};
    std::string bytes(4, '\x55');
    EXPECT_EQ(QlOsWideToUtf8(pair.data(), 2, bytes.data(), 0), 4u);
    EXPECT_EQ(bytes, std::string(4, '\x55'));
    QlOsSetLastError(0);
    // The pair needs four bytes. With room for three the call gives 122 and leaves the buffer
    // whole, as in the other direction.
    EXPECT_EQ(QlOsWideToUtf8(pair.data(), 2, bytes.data(), 3), 0u);
    EXPECT_EQ(QlOsGetLastError(), 122u);
    EXPECT_EQ(bytes, std::string(4, '\x55'));
}

// The system's converter (glibc's iconv, Windows' own), independent of the library's, for the well-formed subset.
std::optional<Units> IconvToUtf16(const std::string &bytes) {
    const std::optional<std::string> out = qltest::IconvUtf16(bytes, false);
    if (!out) return std::nullopt;
    Units units(out->size() / 2, 0);
    // Each unit is built low byte first, so the bytes E9 00 become 0x00E9. The casts to uint8_t
    // keep a byte above 0x7F from being sign-extended into the upper half.
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<uint8_t>((*out)[2 * i]) | static_cast<uint8_t>((*out)[2 * i + 1]) << 8);
    return units;
}

// A random code point from each width, no surrogates (which iconv refuses).
char32_t RandomCodePoint(std::mt19937_64 &rng) {
    // The range is drawn first, so each width comes up about equally often; a draw over all code
    // points would give four-byte forms more than nine times in ten. The gap from 0xD7FF to 0xE000
    // leaves out the surrogates, and U+0000 is never drawn.
    const uint32_t ranges[][2] = {{1, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    const auto &range = ranges[rng() % std::size(ranges)];
    // The + 1 makes the upper end reachable: for 1 to 0x7F the remainder runs from 0 to 0x7E.
    return static_cast<char32_t>(range[0] + rng() % (range[1] - range[0] + 1));
}

TEST(QlOsTextConversion, AgreesWithIconvOnRandomText) {
    std::mt19937_64 rng(20240601);
    for (int round = 0; round < 2000; ++round) {
        // Runs of ASCII between the other code points, of every length around a word's.
        std::u32string text;
        for (size_t n = rng() % 12; n > 0; --n) {
            text += RandomCodePoint(rng);
            for (size_t run = rng() % 3 == 0 ? rng() % 19 : 0; run > 0; --run) text += static_cast<char32_t>('a' + rng() % 26);
        }
        const std::string bytes = qltest::SystemUtf8(text);
        const auto expected = IconvToUtf16(bytes);
        ASSERT_TRUE(expected);
        if (bytes.empty()) continue;
        const auto units = ToWide(bytes);
        ASSERT_EQ(units, expected) << "round " << round;
        ASSERT_EQ(ToUtf8(*units), bytes) << "round " << round;
    }
}

// ED A0 to ED BF begin the three-byte forms of U+D800 to U+DFFF.
bool HasEncodedSurrogate(const std::string &bytes) {
    // Writing the bound as i + 1 keeps an empty string from wrapping below zero. ED followed by 80
    // to 9F is an ordinary character up to U+D7FF and does not count.
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (static_cast<uint8_t>(bytes[i]) == 0xED && static_cast<uint8_t>(bytes[i + 1]) >= 0xA0) return true;
    return false;
}

// Random bytes: whatever iconv accepts converts the same here; whatever is
// accepted here and holds no encoded surrogate is accepted by iconv.
TEST(QlOsTextConversion, AgreesWithIconvOnRandomBytes) {
    std::mt19937_64 rng(7);
    // Mostly lead bytes and the continuation bytes at their limits: 9F and A0 decide after E0 and
    // ED, 8F and 90 after F0 and F4. Evenly drawn bytes would reach these edges far less often.
    const uint8_t alphabet[] = {0x41, 0x7F, 0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xED, 0xA0, 0x9F, 0xF0, 0x90, 0xF4, 0x8F};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        for (size_t n = 1 + rng() % 6; n > 0; --n) {
            bytes += static_cast<char>(alphabet[rng() % std::size(alphabet)]);
            if (rng() % 4 == 0) bytes += std::string(rng() % 12, 'A');  // ASCII runs across a word
        }
        const auto expected = IconvToUtf16(bytes);
        const auto units = ToWide(bytes);
        // Where iconv accepts, the units must be equal. Where only this converter accepts, an
        // encoded surrogate must be the reason. Where both refuse, there is nothing to compare.
        if (expected) {
            ASSERT_EQ(units, expected) << testing::PrintToString(bytes);
        } else if (units) {
            ASSERT_TRUE(HasEncodedSurrogate(bytes)) << "accepted what iconv refuses: " << testing::PrintToString(bytes);
        }
    }
}

TEST(QlOsTextCopies, ConvertWithTerminatorAndGiveNullForEmptyOrBad) {
    const QlUniqueWideStr wide(QlOsUtf8ToWideDup("d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80"));
    ASSERT_TRUE(wide);
    // Units reads up to the first zero unit, so equality also shows that the copy is terminated in
    // the right place.
    EXPECT_EQ(Units(wide.get()), (Units{u'd', 0xE9, u'j', 0xE0, u' ', 0xD83D, 0xDE00}));
    const QlUniqueStr back(QlOsWideToUtf8Dup(wide.get()));
    ASSERT_TRUE(back);
    EXPECT_STREQ(back.get(), "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80");

    // Null is returned for empty and for bad text alike, and only the last error tells them apart.
    // A caller that needs the difference must set it to a known value before the call.
    QlOsSetLastError(4242);
    EXPECT_EQ(QlOsUtf8ToWideDup(""), nullptr);
    EXPECT_EQ(QlOsWideToUtf8Dup(u""), nullptr);
    EXPECT_EQ(QlOsGetLastError(), 4242u) << "an empty source sets no error";
    EXPECT_EQ(QlOsUtf8ToWideDup("ok\xFF"), nullptr);
    EXPECT_EQ(QlOsGetLastError(), kNoUnicodeTranslation);
    QlOsSetLastError(0);
    // The high surrogate stands right before the terminator, which ends the text and does not
    // count as its partner.
    const char16_t lone_high[] = {u'x', 0xD800, 0};
    EXPECT_EQ(QlOsWideToUtf8Dup(lone_high), nullptr);
    EXPECT_EQ(QlOsGetLastError(), kNoUnicodeTranslation);
}

// step is the distance in bytes from the start of text to the returned pointer.
struct NextCase {
    const char *name;
    std::string text;
    std::optional<size_t> step;  // none: null with 1113
};

// At the terminator the same pointer comes back, so a walk has to stop there itself or it would
// never advance. A sequence cut by the terminator gives null, which keeps a walk from stepping
// past the end of the string.
TEST(QlOsUtf8Next, StepsByTheLeadByteAndStopsAtTheEnd) {
    const NextCase cases[] = {
        {"terminator", std::string(1, '\0'), 0},
        {"ascii", "ab", 1},
        {"two bytes", "\xC3\xA9", 2},
        {"three bytes", "\xE2\x82\xAC", 3},
        {"four bytes", "\xF0\x9F\x98\x80", 4},
        {"continuation byte", "\x80x", std::nullopt},
        {"byte F8", "\xF8\x80\x80\x80\x80", std::nullopt},
        {"cut by the terminator", "\xE2\x82", std::nullopt},
        {"four cut after one", "\xF0", std::nullopt},
    };
    for (const NextCase &c : cases) {
        SCOPED_TRACE(c.name);
        QlOsSetLastError(0);
        const char *next = QlOsUtf8Next(c.text.c_str());
        if (c.step) {
            EXPECT_EQ(next, c.text.c_str() + *c.step);
        } else {
            EXPECT_EQ(next, nullptr);
            EXPECT_EQ(QlOsGetLastError(), kNoUnicodeTranslation);
        }
    }
}

// The result points into the path that was passed in and lives only as long as that path. Without
// a separator it is null, not the whole path, and after a trailing separator it is the empty
// string at the terminator.
TEST(QlOsPathFileName, FindsTheNameAfterTheLastSeparator) {
    struct Case {
        const char *path;
        std::optional<size_t> name_at;
    };
    // Offsets count bytes: the two-byte letter and its slash put the name at 3. Both separators
    // count, and the later one wins, so "a/b\c" gives 4. Bad UTF-8 in the name gives null even
    // though a separator was found.
    const Case cases[] = {
        {"C:\\dir\\file.vhd", 7},     {"dir/sub/file.vhd", 8},   {"file.vhd", std::nullopt},
        {"", std::nullopt},           {"dir\\", 4},              {"a/b\\c", 4},
        {"\xC3\xA9/\xE2\x82\xAC.vhd", 3}, {"/", 1},
        {"dir/\xFF", std::nullopt},   {"dir/x\xE2\x82", std::nullopt},
    };
    for (const Case &c : cases) {
        const char *name = QlOsPathFileName(c.path);
        if (c.name_at) {
            EXPECT_EQ(name, c.path + *c.name_at) << c.path;
        } else {
            EXPECT_EQ(name, nullptr) << c.path;
        }
    }
}

TEST(QlOsStrConcat, JoinsBytes) {
    const QlUniqueStr joined(QlOsStrConcat("dir/", "\xC3\xA9.vhd"));
    ASSERT_TRUE(joined);
    EXPECT_STREQ(joined.get(), "dir/\xC3\xA9.vhd");
    // Joining two empty strings gives an allocated empty string and not null, unlike the
    // converting copies.
    const QlUniqueStr empty(QlOsStrConcat("", ""));
    ASSERT_TRUE(empty);
    EXPECT_STREQ(empty.get(), "");
}

TEST(QlOsGetEnv, ReadsAValueAndTreatsEmptyAsAbsent) {
    qltest::SetEnv("QL_VHD_TEXT_TEST", "gr\xC3\xBC\xC3\x9F");
    const QlUniqueStr value(QlOsGetEnv("QL_VHD_TEXT_TEST"));
    ASSERT_TRUE(value);
    EXPECT_STREQ(value.get(), "gr\xC3\xBC\xC3\x9F");
    qltest::SetEnv("QL_VHD_TEXT_TEST", "");
    EXPECT_EQ(QlOsGetEnv("QL_VHD_TEXT_TEST"), nullptr);
    qltest::SetEnv("QL_VHD_TEXT_TEST", nullptr);
    EXPECT_EQ(QlOsGetEnv("QL_VHD_TEXT_TEST"), nullptr);
    EXPECT_EQ(QlOsGetEnv(""), nullptr);
}

}  // namespace

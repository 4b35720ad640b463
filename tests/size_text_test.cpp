// QlVhdParseSize: the one rule by which the tool and the Python binding read
// sizes typed as text, at its edges (64 bits, fractions, units, junk).
#include <gtest/gtest.h>

#include <cstdint>

#include "qlvhd/qlvhd_ops.h"

namespace {

TEST(SizeText, AcceptsBytesHexAndBinaryUnitsExactly) {
    const struct {
        const char *text;
        uint64_t bytes;
    } cases[] = {
        {"0", 0},
        {"512", 512},
        {"0x1000", 4096},
        {"0XfF", 255},
        {"1k", 1024},
        {"1KB", 1024},
        {"1kib", 1024},
        {"1.5G", uint64_t{3} << 29},
        {"0.5m", uint64_t{1} << 19},
        {"10GB", uint64_t{10} << 30},
        {"15E", uint64_t{15} << 60},
        {"1.25P", uint64_t{5} << 48},
        {"0.000976562500000K", 1},
        {"18446744073709551615", UINT64_MAX},
        {"0xffffffffffffffff", UINT64_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t bytes = 7;
        EXPECT_EQ(QlVhdParseSize(c.text, &bytes).code, 0);
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST(SizeText, RefusesWhatIsNoWholeSizeAndLeavesTheResult) {
    for (const char *text : {"", "G", "1.5", "0.3K", "1e6", "-1", "+1", " 1", "1 ", "1 G", "1.5.5G", "1GiBs", "1Q", "0x",
                             "0x1G", "16E", "16EiB", "18446744073709551616", "0x10000000000000000",
                             "1.0000000000000001K", "0.0000000000000001K", ".5K"}) {
        SCOPED_TRACE(text);
        uint64_t bytes = 7;
        EXPECT_EQ(QlVhdParseSize(text, &bytes).code, -87);
        EXPECT_EQ(bytes, 7u);
    }
    uint64_t bytes = 0;
    EXPECT_EQ(QlVhdParseSize(nullptr, &bytes).code, -87);
    EXPECT_EQ(QlVhdParseSize("1K", nullptr).code, -87);
}

}  // namespace

// Footer helpers, checksums, the Time Stamp clock and the sector-bitmap helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "qlvhd/vhd_format.h"
#include "support/fake_syscalls.h"

namespace {

// Checks the VHD format helpers by calling them on in-memory buffers and comparing the results
// with fixed values or independent models. Expected checksums, geometries and footer fields are
// written out as constants, while the bitmap helpers are compared with a bit-by-bit reading of the
// same bytes. Footer tests share one settable clock: each installs it in the syscall table and
// sets the second before it builds a footer. Random inputs come from fixed seeds, so a failing
// round repeats on the next run.
TEST(VhdChecksum, IsTheComplementOfTheWrappingByteSum) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t checksum;
    };
    // Worked by hand, 'a' + 'b' + 'c' is 97 + 98 + 99 = 294 = 0x126, whose complement is
    // 0xFFFFFED9. Empty and all-zero input both sum to 0, so both give 0xFFFFFFFF.
    const Case cases[] = {
        {{'a', 'b', 'c'}, 0xFFFFFED9},
        {{}, 0xFFFFFFFF},
        {std::vector<uint8_t>(512, 0), 0xFFFFFFFF},
        {std::vector<uint8_t>(512, 0xFF), ~uint32_t{512 * 255}},
        {{0x80, 0x01, 0xFE}, ~uint32_t{0x17F}},
        // 16,843,010 bytes of 0xFF sum to 2^32 + 254: the sum wraps.
        {std::vector<uint8_t>(16843010, 0xFF), ~uint32_t{254}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VHD_Checksum(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.checksum) << c.bytes.size();
}

TEST(VhdChecksum, StructChecksumTakesTheFieldAsZero) {
    std::mt19937_64 rng(3);
    std::vector<uint8_t> header(vhd_header::kSize);
    // Random bytes also fill the checksum field, so an implementation that sums the stored field
    // instead of taking it as zero would differ from the zeroed copy.
    for (uint8_t &b : header) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> zeroed = header;
    std::memset(zeroed.data() + vhd_header::kChecksum, 0, 4);
    const uint32_t expected = VHD_Checksum(zeroed.data(), vhd_header::kSize);
    EXPECT_EQ(VhdStructChecksum(header, vhd_header::kChecksum), expected);
    // The cookie goes in before the checksum is stored because its bytes are part of the sum; the
    // other order would leave a stale checksum.
    std::memcpy(header.data(), vhd_header::kCookieText, 8);
    store_be32(header.data() + vhd_header::kChecksum, VhdStructChecksum(header, vhd_header::kChecksum));
    EXPECT_TRUE(VhdHeaderValid(header.data()));
    // Flipping one bit moves the byte sum by 16 in either direction, so the stored checksum no
    // longer matches.
    header[1000] ^= 0x10;
    EXPECT_FALSE(VhdHeaderValid(header.data()));
}

struct Geometry {
    uint64_t total_sectors;
    uint16_t cylinders;
    uint8_t heads;
    uint8_t sectors_per_track;
};

TEST(VhdChsCalculation, FollowsThePublishedAlgorithm) {
    // 2048 sectors at 17 per track make 120 tracks; with the minimum of 4 heads that is 30
    // cylinders. From 65535 * 16 * 63 = 66059280 sectors the track length becomes 255, and beyond
    // 65535 * 16 * 255 = 267382800 the geometry stays at its maximum.
    const Geometry cases[] = {
        {0, 0, 4, 17},
        {2048, 30, 4, 17},
        {4194304, 4161, 16, 63},
        {8388608, 8322, 16, 63},
        {66059279, 65534, 16, 63},
        {66059280, 16191, 16, 255},
        {267382800, 65535, 16, 255},
        {267382801, 65535, 16, 255},
        {uint64_t{1} << 32, 65535, 16, 255},
        {~uint64_t{0}, 65535, 16, 255},
        // Around the points where 17, then 31 sectors per track stop fitting 1024 cylinders.
        {17 * 5 * 1024 - 17, 1023, 5, 17},
        {17 * 16 * 1024 - 17, 1023, 16, 17},
        {17 * 16 * 1024, 561, 16, 31},
        {31 * 16 * 1024 - 1, 1023, 16, 31},
        {31 * 16 * 1024, 503, 16, 63},
        {1, 0, 4, 17},
    };
    for (const Geometry &g : cases) {
        SCOPED_TRACE(g.total_sectors);
        VhdFooter footer;
        // A non-zero fill makes stray writes visible: the loop below requires every byte outside
        // the geometry field to keep this value.
        std::memset(footer.bytes, 0xC3, sizeof footer.bytes);
        VHD_CHS_Calculation(&footer, g.total_sectors);
        EXPECT_EQ(load_be16(footer.bytes + vhd_footer::kCylinders), g.cylinders);
        EXPECT_EQ(footer.bytes[vhd_footer::kHeads], g.heads);
        EXPECT_EQ(footer.bytes[vhd_footer::kSectorsPerTrack], g.sectors_per_track);
        for (size_t i = 0; i < sizeof footer.bytes; ++i) {
            if (i < vhd_footer::kCylinders || i > vhd_footer::kSectorsPerTrack) {
                ASSERT_EQ(footer.bytes[i], 0xC3) << i;
            }
        }
    }
}

TEST(VhdInitFooter, WritesEveryField) {
    const qltest::FixedClock clock(946684800 + 1234567);
    for (const int32_t disk_type : {2, 3, 4, 7}) {
        SCOPED_TRACE(disk_type);
        VhdFooter footer;
        std::memset(footer.bytes, 0x77, sizeof footer.bytes);
        VHD_Init_Footer(&footer, disk_type, 4194304);
        const uint8_t *f = footer.bytes;
        EXPECT_EQ(std::memcmp(f + vhd_footer::kCookie, "conectix", 8), 0);
        EXPECT_EQ(load_be32(f + vhd_footer::kFeatures), 2u);
        EXPECT_EQ(load_be32(f + vhd_footer::kFormatVersion), 0x00010000u);
        EXPECT_EQ(load_be64(f + vhd_footer::kDataOffset), disk_type == 2 ? ~uint64_t{0} : 512u);
        EXPECT_EQ(load_be32(f + vhd_footer::kTimeStamp), 1234567u);
        EXPECT_EQ(std::memcmp(f + vhd_footer::kCreatorApp, "ZRK ", 4), 0);
        EXPECT_EQ(load_be32(f + vhd_footer::kCreatorVersion), 0x00010002u);
        EXPECT_EQ(std::memcmp(f + vhd_footer::kCreatorHost, "Wi2k", 4), 0);
        EXPECT_EQ(load_be64(f + vhd_footer::kOriginalSize), 4194304ull * 512);
        EXPECT_EQ(load_be64(f + vhd_footer::kCurrentSize), 4194304ull * 512);
        EXPECT_EQ(load_be16(f + vhd_footer::kCylinders), 4161u);
        EXPECT_EQ(f[vhd_footer::kHeads], 16u);
        EXPECT_EQ(f[vhd_footer::kSectorsPerTrack], 63u);
        EXPECT_EQ(load_be32(f + vhd_footer::kDiskType), static_cast<uint32_t>(disk_type));
        EXPECT_EQ(f[vhd_footer::kUniqueId + 7] >> 4, 4) << "a version-4 identifier";
        EXPECT_EQ(f[vhd_footer::kSavedState], 0u);
        EXPECT_EQ(std::vector<uint8_t>(f + 85, f + 512), std::vector<uint8_t>(427, 0));
        VhdFooter zeroed = footer;
        std::memset(zeroed.bytes + vhd_footer::kChecksum, 0, 4);
        EXPECT_EQ(load_be32(f + vhd_footer::kChecksum), VHD_Checksum(zeroed.bytes, 512));
        EXPECT_TRUE(VhdFooterValid(f));
    }
}

TEST(VhdInitFooter, TwoFootersDifferInUniqueIdAndChecksum) {
    const qltest::FixedClock clock(1700000000);
    VhdFooter a;
    VhdFooter b;
    VHD_Init_Footer(&a, 3, 2048);
    VHD_Init_Footer(&b, 3, 2048);
    EXPECT_EQ(load_be32(a.bytes + vhd_footer::kTimeStamp), load_be32(b.bytes + vhd_footer::kTimeStamp));
    EXPECT_FALSE(QlOsUuidEqual(a.bytes + vhd_footer::kUniqueId, b.bytes + vhd_footer::kUniqueId));
    EXPECT_NE(load_be32(a.bytes + vhd_footer::kChecksum), load_be32(b.bytes + vhd_footer::kChecksum));
    EXPECT_EQ(std::memcmp(a.bytes, b.bytes, vhd_footer::kChecksum), 0) << "all else is the same";
}

TEST(VhdTimeStamp, CountsSecondsFromTheYear2000ModuloTwoToThe32) {
    qltest::FixedClock clock(0);
    struct Case {
        int64_t unix_seconds;
        uint32_t stamp;
    };
    const Case cases[] = {
        {946684800, 0},
        {946684801, 1},
        {946684799, 0xFFFFFFFF},
        {946684800 + (int64_t{1} << 32) + 5, 5},
    };
    for (const Case &c : cases) {
        clock.Set(c.unix_seconds);
        EXPECT_EQ(VhdTimeStampNow(), c.stamp) << c.unix_seconds;
        VhdFooter footer;
        VHD_Init_Footer(&footer, 2, 1);
        EXPECT_EQ(load_be32(footer.bytes + vhd_footer::kTimeStamp), c.stamp);
        VhdFooterStamp(footer.bytes, c.stamp + 10);
        EXPECT_EQ(load_be32(footer.bytes + vhd_footer::kTimeStamp), c.stamp + 10);
        EXPECT_TRUE(VhdFooterValid(footer.bytes)) << "stamping keeps the checksum right";
    }
}

// One bit per sector, most significant bit first, as a plain model.
bool ModelBit(const std::vector<uint8_t> &bitmap, uint32_t sector) {
    // Sector 9 is in byte 1, shifted right by 7 - 1 = 6, which is mask 0x40.
    return ((bitmap[sector / 8] >> (7 - sector % 8)) & 1) != 0;
}

TEST(VhdBitmapSetRun, SetsExactlyTheRunsBits) {
    struct Case {
        uint32_t first;
        uint32_t count;
        std::vector<std::pair<size_t, uint8_t>> bytes;  // non-zero bytes afterwards
    };
    // For 6+4, sectors 6 and 7 are the low two bits of byte 0 (0x03), and sectors 8 and 9 the high
    // two bits of byte 1 (0xC0). A count of 0 must change nothing.
    const Case cases[] = {
        {3, 5, {{0, 0x1F}}},
        {6, 4, {{0, 0x03}, {1, 0xC0}}},
        {9, 1, {{1, 0x40}}},
        {0, 8, {{0, 0xFF}}},
        {8, 8, {{1, 0xFF}}},
        {7, 1, {{0, 0x01}}},
        {7, 10, {{0, 0x01}, {1, 0xFF}, {2, 0x80}}},
        {2, 3, {{0, 0x38}}},
        {0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
        std::vector<uint8_t> bitmap(512, 0);
        VhdBitmapSetRun(bitmap.data(), c.first, c.count);
        std::vector<uint8_t> expected(512, 0);
        // Bytes not listed stay zero, so a run that spills past either edge fails the comparison.
        for (const auto &[index, value] : c.bytes) expected[index] = value;
        EXPECT_EQ(bitmap, expected);
    }
    std::vector<uint8_t> whole(512, 0);
    VhdBitmapSetRun(whole.data(), 0, 4096);
    EXPECT_EQ(whole, std::vector<uint8_t>(512, 0xFF));
}

// Bitmaps of long runs, as blocks written in pieces have them: run lengths
// cross many bytes and words, and the bitmap ends at an odd byte (the
// sanitizer build catches a read past it).
TEST(VhdBitmapHelpers, RunLengthsOfLongRunsAgreeWithABitByBitModel) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 3000; ++round) {
        // Between 1 and 100 whole bytes, with the vector sized exactly to them.
        const uint32_t sectors = 8 * static_cast<uint32_t>(1 + rng() % 100);
        std::vector<uint8_t> bitmap(sectors / 8);
        bool set = rng() % 2 == 0;
        // Set and clear stretches of 1 to 200 sectors alternate, the last cut to fit the bitmap.
        for (uint32_t s = 0; s < sectors;) {
            const uint32_t run = std::min<uint32_t>(1 + static_cast<uint32_t>(rng() % 200), sectors - s);
            if (set) VhdBitmapSetRun(bitmap.data(), s, run);
            s += run;
            set = !set;
        }
        const uint32_t first = static_cast<uint32_t>(rng() % sectors);
        // The count is at least 1 and at most the sectors left from first, so the query never
        // reaches past the bitmap.
        const uint32_t count = 1 + static_cast<uint32_t>(rng() % (sectors - first));
        // Starts at 1 because the first sector always matches itself. The run may be of set or
        // clear bits and is capped at count.
        uint32_t expected_run = 1;
        while (expected_run < count && ModelBit(bitmap, first + expected_run) == ModelBit(bitmap, first)) ++expected_run;
        ASSERT_EQ(VhdBitmapRunLength(bitmap.data(), first, count), expected_run)
            << "round " << round << ": " << first << "+" << count << " of " << sectors;
    }
}

TEST(VhdBitmapHelpers, AgreeWithABitByBitModel) {
    std::mt19937_64 rng(99);
    constexpr uint32_t kSectors = 512;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bitmap(kSectors / 8);
        // About a third of the bytes are random and the rest are all ones or all zeros, mixing
        // ragged edges with runs that span whole bytes.
        for (uint8_t &b : bitmap) b = rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : (rng() % 2 ? 0xFF : 0x00);
        const uint32_t first = static_cast<uint32_t>(rng() % kSectors);
        const uint32_t count = 1 + static_cast<uint32_t>(rng() % (kSectors - first));

        uint32_t expected_run = 1;
        while (expected_run < count && ModelBit(bitmap, first + expected_run) == ModelBit(bitmap, first)) ++expected_run;
        ASSERT_EQ(VhdBitmapRunLength(bitmap.data(), first, count), expected_run) << "round " << round;

        std::vector<uint8_t> after = bitmap;
        VhdBitmapSetRun(after.data(), first, count);
        for (uint32_t s = 0; s < kSectors; ++s) {
            const bool in_run = s >= first && s < first + count;
            // Setting a run may only add bits: inside it every bit is set, and outside it each
            // keeps its earlier value.
            ASSERT_EQ(ModelBit(after, s), in_run || ModelBit(bitmap, s)) << "round " << round << " sector " << s;
            ASSERT_EQ(VhdBitmapTest(after.data(), s), ModelBit(after, s));
        }
    }
}

// What the sizes must be, whatever the formula: room for every entry (4
// bytes) or every sector (1 bit), whole 512-byte sectors, and no sector
// more than that; for every count up to 70,000 and at the ends of 32 bits.
TEST(VhdSizes, SmallestWholeSectorsThatHoldEveryEntryAndBit) {
    std::vector<uint32_t> counts;
    // Counts start at 1 because the upper-bound checks below subtract a whole sector, which would
    // underflow for a size of 0.
    for (uint32_t n = 1; n <= 70000; ++n) counts.push_back(n);
    for (const uint32_t n : {0x7FFFFFFFu, 0x80000000u, 0xFF000000u, 0xFFFFFFF0u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        counts.push_back(n);
    }
    for (const uint32_t n : counts) {
        const uint64_t bat = VhdBatSize(n);
        ASSERT_EQ(bat % 512, 0u) << n << " entries";
        ASSERT_GE(bat, uint64_t{n} * 4) << n << " entries";
        // Together with the check above this leaves one possible size. For 129 entries, 516 bytes
        // are needed: 1024 holds them and 1024 - 512 does not. The product is taken in 64 bits,
        // since from 2^30 entries on it no longer fits 32.
        ASSERT_LT(bat - 512, uint64_t{n} * 4) << n << " entries: a whole sector too many";
        const uint64_t bitmap = VhdBitmapSize(n);
        ASSERT_EQ(bitmap % 512, 0u) << n << " sectors";
        ASSERT_GE(bitmap * 8, uint64_t{n}) << n << " sectors";
        ASSERT_LT((bitmap - 512) * 8, uint64_t{n}) << n << " sectors: a whole sector too many";
    }
}

TEST(VhdSizes, BatAndBitmapRoundUpToSectors) {
    EXPECT_EQ(VhdBatSize(1), 512u);
    EXPECT_EQ(VhdBatSize(128), 512u);
    EXPECT_EQ(VhdBatSize(129), 1024u);
    // 1044480 * 4 = 4177920 is exactly 8160 sectors, so nothing is added by rounding.
    EXPECT_EQ(VhdBatSize(1044480), 4177920u);
    EXPECT_EQ(VhdBitmapSize(1), 512u);
    EXPECT_EQ(VhdBitmapSize(4096), 512u);
    // 4097 bits need 513 bytes, one more than a sector holds, so a second sector is taken.
    EXPECT_EQ(VhdBitmapSize(4097), 1024u);
    EXPECT_EQ(VhdBitmapSize(65536), 8192u);
}

}  // namespace

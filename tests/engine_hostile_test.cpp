// Damaged and hostile images: each is refused at open with a failed-check
// record, nothing crashes, and closing what the failed open left behind
// leaves the file as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/ql_status.h"
#include "qlvhd/vhd_format.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kDiskSize = 1 << 20;
constexpr uint32_t kBlockSectors = 64;

void SetHeader32(Bytes &bytes, size_t field, uint32_t value) {
    qltest::PatchBe32(bytes, vhd_header::kFileOffset + field, value);
    qltest::ResealHeader(bytes);
}

void SetHeader64(Bytes &bytes, size_t field, uint64_t value) {
    qltest::PatchBe64(bytes, vhd_header::kFileOffset + field, value);
    qltest::ResealHeader(bytes);
}

uint64_t TrailingFooter(const Bytes &bytes) { return bytes.size() - 512; }

// Stores the right checksum at `field` in little-endian order.
void ChecksumLittleEndian(Bytes &bytes, uint64_t field) {
    const uint32_t sum = qltest::PeekBe32(bytes, field);
    ASSERT_NE(sum, __builtin_bswap32(sum)) << "the checksum reads the same both ways";
    qltest::PatchBe32(bytes, field, __builtin_bswap32(sum));
}

void SetBatEntry(Bytes &bytes, const qltest::VhdLayout &layout, uint32_t index, uint32_t value) {
    qltest::PatchBe32(bytes, layout.table_offset + 4 * uint64_t{index}, value);
}

struct HostileCase {
    const char *name;
    uint32_t disk_type;  // of the image before the damage
    std::function<void(Bytes &, const qltest::VhdLayout &)> damage;
};

const std::vector<HostileCase> &Cases() {
    using L = qltest::VhdLayout;
    static const std::vector<HostileCase> cases = {
        {"table-offset-high-half", 3, [](Bytes &b, const L &l) { SetHeader64(b, vhd_header::kTableOffset, (uint64_t{1} << 32) + l.table_offset); }},
        {"table-offset-2^32", 3, [](Bytes &b, const L &) { SetHeader64(b, vhd_header::kTableOffset, uint64_t{1} << 32); }},
        {"table-offset-in-footer-copy", 3, [](Bytes &b, const L &) { SetHeader64(b, vhd_header::kTableOffset, 0); }},
        {"table-offset-in-header", 3, [](Bytes &b, const L &) { SetHeader64(b, vhd_header::kTableOffset, 1024); }},
        {"table-offset-in-header-end", 3, [](Bytes &b, const L &) { SetHeader64(b, vhd_header::kTableOffset, 1532); }},
        {"metadata-beyond-32-bits", 3, [](Bytes &b, const L &) { SetHeader64(b, vhd_header::kTableOffset, 0xFFFFFE00); }},
        {"bat-beyond-32-bits", 3, [](Bytes &b, const L &) { SetHeader32(b, vhd_header::kMaxTableEntries, 0x40000000); }},
        {"bat-past-end-of-file", 3, [](Bytes &b, const L &) { SetHeader32(b, vhd_header::kMaxTableEntries, 100000); }},
        {"relative-area-past-end-of-file", 4,
         [](Bytes &b, const L &l) {
             // The BAT moves to just before the trailing footer, so the path area behind it leaves the file.
             const uint64_t moved = b.size() - 512 - l.bat_size;
             std::copy_n(b.begin() + static_cast<ptrdiff_t>(l.table_offset), l.bat_size,
                         b.begin() + static_cast<ptrdiff_t>(moved));
             SetHeader64(b, vhd_header::kTableOffset, moved);
         }},
        {"block-size-0", 3, [](Bytes &b, const L &) { SetHeader32(b, vhd_header::kBlockSize, 0); }},
        {"block-size-511", 3, [](Bytes &b, const L &) { SetHeader32(b, vhd_header::kBlockSize, 511); }},
        {"block-size-1000", 3, [](Bytes &b, const L &) { SetHeader32(b, vhd_header::kBlockSize, 1000); }},
        {"max-table-entries-0", 3, [](Bytes &b, const L &) { SetHeader32(b, vhd_header::kMaxTableEntries, 0); }},
        {"bat-entry-0-at-sector-0", 3, [](Bytes &b, const L &l) { SetBatEntry(b, l, 0, 0); }},
        {"bat-entry-0-in-header", 3, [](Bytes &b, const L &l) { SetBatEntry(b, l, 0, 1); }},
        {"bat-entry-in-bat", 3,
         [](Bytes &b, const L &l) { SetBatEntry(b, l, 5, static_cast<uint32_t>(l.table_offset / 512)); }},
        {"bat-entry-last-metadata-sector", 3,
         [](Bytes &b, const L &l) { SetBatEntry(b, l, 9, static_cast<uint32_t>(l.meta_size / 512 - 1)); }},
        // Blocks that start at the end of the file, or far behind it (the last use of 32 bits).
        {"bat-entry-at-end-of-file", 3,
         [](Bytes &b, const L &l) { SetBatEntry(b, l, 3, static_cast<uint32_t>(b.size() / 512)); }},
        {"bat-entry-far-past-end-of-file", 3, [](Bytes &b, const L &l) { SetBatEntry(b, l, 7, 0xFFFFFFFE); }},
        {"diff-bat-entry-in-relative-area", 4,
         [](Bytes &b, const L &l) { SetBatEntry(b, l, 2, static_cast<uint32_t>((l.table_offset + l.bat_size) / 512 + 3)); }},
        {"fixed-shorter-than-disk", 2,
         [](Bytes &b, const L &) {
             const uint64_t footer = TrailingFooter(b);
             qltest::PatchBe64(b, footer + vhd_footer::kCurrentSize, kDiskSize + 512);
             qltest::ResealFooter(b, footer);
         }},
        {"fixed-file-cut", 2, [](Bytes &b, const L &) { b.erase(b.begin(), b.begin() + 4096); }},
        {"trailing-footer-cookie", 3, [](Bytes &b, const L &) { b[TrailingFooter(b) + 3] ^= 0x20; }},
        {"fixed-footer-cookie", 2, [](Bytes &b, const L &) { b[TrailingFooter(b)] = 'C'; }},
        {"footer-copy-cookie", 3, [](Bytes &b, const L &) { b[7] = 'X'; }},
        {"header-cookie", 3, [](Bytes &b, const L &) { b[vhd_header::kFileOffset + 1] = 'X'; }},
        {"trailing-footer-checksum", 3, [](Bytes &b, const L &) { b[TrailingFooter(b) + vhd_footer::kChecksum + 3] ^= 1; }},
        {"fixed-footer-checksum", 2, [](Bytes &b, const L &) { b[TrailingFooter(b) + vhd_footer::kChecksum] ^= 0x40; }},
        {"footer-copy-checksum", 3, [](Bytes &b, const L &) { b[vhd_footer::kChecksum + 2] ^= 1; }},
        {"footer-copy-field-changed", 3, [](Bytes &b, const L &) { b[vhd_footer::kCurrentSize + 5] ^= 1; }},
        {"header-checksum", 3, [](Bytes &b, const L &) { b[vhd_header::kFileOffset + vhd_header::kChecksum + 3] ^= 1; }},
        {"header-field-changed", 4, [](Bytes &b, const L &) { b[vhd_header::kFileOffset + vhd_header::kBlockSize + 1] ^= 1; }},
        {"trailing-checksum-little-endian", 3,
         [](Bytes &b, const L &) { ChecksumLittleEndian(b, TrailingFooter(b) + vhd_footer::kChecksum); }},
        {"fixed-checksum-little-endian", 2,
         [](Bytes &b, const L &) { ChecksumLittleEndian(b, TrailingFooter(b) + vhd_footer::kChecksum); }},
        {"copy-checksum-little-endian", 3,
         [](Bytes &b, const L &) { ChecksumLittleEndian(b, vhd_footer::kChecksum); }},
        {"header-checksum-little-endian", 3,
         [](Bytes &b, const L &) { ChecksumLittleEndian(b, vhd_header::kFileOffset + vhd_header::kChecksum); }},
        {"empty-file", 3, [](Bytes &b, const L &) { b.clear(); }},
        {"footer-only-dynamic", 3, [](Bytes &b, const L &) { b.erase(b.begin(), b.end() - 512); }},
    };
    return cases;
}

// Content with a few allocated blocks, so that BAT entries are in use.
Bytes SomeContent() {
    std::mt19937_64 rng(7);
    Bytes content(kDiskSize);
    for (const uint64_t block : {0u, 3u, 9u, 10u}) {
        const Bytes data = qltest::RandomBytes(rng, 4096);
        std::copy(data.begin(), data.end(), content.begin() + static_cast<ptrdiff_t>(block * kBlockSectors * 512));
    }
    return content;
}

qltest::VhdSpec Spec(uint32_t disk_type, uint64_t id_seed) {
    std::mt19937_64 rng(id_seed);
    qltest::VhdSpec spec;
    spec.disk_type = disk_type;
    spec.disk_size = kDiskSize;
    spec.block_sectors = kBlockSectors;
    spec.unique_id = qltest::RandomId(rng);
    return spec;
}

// Writes the damaged image (with an intact parent for differencing ones) and returns its path.
std::string MakeImage(const qltest::TempDir &dir, const HostileCase &c) {
    qltest::VhdSpec spec = Spec(c.disk_type, 11);
    if (c.disk_type == 4) {
        (void)qltest::WriteImage(dir.file("parent.vhd"), Spec(3, 12), SomeContent());
        qltest::LinkToParent(spec, dir.file("parent.vhd"), "parent.vhd");
    }
    qltest::BuiltImage image = qltest::BuildImage(spec, SomeContent());
    c.damage(image.bytes, image.layout);
    const std::string path = dir.file("image.vhd");
    qltest::WriteFile(path, image.bytes);
    return path;
}

void ExpectCheckFailed(const QlStatus &st) {
    EXPECT_EQ(st.code, -87);
    EXPECT_EQ(st.has_os_error, 0u);
    EXPECT_EQ(st.os_error, 0u);
    EXPECT_NE(st.line, 0);
    EXPECT_STREQ(st.file, "qlvhd.cpp");
}

TEST(EngineHostile, DamagedImagesAreRefusedAndLeftUnchanged) {
    for (const HostileCase &c : Cases()) {
        for (const bool read_only : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (read_only ? " read-only" : " read-write"));
            qltest::TempDir dir;
            const std::string path = MakeImage(dir, c);
            if (HasFatalFailure()) return;
            const Bytes before = qltest::ReadFile(path);
            const QlVhdOpenOptions options = qltest::Options(4, read_only);
            QlVhdImage *image = nullptr;
            QlOsSetLastError(0);
            const QlStatus st = QlVhdOpen(path.c_str(), &options, &image);
            ExpectCheckFailed(st);
            QlVhdClose(image);
            EXPECT_EQ(qltest::ReadFile(path), before) << "the failed open or its close changed the file";
        }
    }
}

// Differencing images whose parent chain leads back into itself.
TEST(EngineHostile, ParentChainsThatLoopAreRefused) {
    struct LoopCase {
        const char *name;
        int length;  // images in the loop
    };
    for (const LoopCase c : {LoopCase{"self", 1}, LoopCase{"two", 2}, LoopCase{"three", 3}}) {
        SCOPED_TRACE(c.name);
        qltest::TempDir dir;
        std::vector<qltest::VhdSpec> specs;
        for (int i = 0; i < c.length; ++i) specs.push_back(Spec(4, 100 + static_cast<uint64_t>(i)));
        std::vector<std::string> paths;
        for (int i = 0; i < c.length; ++i) paths.push_back(dir.file("loop" + std::to_string(i) + ".vhd"));
        for (int i = 0; i < c.length; ++i) {
            const int next = (i + 1) % c.length;
            specs[i].parent_unique_id = specs[next].unique_id;
            specs[i].parent_time_stamp = specs[next].time_stamp;
            specs[i].parent_absolute = paths[next];
            specs[i].parent_relative = ".\\loop" + std::to_string(next) + ".vhd";
            (void)qltest::WriteImage(paths[i], specs[i], SomeContent());
        }
        const Bytes before = qltest::ReadFile(paths[0]);
        const QlVhdOpenOptions options = qltest::Options(4);
        QlVhdImage *image = nullptr;
        QlOsSetLastError(0);
        ExpectCheckFailed(QlVhdOpen(paths[0].c_str(), &options, &image));
        QlVhdClose(image);
        EXPECT_EQ(qltest::ReadFile(paths[0]), before);
    }
}

// A BAT that covers less than Current Size opens; requests past it fail with -87.
TEST(EngineHostile, ShortBatOpensAndRefusesRequestsPastIt) {
    qltest::TempDir dir;
    qltest::VhdSpec spec = Spec(3, 5);
    spec.max_table_entries = 4;  // 4 of 16 blocks
    const Bytes content = SomeContent();
    const std::string path = dir.file("short.vhd");
    (void)qltest::WriteImage(path, spec, content);
    const QlVhdOpenOptions options = qltest::Options(2);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    constexpr uint32_t kCovered = 4 * kBlockSectors * 512;
    Bytes buffer(kCovered);
    ASSERT_EQ(QlVhdRead(image, buffer.data(), 0, kCovered).code, 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), content.begin()));
    struct Request {
        uint64_t offset;
        uint32_t length;
    };
    for (const Request r : {Request{kCovered, 512}, Request{kCovered - 512, 1024}, Request{kDiskSize - 512, 512}}) {
        SCOPED_TRACE(r.offset);
        Bytes data(r.length, 0x77);
        EXPECT_EQ(QlVhdRead(image, data.data(), r.offset, r.length).code, -87);
        EXPECT_EQ(QlVhdWrite(image, data.data(), r.offset, r.length).code, -87);
    }
    QlVhdClose(image);
}

}  // namespace

/*
 * Makes VHD images with one deliberate defect each, for tests of how such files are handled.
 * MakeHostileImage builds a well-formed image from a fixed spec and content, lets the case's
 * damage function change the bytes in memory, and writes the result to a file. Random data and ids
 * come from fixed seeds, so the images repeat from run to run. Cases that target a field's value
 * reseal the checksum afterwards; cases that target the checksum, a cookie or an unsealed change
 * leave it alone.
 */
#include "support/hostile_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "qlvhd/vhd_format.h"
#include "support/test_support.h"

namespace qltest {

namespace {

void SetHeader32(Bytes &bytes, size_t field, uint32_t value) {
    PatchBe32(bytes, vhd_header::kFileOffset + field, value);
    // Without a fresh checksum the header would be rejected for that, and the bad field value
    // would go untested.
    ResealHeader(bytes);
}

void SetHeader64(Bytes &bytes, size_t field, uint64_t value) {
    PatchBe64(bytes, vhd_header::kFileOffset + field, value);
    ResealHeader(bytes);
}

// The last 512 bytes of the file. The image must be at least that long, or the subtraction wraps.
uint64_t TrailingFooter(const Bytes &bytes) { return bytes.size() - 512; }

// Stores the right checksum at `field` in little-endian order.
void ChecksumLittleEndian(Bytes &bytes, uint64_t field) {
    const uint32_t sum = PeekBe32(bytes, field);
    // A sum such as 0x12343412 is the same with its bytes swapped; the image would then stay
    // undamaged and the case would test nothing.
    ASSERT_NE(sum, __builtin_bswap32(sum)) << "the checksum reads the same both ways";
    PatchBe32(bytes, field, __builtin_bswap32(sum));
}

void SetBatEntry(Bytes &bytes, const VhdLayout &layout, uint32_t index, uint32_t value) {
    // Entries are 4 bytes, so entry 5 lies 20 bytes into the table. The value is a sector number,
    // which is why callers divide byte offsets by 512. The index is widened first so that the
    // product cannot wrap at 32 bits.
    PatchBe32(bytes, layout.table_offset + 4 * uint64_t{index}, value);
}

}  // namespace

// Built on the first call and kept until the program ends, so references to the cases stay valid.
// The disk type is 2 for fixed, 3 for dynamic and 4 for differencing; type 4 also gets a parent
// file.
const std::vector<HostileCase> &HostileCases() {
    using L = VhdLayout;
    // Several values aim at arithmetic cut to 32 bits. 2^32 plus the true table offset has the
    // right low half, so a truncating reader would find a good table. 0x40000000 entries of 4
    // bytes make 2^32, which truncates to 0. 0xFFFFFFFE is the highest block entry that still
    // names a sector, as 0xFFFFFFFF marks an unallocated block.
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
             // The table is copied whole, so the moved BAT is itself valid and the area behind it
             // is what fails. The copy ends exactly where the footer starts, which leaves 512
             // bytes of file after it.
             std::copy_n(b.begin() + static_cast<ptrdiff_t>(l.table_offset), l.bat_size,
                         b.begin() + static_cast<ptrdiff_t>(moved));
             // Follows the copy and points the header at it; the old table stays in the file
             // unused.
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
             // The footer now claims one sector more than the data in front of it, and the reseal
             // below keeps its checksum right.
             PatchBe64(b, footer + vhd_footer::kCurrentSize, kHostileDiskSize + 512);
             ResealFooter(b, footer);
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

Bytes HostileContent() {
    // A fixed seed gives the same bytes on each call, so a test can compare what it reads with a
    // new copy.
    std::mt19937_64 rng(7);
    Bytes content(kHostileDiskSize);
    // Just the first 4096 bytes of these four blocks hold random data; the rest is zero. The disk
    // must reach at least 4096 bytes into block 10.
    for (const uint64_t block : {0u, 3u, 9u, 10u}) {
        const Bytes data = RandomBytes(rng, 4096);
        std::copy(data.begin(), data.end(), content.begin() + static_cast<ptrdiff_t>(block * kHostileBlockSectors * 512));
    }
    return content;
}

VhdSpec HostileSpec(uint32_t disk_type, uint64_t id_seed) {
    std::mt19937_64 rng(id_seed);
    VhdSpec spec;
    spec.disk_type = disk_type;
    spec.disk_size = kHostileDiskSize;
    spec.block_sectors = kHostileBlockSectors;
    // The id depends on the seed alone. MakeHostileImage uses 11 for the image and 12 for the
    // parent, so the two differ.
    spec.unique_id = RandomId(rng);
    return spec;
}

std::string MakeHostileImage(const TempDir &dir, const HostileCase &c) {
    VhdSpec spec = HostileSpec(c.disk_type, 11);
    // The parent has to be on disk before LinkToParent is given its path. It stays undamaged and
    // holds the same content as the child, so the defect is in the child alone.
    if (c.disk_type == 4) {
        (void)WriteImage(dir.file("parent.vhd"), HostileSpec(3, 12), HostileContent());
        LinkToParent(spec, dir.file("parent.vhd"), "parent.vhd");
    }
    BuiltImage image = BuildImage(spec, HostileContent());
    // The layout was computed for the intact image, so damage functions can rely on its offsets
    // even though they may shorten or empty the bytes.
    c.damage(image.bytes, image.layout);
    const std::string path = dir.file("image.vhd");
    WriteFile(path, image.bytes);
    return path;
}

}  // namespace qltest

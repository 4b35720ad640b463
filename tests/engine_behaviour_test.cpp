// Engine behaviour outside the random model: status records, read-only
// images, flush and close effects on the file, the size query, request
// checks, layout of blocks and trailing footers, parent verification and
// sharing, and long chains.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/ql_status.h"
#include "qlvhd/qlvhd_image.h"
#include "support/disk_model.h"
#include "support/fake_syscalls.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kSector = 512;
// 1 MiB, or 2048 sectors; the offsets and block numbers in the tests below are chosen within this
// size.
constexpr uint64_t kDiskSize = 1 << 20;

// Pairs the on-disk type number with a name for failure messages, so one loop can run a test over
// the three kinds.
struct Kind {
    const char *name;
    uint32_t disk_type;
};
constexpr Kind kKinds[] = {{"fixed", 2}, {"dynamic", 3}, {"differencing", 4}};

// An image of the given kind over random content; differencing ones get a dynamic parent.
struct Fixture {
    qltest::TempDir dir;
    std::string path;
    std::string parent_path;
    Bytes content;  // what the disk reads

    // The default block of 16 sectors is 8 KiB, giving 128 blocks. IDs and content are drawn from
    // one generator in a fixed order, so a seed always gives the same image; adding a draw in the
    // middle changes everything after it.
    explicit Fixture(uint32_t disk_type, uint32_t block_sectors = 16, uint64_t seed = 1) {
        std::mt19937_64 rng(seed);
        qltest::DiskModel base(kDiskSize);
        base.Scatter(rng, 0.3);
        qltest::VhdSpec spec;
        spec.disk_type = disk_type;
        spec.disk_size = kDiskSize;
        spec.block_sectors = block_sectors;
        spec.unique_id = qltest::RandomId(rng);
        // A known old value: the test for stamping on close recognises a renewed Time Stamp by its
        // no longer being 1.
        spec.time_stamp = 1;
        path = dir.file("image.vhd");
        if (disk_type != 4) {
            (void)qltest::WriteImage(path, spec, base.own_data(), base.own_sectors());
            content = base.Contents();
            return;
        }
        // Copied before the link to the parent is put into spec, so the parent shares size, block
        // size and stamp but carries no link itself. It then gets an ID of its own.
        qltest::VhdSpec parent = spec;
        parent.disk_type = 3;
        parent.unique_id = qltest::RandomId(rng);
        parent_path = dir.file("parent.vhd");
        (void)qltest::WriteImage(parent_path, parent, base.own_data(), base.own_sectors());
        // The child model sits on top of the base model, so its Contents() is the merged view a
        // reader of the image must get, while own_data() has just the child's part for the file.
        qltest::DiskModel child(kDiskSize, &base);
        child.Scatter(rng, 0.2);
        qltest::LinkToParent(spec, parent_path, "parent.vhd");
        (void)qltest::WriteImage(path, spec, child.own_data(), child.own_sectors());
        content = child.Contents();
    }
};

// Reports a failed open together with the source line and file from the status record, then
// returns null. Callers follow up with ASSERT_NE, since this function cannot end the test itself.
QlVhdImage *OpenOrFail(const std::string &path, const QlVhdOpenOptions &options) {
    QlVhdImage *image = nullptr;
    const QlStatus st = QlVhdOpen(path.c_str(), &options, &image);
    EXPECT_EQ(st.code, 0) << path << ": open failed at line " << st.line << " of " << st.file;
    if (st.code != 0) {
        QlVhdClose(image);
        return nullptr;
    }
    return image;
}

void ExpectSuccessRecord(const QlStatus &st, const char *what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(st.has_os_error, 0u);
    EXPECT_NE(st.line, 0);
    // strnlen bounds the scan, because a name that fills the whole array would have no terminator.
    const std::string file(st.file, strnlen(st.file, sizeof(st.file)));
    EXPECT_TRUE(file == "qlvhd.cpp" || file == "vhd_cache.cpp" || file == "qlos_win.cpp") << file;
    // The rest of the array must be zero, so records can be compared or copied bytewise without
    // carrying leftover stack bytes.
    for (size_t i = file.size(); i < sizeof(st.file); ++i) EXPECT_EQ(st.file[i], '\0') << "byte " << i;
}

TEST(EngineBehaviour, SuccessRecordsNameTheirSite) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Fixture f(kind.disk_type);
        const QlVhdOpenOptions options = qltest::Options(2);
        QlVhdImage *image = nullptr;
        ExpectSuccessRecord(QlVhdOpen(f.path.c_str(), &options, &image), "open");
        Bytes buffer(8192, 0x11);
        // Bytes 4096 to 12287 span the second half of block 0 and the first half of block 1, so
        // the record comes from a write split over two blocks.
        ExpectSuccessRecord(QlVhdWrite(image, buffer.data(), 4096, 8192), "write");
        ExpectSuccessRecord(QlVhdRead(image, buffer.data(), 0, 8192), "read");
        ExpectSuccessRecord(QlVhdFlush(image), "flush");
        QlVhdGeometry geometry{};
        ExpectSuccessRecord(QlVhdGetSize(image, &geometry), "size");
        QlVhdClose(image);
    }
}

TEST(EngineBehaviour, ReadOnlyImagesRefuseWritesAndStayUnchanged) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Fixture f(kind.disk_type);
        const Bytes before = qltest::ReadFile(f.path);
        // Only a differencing fixture has a parent; for the others the path is empty and there is
        // nothing to compare.
        const Bytes parent_before = f.parent_path.empty() ? Bytes{} : qltest::ReadFile(f.parent_path);
        QlVhdImage *image = OpenOrFail(f.path, qltest::Options(1, true));
        ASSERT_NE(image, nullptr);
        std::mt19937_64 rng(3);
        for (int i = 0; i < 20; ++i) {  // enough writes to different blocks to need window moves
            const Bytes data = qltest::RandomBytes(rng, 8192);
            const uint64_t offset = (rng() % (kDiskSize / 8192)) * 8192;
            const QlStatus st = QlVhdWrite(image, data.data(), offset, 8192);
            // The engine refuses by itself, without trying the file first, which is why no OS
            // error accompanies the code.
            EXPECT_EQ(st.code, -5);
            EXPECT_EQ(st.os_error, 0u);
            EXPECT_EQ(st.has_os_error, 0u);
        }
        // Read through the same handle, so this also catches refused data that was left behind in
        // the cache.
        EXPECT_EQ(qltest::ReadWholeDisk(image), f.content);
        EXPECT_EQ(QlVhdFlush(image).code, 0);
        QlVhdClose(image);
        // Compared after the close, because a close is what would write out pending data or new
        // footers.
        EXPECT_EQ(qltest::ReadFile(f.path), before);
        if (!f.parent_path.empty()) {
            EXPECT_EQ(qltest::ReadFile(f.parent_path), parent_before);
        }
    }
}

TEST(EngineBehaviour, FlushWithNothingWrittenLeavesTheFile) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Fixture f(kind.disk_type);
        const Bytes before = qltest::ReadFile(f.path);
        QlVhdImage *image = OpenOrFail(f.path, qltest::Options(4));
        ASSERT_NE(image, nullptr);
        Bytes buffer(65536);
        // Eight blocks pass through the cache before the flush, which must recognise them as
        // unmodified and write nothing.
        ASSERT_EQ(QlVhdRead(image, buffer.data(), 0, 65536).code, 0);
        EXPECT_EQ(QlVhdFlush(image).code, 0);
        EXPECT_EQ(QlVhdFlush(image).code, 0);
        // Has to come before the close: closing a writable image stamps its footers and would
        // change the file.
        EXPECT_EQ(qltest::ReadFile(f.path), before);
        QlVhdClose(image);
    }
}

// Closing a writable image, even unchanged, stamps a new Time Stamp; the two
// footer copies of a sparse image stay identical and valid.
TEST(EngineBehaviour, CloseWithoutWritesStampsTheFooters) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Fixture f(kind.disk_type);
        const Bytes before = qltest::ReadFile(f.path);
        QlVhdClose(OpenOrFail(f.path, qltest::Options(4)));
        const Bytes after = qltest::ReadFile(f.path);
        // The comparisons below take their ranges from before and apply them to after, so equal
        // sizes are a precondition.
        ASSERT_EQ(after.size(), before.size());
        const uint8_t *trailing = after.data() + after.size() - 512;
        EXPECT_TRUE(VhdFooterValid(trailing));
        EXPECT_NE(load_be32(trailing + vhd_footer::kTimeStamp), 1u) << "Time Stamp not renewed";
        if (kind.disk_type == 2) {
            // A fixed image has no footer copy at the front, so its data is compared from byte 0
            // up to the trailing footer.
            EXPECT_TRUE(std::equal(before.begin(), before.end() - 512, after.begin())) << "data changed";
        } else {
            EXPECT_EQ(std::memcmp(after.data(), trailing, 512), 0) << "footer copies differ";
            EXPECT_TRUE(std::equal(before.begin() + 512, before.end() - 512, after.begin() + 512)) << "more than the footers changed";
        }
        QlVhdImage *image = OpenOrFail(f.path, qltest::Options(4, true));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(qltest::ReadWholeDisk(image), f.content);
        QlVhdClose(image);
    }
}

TEST(EngineBehaviour, SizeQuery) {
    struct SizeCase {
        uint32_t disk_type;
        uint64_t current_size;
        uint64_t sectors;
    };
    // Total sectors are the byte size / 512 rounded down: 10737418240 gives 20971520, and the 100
    // odd bytes of the fourth case vanish. The 2^41 case gives 2^32 sectors, which a 32-bit count
    // would turn into 0.
    const SizeCase cases[] = {
        {2, 1 << 20, 2048},
        {3, 10737418240, 20971520},
        {3, uint64_t{1} << 41, uint64_t{1} << 32},
        {3, (1 << 20) + 100, 2048},
        {4, 3 * 512, 3},
    };
    for (const SizeCase c : cases) {
        SCOPED_TRACE(c.current_size);
        qltest::TempDir dir;
        qltest::VhdSpec spec;
        spec.disk_type = c.disk_type;
        spec.disk_size = c.current_size;
        spec.block_sectors = 8;
        spec.max_table_entries = 4;  // a short BAT keeps huge disks small
        if (c.disk_type == 4) {
            qltest::VhdSpec parent = spec;
            parent.disk_type = 3;
            (void)qltest::WriteImage(dir.file("p.vhd"), parent, Bytes{});
            qltest::LinkToParent(spec, dir.file("p.vhd"), "p.vhd");
        }
        (void)qltest::WriteImage(dir.file("s.vhd"), spec, Bytes{});
        QlVhdImage *image = OpenOrFail(dir.file("s.vhd"), qltest::Options(1, true));
        ASSERT_NE(image, nullptr);
        QlVhdGeometry geometry;
        // A known pattern instead of zeros shows which bytes the query writes.
        std::memset(&geometry, 0xCD, sizeof(geometry));
        ASSERT_EQ(QlVhdGetSize(image, &geometry).code, 0);
        EXPECT_EQ(geometry.bytes_per_sector, 512u);
        EXPECT_EQ(geometry.heads, 255u);
        EXPECT_EQ(geometry.sectors_per_track, 63u);
        EXPECT_EQ(geometry.total_sectors, c.sectors);
        // Three 32-bit fields end at byte 12, and the 64-bit sector count is aligned to 16. The
        // gap between them must be left alone.
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(&geometry)[12], 0xCD) << "padding was written";
        EXPECT_EQ(QlVhdGetSize(image, nullptr).code, -87);
        QlVhdClose(image);
    }
    QlVhdGeometry untouched{};
    // A null image gives a different code than a null result pointer, and the caller's structure
    // keeps its zeros.
    EXPECT_EQ(QlVhdGetSize(nullptr, &untouched).code, -50);
    EXPECT_EQ(untouched.total_sectors, 0u);
}

// Requests that must be refused whole, without touching buffer, cache or file.
TEST(EngineBehaviour, BadRequestsAreRefused) {
    struct BadRequest {
        const char *name;
        uint64_t offset;
        uint32_t length;
        bool sparse_only;  // fixed images address bytes directly
    };
    // In offset-wraps the start is 2^64 - 512, itself a multiple of 512, and adding 1024 wraps
    // round to 512. A check of offset + length against the disk size would accept it; the sum must
    // not be formed unguarded.
    const BadRequest requests[] = {
        {"unaligned-offset", 100, 512, true},
        {"unaligned-offset-1", 1, 4096, true},
        {"length-1000", 0, 1000, false},
        {"length-1", 512, 1, false},
        {"past-end", kDiskSize - 512, 1024, false},
        {"beyond-end", kDiskSize, 512, false},
        {"offset-wraps", UINT64_MAX - 511, 1024, false},
    };
    for (const Kind kind : kKinds) {
        Fixture f(kind.disk_type);
        const Bytes before = qltest::ReadFile(f.path);
        QlVhdImage *image = OpenOrFail(f.path, qltest::Options(2));
        ASSERT_NE(image, nullptr);
        for (const BadRequest r : requests) {
            if (r.sparse_only && kind.disk_type == 2) continue;
            SCOPED_TRACE(std::string(kind.name) + " " + r.name);
            // The place where the next new block would go. If it moved, a refused write would have
            // allocated space.
            const uint64_t append_before = image->cache.append_offset;
            // Larger than the longest request, and filled with a pattern so that a refused read
            // that still delivers bytes is noticed.
            Bytes buffer(8192, 0x6B);
            EXPECT_EQ(QlVhdWrite(image, buffer.data(), r.offset, r.length).code, -87);
            EXPECT_EQ(QlVhdRead(image, buffer.data(), r.offset, r.length).code, -87);
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x6B; }));
            EXPECT_EQ(image->cache.append_offset, append_before);
        }
        Bytes buffer(512);
        // Read and write report a null image with -8 while flush gives -87; closing null is
        // allowed and does nothing visible.
        EXPECT_EQ(QlVhdRead(nullptr, buffer.data(), 0, 512).code, -8);
        EXPECT_EQ(QlVhdWrite(nullptr, buffer.data(), 0, 512).code, -8);
        EXPECT_EQ(QlVhdFlush(nullptr).code, -87);
        QlVhdClose(nullptr);
        EXPECT_EQ(qltest::ReadWholeDisk(image), f.content);
        QlVhdClose(image);
        const Bytes after = qltest::ReadFile(f.path);
        // The close has renewed the footers, so the first and last 512 bytes are left out. The
        // first sector of a fixed image is data, and the disk read above has already covered it.
        EXPECT_TRUE(std::equal(before.begin() + 512, before.end() - 512, after.begin() + 512)) << kind.name;
    }
}

// New blocks go behind the metadata region in allocation order; close puts
// the trailing footer in the last 512 bytes of the alignment unit that holds
// the end of the data and cuts stray bytes behind it.
TEST(EngineBehaviour, BlockAndTrailingFooterPlacement) {
    struct LayoutCase {
        const char *name;
        uint32_t disk_type;
        uint32_t block_sectors;
        uint32_t align;  // 4096: a ZRK image on the emulated 4096-byte-sector volume
    };
    const LayoutCase cases[] = {
        {"dynamic-2MiB", 3, 4096, 512},       {"dynamic-3", 3, 3, 512},
        {"differencing-8", 4, 8, 512},        {"zrk4096-dynamic-2MiB", 3, 4096, 4096},
        {"zrk4096-dynamic-3", 3, 3, 4096},    {"zrk4096-differencing-8", 4, 8, 4096},
    };
    for (const LayoutCase c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the temporary folder and the image, so the emulated volume stays in
        // place until they are done with it.
        std::optional<qltest::Emulate4096Volume> volume;
        if (c.align == 4096) volume.emplace();
        qltest::TempDir dir;
        qltest::VhdSpec spec = c.align == 4096 ? qltest::ZrkSpec(c.disk_type, 6 << 20, c.block_sectors, 4096)
                                               : qltest::VhdSpec{};
        spec.disk_type = c.disk_type;
        spec.disk_size = 6 << 20;
        spec.block_sectors = c.block_sectors;
        if (c.disk_type == 4) {
            qltest::VhdSpec parent = spec;
            parent.disk_type = 3;
            (void)qltest::WriteImage(dir.file("p.vhd"), parent, Bytes{});
            qltest::LinkToParent(spec, dir.file("p.vhd"), "p.vhd");
        }
        const std::string path = dir.file("l.vhd");
        const qltest::VhdLayout layout = qltest::WriteImage(path, spec, Bytes{});
        Bytes grown = qltest::ReadFile(path);
        // Inserted before the last 512 bytes, so the footer still ends the file and the image
        // opens. No BAT entry points to the stray bytes.
        grown.insert(grown.end() - 512, 4096, 0x99);  // stray bytes between the blocks and the footer
        qltest::WriteFile(path, grown);

        QlVhdImage *image = OpenOrFail(path, qltest::Options(2, false, c.align == 4096));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->sector_align, c.align);
        EXPECT_EQ(image->meta_size, layout.meta_size);
        EXPECT_EQ(image->meta_size % c.align, 0u);
        // New blocks start right behind the metadata, so they overwrite the stray bytes instead of
        // being placed after them.
        EXPECT_EQ(image->cache.append_offset, layout.meta_size);
        const uint64_t block_bytes = uint64_t{c.block_sectors} * kSector;
        const uint64_t blocks[] = {2, 0, 1};  // written in this order
        Bytes data(512, 0x42);
        for (const uint64_t b : blocks) ASSERT_EQ(QlVhdWrite(image, data.data(), b * block_bytes, 512).code, 0);
        // Counted just before the close, so transfers refused earlier do not matter and the
        // comparison judges the close alone.
        const uint64_t refused_before_close = volume ? volume->refused() : 0;
        QlVhdClose(image);
        if (volume) {
            EXPECT_EQ(volume->refused(), refused_before_close) << "close made a transfer not aligned to 4096";
        }

        const Bytes after = qltest::ReadFile(path);
        const uint64_t end = layout.meta_size + 3 * uint64_t{layout.unit_size};
        // With align 512 this is end itself. With 4096 and end = 10240 it is 10240 - 2048 + 4096 -
        // 512 = 11776, so the file ends at 12288. If end is already a multiple of 4096, the footer
        // closes a further whole unit.
        const uint64_t footer = end - end % c.align + c.align - 512;
        ASSERT_EQ(after.size(), footer + 512);
        EXPECT_EQ(std::memcmp(after.data(), after.data() + footer, 512), 0) << "trailing footer";
        // The gap must be zeroed, as the 0x99 bytes inserted above could otherwise survive there.
        EXPECT_TRUE(std::all_of(after.begin() + static_cast<ptrdiff_t>(end), after.begin() + static_cast<ptrdiff_t>(footer),
                                [](uint8_t b) { return b == 0; }))
            << "bytes between the data and the footer";
        // i is the order of writing, blocks[i] the block number: block 2 lies first at meta_size,
        // block 0 one unit later and block 1 two units later, though the BAT is indexed by block
        // number.
        for (size_t i = 0; i < 3; ++i) {
            const uint32_t entry = qltest::PeekBe32(after, layout.table_offset + 4 * blocks[i]);
            EXPECT_EQ(uint64_t{entry} * kSector, layout.meta_size + i * layout.unit_size) << "block " << blocks[i];
            // One sector was written at the start of each block. Bitmaps start at the highest bit,
            // so sector 0 alone gives 0x80.
            EXPECT_EQ(after[uint64_t{entry} * kSector], 0x80) << "bitmap of block " << blocks[i];
        }
    }
}

// A differencing image refuses a parent that changed since it was made.
TEST(EngineBehaviour, ChangedParentIsRefused) {
    struct ParentChange {
        const char *name;
        void (*change)(const std::string &parent);
    };
    const ParentChange changes[] = {
        {"time-stamp-edited",
         [](const std::string &parent) {
             Bytes b = qltest::ReadFile(parent);
             for (const uint64_t at : {uint64_t{0}, uint64_t{b.size() - 512}}) {
                 qltest::PatchBe32(b, at + vhd_footer::kTimeStamp, qltest::PeekBe32(b, at + vhd_footer::kTimeStamp) + 1);
                 qltest::ResealFooter(b, at);
             }
             qltest::WriteFile(parent, b);
         }},
        {"unique-id-edited",
         [](const std::string &parent) {
             Bytes b = qltest::ReadFile(parent);
             for (const uint64_t at : {uint64_t{0}, uint64_t{b.size() - 512}}) {
                 b[at + vhd_footer::kUniqueId + 15] ^= 1;
                 qltest::ResealFooter(b, at);
             }
             qltest::WriteFile(parent, b);
         }},
        {"opened-read-write-and-closed",
         [](const std::string &parent) {
             const QlVhdOpenOptions options = qltest::Options(1);
             QlVhdImage *image = nullptr;
             ASSERT_EQ(QlVhdOpen(parent.c_str(), &options, &image).code, 0);
             QlVhdClose(image);
         }},
    };
    for (const ParentChange &c : changes) {
        SCOPED_TRACE(c.name);
        Fixture f(4);
        QlVhdClose(OpenOrFail(f.path, qltest::Options(1, true)));  // opens before the change
        c.change(f.parent_path);
        const Bytes before = qltest::ReadFile(f.path);
        const QlVhdOpenOptions options = qltest::Options(1);
        QlVhdImage *image = nullptr;
        QlOsSetLastError(0);
        const QlStatus st = QlVhdOpen(f.path.c_str(), &options, &image);
        EXPECT_EQ(st.code, -87);
        EXPECT_EQ(st.has_os_error, 0u);
        QlVhdClose(image);
        EXPECT_EQ(qltest::ReadFile(f.path), before);
    }
}

TEST(EngineBehaviour, ParentHeldReadWriteElsewhereGivesSharingViolation) {
    Fixture f(4);
    QlVhdImage *parent = OpenOrFail(f.parent_path, qltest::Options(1));
    ASSERT_NE(parent, nullptr);
    // The child's own access mode makes no difference: a parent opened for writing by someone else
    // could change while the child reads through it.
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only);
        const QlVhdOpenOptions options = qltest::Options(1, read_only);
        QlVhdImage *image = nullptr;
        EXPECT_EQ(QlVhdOpen(f.path.c_str(), &options, &image).code, -32);
        QlVhdClose(image);
    }
    QlVhdClose(parent);
}

TEST(EngineBehaviour, ParentFoundThroughRelativePathBesideTheChild) {
    Fixture f(4);
    Bytes child = qltest::ReadFile(f.path);
    std::memset(child.data() + kVhdAbsolutePathOffset, 0, kVhdAbsolutePathSize);
    const char missing[] = "/nonexistent/parent.vhd";
    // Writes the path as little-endian units and without its terminator. The area was zeroed
    // first, so no tail of the longer real path is left behind it.
    for (size_t i = 0; i < sizeof(missing) - 1; ++i) store_le16(child.data() + kVhdAbsolutePathOffset + 2 * i, missing[i]);
    qltest::WriteFile(f.path, child);
    QlVhdImage *image = OpenOrFail(f.path, qltest::Options(2, true));
    ASSERT_NE(image, nullptr);
    // The absolute path now leads nowhere, so correct content proves that the parent was found
    // beside the child.
    EXPECT_EQ(qltest::ReadWholeDisk(image), f.content);
    QlVhdClose(image);
}

// 64 images in one chain: each level writes its own sectors, the top reads them all.
TEST(EngineBehaviour, ChainOf64Images) {
    constexpr int kDepth = 64;
    constexpr uint64_t kSize = 256 << 10;
    qltest::TempDir dir;
    std::mt19937_64 rng(64);
    // Each model keeps a pointer to the one below it. Holding them by unique_ptr keeps those
    // addresses stable when the vector grows.
    std::vector<std::unique_ptr<qltest::DiskModel>> models;
    std::string below;
    for (int i = 0; i < kDepth; ++i) {
        models.push_back(std::make_unique<qltest::DiskModel>(kSize, i == 0 ? nullptr : models.back().get()));
        models.back()->Scatter(rng, 0.02);
        qltest::VhdSpec spec;
        spec.disk_type = i == 0 ? 3 : 4;
        spec.disk_size = kSize;
        // Block sizes alternate between 4 KiB and 16 KiB, so a block of one level does not line up
        // with a single block of the next.
        spec.block_sectors = i % 2 == 0 ? 8 : 32;
        spec.unique_id = qltest::RandomId(rng);
        const std::string name = "c" + std::to_string(i) + ".vhd";
        // The link names the previous image both by full path and by bare file name, since the
        // whole chain lies in one folder.
        if (i > 0) qltest::LinkToParent(spec, dir.file(below), below);
        (void)qltest::WriteImage(dir.file(name), spec, models.back()->own_data(), models.back()->own_sectors());
        below = name;
    }
    QlVhdImage *image = OpenOrFail(dir.file(below), qltest::Options(0));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(qltest::ReadWholeDisk(image), models.back()->Contents());
    const Bytes data = qltest::RandomBytes(rng, 8192);
    // Sectors 8 to 23 lie inside the first 32-sector block of the top image. The sectors around
    // them must still be read from wherever the chain holds them.
    ASSERT_EQ(QlVhdWrite(image, data.data(), 4096, 8192).code, 0);
    models.back()->Write(4096, data);
    QlVhdClose(image);
    // Opened again to read from the files: the model received the same write, so both views must
    // agree after the close.
    image = OpenOrFail(dir.file(below), qltest::Options(0, true));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(qltest::ReadWholeDisk(image), models.back()->Contents());
    QlVhdClose(image);
}

}  // namespace

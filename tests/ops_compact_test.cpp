// compact: space given back without a change to what the image reads.
// Against the content before (library, qemu-img, pyvhdi), over dynamic images
// with blocks of zeros, differencing images with blocks that equal their
// parent, layouts with gaps and blocks out of order, the Windows-made image
// and fixed images; power loss at every cut point; every system call failed
// in turn; the images of the hostile-metadata table.
#include <gtest/gtest.h>


#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/disks.h"
#include "support/hostile_images.h"
#include "support/image_builder.h"
#include "support/op_harness.h"
#include "support/test_support.h"

namespace {

using qltest::AllocatedBytes;

using Bytes = std::vector<uint8_t>;
using qltest::CreateParams;
using qltest::Describe;
using qltest::SameDisk;

constexpr uint64_t kSector = 512;

// Opens and closes the image around each write, so no handle is left when the test goes on to
// compact, which refuses an image that is in use. The length is narrowed to 32 bits; the largest
// buffer passed here is one 2 MiB block.
void WriteAt(const std::string &path, uint64_t offset, const Bytes &data) {
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    EXPECT_EQ(QlVhdWrite(image, data.data(), offset, static_cast<uint32_t>(data.size())).code, 0);
    QlVhdClose(image);
}

// The result is optional, for tests that look only at the status and the content.
QlStatus Compact(const std::string &path, QlVhdCompactResult *result = nullptr) {
    return QlVhdCompact(path.c_str(), result, nullptr, nullptr);
}

// The shape of one disk, shared by the dynamic and the differencing test; peers marks those that
// other readers check as well.
struct Sparse {
    const char *name;
    uint32_t block_sectors;
    uint64_t sectors;
    bool peers;
};

// The disks have 16, 64 and 128 blocks (65536 / 4096, 8192 / 128, 2048 / 16), and each is a whole
// number of blocks, so the loops below can write full blocks up to the end.
constexpr Sparse kSparse[] = {
    {"blocks_2M", 4096, 65536, true},
    {"blocks_64K", 128, 8192, false},
    {"blocks_8K", 16, 2048, false},
};

class CompactModel : public ::testing::TestWithParam<Sparse> {};

// Blocks written with zeros are freed, the others move down into their
// places, and the file ends behind the last one.
TEST_P(CompactModel, DynamicBlocksOfZerosAreFreed) {
    const Sparse &s = GetParam();
    qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    std::mt19937_64 rng(3);
    Bytes model;
    qltest::CreateAndFill(path, CreateParams(3, s.sectors, s.block_sectors), &model, rng, 10, 8);
    const uint64_t block = uint64_t{s.block_sectors} * kSector;
    const uint64_t blocks = s.sectors / s.block_sectors;
    unsigned zeroed = 0;
    for (uint64_t b = 1; b < blocks; b += 3) {
        // Zeros into a block that is not there allocate nothing: it gets data first.
        WriteAt(path, b * block, qltest::RandomBytes(rng, block));
        WriteAt(path, b * block, Bytes(block, 0));
        std::fill_n(model.begin() + static_cast<ptrdiff_t>(b * block), block, uint8_t{0});
        ++zeroed;
    }
    const uint64_t size_before = std::filesystem::file_size(path);
    QlVhdCompactResult result{};
    const QlStatus status = Compact(path, &result);
    ASSERT_EQ(status.code, 0) << Describe(status);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), model));
    EXPECT_EQ(result.bytes_before, size_before);
    EXPECT_EQ(result.bytes_after, std::filesystem::file_size(path));
    EXPECT_GE(result.blocks_freed, zeroed);
    EXPECT_LT(result.bytes_after, size_before);
    EXPECT_GT(result.bytes_returned, 0u);
    // Nothing left to give back: a second run changes nothing.
    const Bytes compacted = qltest::ReadFile(path);
    QlVhdCompactResult again{};
    ASSERT_EQ(Compact(path, &again).code, 0);
    EXPECT_EQ(again.blocks_freed + again.blocks_moved, 0u);
    EXPECT_EQ(qltest::ReadFile(path), compacted);
    if (s.peers) {
        EXPECT_TRUE(SameDisk(qltest::QemuDisk(dir, path, true), model)) << "qemu-img";
        EXPECT_TRUE(SameDisk(qltest::PyvhdiDisk(dir, {path}), model)) << "pyvhdi";
    }
}

// Blocks of a child whose sectors equal the parent's are freed; the chain
// reads the same, and the child's own child stays linked.
TEST_P(CompactModel, DifferencingBlocksEqualToTheParentAreFreed) {
    const Sparse &s = GetParam();
    qltest::TempDir dir;
    const std::string parent = dir.file("parent.vhd");
    const std::string child = dir.file("child.vhd");
    const std::string grandchild = dir.file("grandchild.vhd");
    std::mt19937_64 rng(4);
    Bytes model;
    qltest::CreateAndFill(parent, CreateParams(3, s.sectors, s.block_sectors), &model, rng, 10, 8);
    // The copy must be made before the child is filled, because that fill writes its own sectors
    // into the same model.
    const Bytes parent_disk = model;
    qltest::CreateAndFill(child, CreateParams(4, 0, s.block_sectors, parent.c_str()), &model, rng, 10, 8);
    const uint64_t block = uint64_t{s.block_sectors} * kSector;
    // Every second block is made equal to the parent: with 16 blocks that is 0, 2, 4 and so on up
    // to 14, eight in all.
    for (uint64_t b = 0; b < s.sectors / s.block_sectors; b += 2) {
        // Something else first, so that the block is allocated, then the parent's bytes.
        WriteAt(child, b * block, Bytes(block, 0x77));
        WriteAt(child, b * block, Bytes(parent_disk.begin() + static_cast<ptrdiff_t>(b * block),
                                         parent_disk.begin() + static_cast<ptrdiff_t>((b + 1) * block)));
        // Whatever the child's fill put into this block has been overwritten, so the model goes
        // back to the parent's content there.
        std::copy_n(parent_disk.begin() + static_cast<ptrdiff_t>(b * block), block,
                    model.begin() + static_cast<ptrdiff_t>(b * block));
    }
    // The grandchild is created before the compact, so it is linked to the child as it was then; a
    // new Time Stamp in the child would break that link.
    const QlVhdCreateParams grand = CreateParams(4, 0, s.block_sectors, child.c_str());
    ASSERT_EQ(QlVhdCreate(grandchild.c_str(), &grand).code, 0);
    QlVhdCompactResult result{};
    ASSERT_EQ(Compact(child, &result).code, 0);
    // Half of the blocks were made equal above, 8 of 16 for instance; the random fill may add
    // more.
    EXPECT_GE(result.blocks_freed, s.sectors / s.block_sectors / 2);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(child), model));
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(grandchild), model)) << "the grandchild lost its link";
    if (s.peers) {
        EXPECT_TRUE(SameDisk(qltest::PyvhdiDisk(dir, {parent, child}), model)) << "pyvhdi";
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, CompactModel, ::testing::ValuesIn(kSparse),
                         [](const ::testing::TestParamInfo<Sparse> &param) { return std::string(param.param.name); });

// Layouts of other tools: gaps in front of every block, blocks in
// descending order (every move overlaps its own old place or lands in a
// freed one).
struct Layout {
    const char *name;
    // Counted in bytes: in the aligned first block test below, 2048 bytes of metadata and a gap of
    // 2048 put the first block at byte 4096, which is sector 8.
    uint32_t gap;
    bool reverse;
};

// The tests for cancelling, power loss and failed calls take the last entry by index, since it
// combines gaps with descending order.
constexpr Layout kLayouts[] = {{"gaps", 4096, false}, {"reversed", 0, true}, {"gaps_reversed", 1536, true}};

qltest::VhdSpec LayoutSpec(const Layout &l, uint64_t disk_size, uint32_t block_sectors) {
    qltest::VhdSpec spec;
    spec.disk_size = disk_size;
    spec.block_sectors = block_sectors;
    spec.block_gap = l.gap;
    spec.reverse_block_order = l.reverse;
    return spec;
}

// Content with blocks of data, blocks of zeros that are allocated all the same, and holes.
Bytes LayoutContent(uint64_t disk_size, uint32_t block_sectors, std::vector<bool> *present) {
    std::mt19937_64 rng(8);
    const uint64_t block = uint64_t{block_sectors} * kSector;
    Bytes content(disk_size, 0);
    present->assign(disk_size / kSector, false);
    for (uint64_t b = 0; b < disk_size / block; ++b) {
        if (b % 4 == 3) continue;  // not allocated
        std::fill_n(present->begin() + static_cast<ptrdiff_t>(b * block_sectors), block_sectors, true);
        if (b % 4 == 1) continue;  // allocated, zeros
        // Only the first half of the block gets data. The zeros in its second half must not lead
        // to the block being freed.
        const Bytes data = qltest::RandomBytes(rng, block / 2);
        std::copy(data.begin(), data.end(), content.begin() + static_cast<ptrdiff_t>(b * block));
    }
    return content;
}

class CompactLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(CompactLayouts, BlocksMoveIntoTheGapsAndTheFileShrinks) {
    const Layout &l = GetParam();
    qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    // 64 MiB in blocks of 2 MiB gives 32 blocks.
    constexpr uint64_t kDisk = 64 << 20;
    std::vector<bool> present;
    const Bytes content = LayoutContent(kDisk, 4096, &present);
    // The image is written by the test's own builder, because the gaps and the order of the blocks
    // have to be set exactly.
    const qltest::VhdLayout layout = qltest::WriteImage(path, LayoutSpec(l, kDisk, 4096), content, present);
    QlVhdCompactResult result{};
    ASSERT_EQ(Compact(path, &result).code, 0);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), content));
    EXPECT_TRUE(SameDisk(qltest::QemuDisk(dir, path, true), content)) << "qemu-img";
    EXPECT_TRUE(SameDisk(qltest::PyvhdiDisk(dir, {path}), content)) << "pyvhdi";
    // 64 MiB / 2 MiB / 2 = 16, matching the two data blocks in every four of the content pattern.
    const uint64_t kept = kDisk / (2 << 20) / 2;  // half the blocks hold data
    // Blocks start behind the metadata, or at the next 4 KiB when the first one lay there.
    const uint64_t data_start = (layout.meta_size + 4095) / 4096 * 4096;
    // The limit is the start of the data, 16 blocks with their bitmaps, and the 512-byte footer. A
    // single block that was kept without need would exceed it.
    EXPECT_LE(result.bytes_after, data_start + kept * layout.unit_size + 512) << "blocks left gaps";
    EXPECT_GE(result.bytes_after, layout.meta_size + kept * layout.unit_size + 512);
    // Each layout forces at least one move: once block 1 is freed, its space lies in front of
    // block 2, or in front of block 0 when the order is reversed.
    EXPECT_GT(result.blocks_moved, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CompactLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &param) { return std::string(param.param.name); });

TEST(Compact, WindowsImageWithGapsBetweenBlocks) {
    qltest::TempDir dir;
    const std::string path = qltest::UnpackFixture(dir, "windows-dynamic-512m.vhd.gz");
    // Must be read before the compact, as it is what the other two readers are compared with
    // afterwards.
    const Bytes before = qltest::LibraryDisk(path);
    QlVhdCompactResult result{};
    ASSERT_EQ(Compact(path, &result).code, 0);
    // The fixed digest does not depend on this run: had the library misread the image both before
    // and after, comparing the two reads would not show it.
    EXPECT_EQ(qltest::Sha256Hex(qltest::LibraryDisk(path)),
              "c461afded0b54cc1cfb5441e08f4d7f9d699d2eff7d9526d1cf6ad227da26683");
    EXPECT_TRUE(SameDisk(qltest::QemuDisk(dir, path, true), before)) << "qemu-img";
    EXPECT_TRUE(SameDisk(qltest::PyvhdiDisk(dir, {path}), before)) << "pyvhdi";
    EXPECT_LT(result.bytes_after, result.bytes_before) << "the gaps are still there";
    // The command-line tool then checks the structure of the compacted file, which equal content
    // alone does not prove.
    const qltest::CommandResult check = qltest::RunCommand(
        qltest::Quote(std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd") + " check " + qltest::Quote(path));
    EXPECT_EQ(check.exit_code, 0) << check.output;
}

// A fixed image is preallocated by design: compaction refuses it and leaves every byte, holes none.
TEST(Compact, FixedImagesAreRefused) {
    qltest::TempDir dir;
    const std::string path = dir.file("fixed.vhd");
    const QlVhdCreateParams params = CreateParams(2, 8192, 0);
    ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    WriteAt(path, 2 << 20, Bytes(1 << 20, 0));  // allocated zeros
    const Bytes before = qltest::ReadFile(path);
    const uint64_t allocated = AllocatedBytes(path);
    QlVhdCompactResult result{};
    EXPECT_EQ(Compact(path, &result).code, -50);
    EXPECT_EQ(qltest::ReadFile(path), before);
    EXPECT_EQ(AllocatedBytes(path), allocated);
}

TEST(Compact, ImagesInUseAreRefused) {
    qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    std::mt19937_64 rng(6);
    Bytes model;
    qltest::CreateAndFill(path, CreateParams(3, 2048, 16), &model, rng, 4, 8);
    const Bytes before = qltest::ReadFile(path);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, true);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    EXPECT_EQ(Compact(path).code, -32);
    QlVhdClose(image);
    // Read after the close, so neither the refused compact nor the open and close may have changed
    // a byte.
    EXPECT_EQ(qltest::ReadFile(path), before);
}

TEST(Compact, CancelLeavesTheContent) {
    qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    std::vector<bool> present;
    // 16 MiB in blocks of 64 KiB gives 256 blocks, of which 192 are allocated, so there is plenty
    // of work left at the point where the test cancels.
    const Bytes content = LayoutContent(16 << 20, 128, &present);
    (void)qltest::WriteImage(path, LayoutSpec(kLayouts[2], 16 << 20, 128), content, present);
    int calls = 0;
    // The lambda captures nothing, so it converts to a plain callback, and the count is kept
    // through the context. Only the 40th call returns 1.
    const auto stop = [](void *context, uint64_t, uint64_t) { return ++*static_cast<int *>(context) == 40 ? 1 : 0; };
    EXPECT_EQ(QlVhdCompact(path.c_str(), nullptr, stop, &calls).code, -1223);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), content));
    ASSERT_EQ(Compact(path).code, 0);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), content));
}

// A small image with every kind of work: blocks freed, moved directly, moved by way of the bounce place.
std::string SmallImage(const qltest::TempDir &dir, Bytes *content) {
    const std::string path = dir.file("image.vhd");
    std::vector<bool> present;
    *content = LayoutContent(256 << 10, 16, &present);
    (void)qltest::WriteImage(path, LayoutSpec(kLayouts[2], 256 << 10, 16), *content, present);
    return path;
}

TEST(CompactAdversarial, EveryCutLeavesTheContent) {
    qltest::TempDir dir;
    Bytes content;
    const std::string path = SmallImage(dir, &content);
    const qltest::Snapshot snapshot({path});
    qltest::CutAtEveryPoint(snapshot, [&] { return Compact(path); }, 400, [&](uint64_t, qltest::Survival) {
        bool repaired = false;
        // The image may need a repair before it opens again, but the repair must not cost any
        // content.
        ASSERT_TRUE(SameDisk(qltest::DiskOrRepaired(path, {path}, &repaired), content)) << (repaired ? "repaired" : "");
        // A compact that was cut off must not stand in the way of the next one, which has to
        // finish without other help.
        const QlStatus again = Compact(path);
        ASSERT_EQ(again.code, 0) << Describe(again);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), content));
    });
}

TEST(CompactAdversarial, EveryCallFailedInTurn) {
    qltest::TempDir dir;
    Bytes content;
    const std::string path = SmallImage(dir, &content);
    const qltest::Snapshot snapshot({path});
    qltest::FailEveryCall(snapshot, [&] { return Compact(path); }, [&](const qltest::Fault &, uint64_t, const QlStatus &status) {
        if (status.code != 0) {
            EXPECT_TRUE(qltest::WellFormedFailure(status));
        }
        // After a failed call the image must open without a repair, whether the compact reported
        // the failure or got past it.
        ASSERT_TRUE(SameDisk(qltest::LibraryDisk(path), content));
        const QlStatus again = Compact(path);
        ASSERT_EQ(again.code, 0) << Describe(again);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), content));
    });
}

// A block whose BAT entry is lost leaves leaked space: repair gives it back as compact does.
TEST(Compact, RepairGivesBackLeakedSpace) {
    qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    std::mt19937_64 rng(12);
    Bytes model;
    // The fill is asked for no writes, so the six blocks written below are the ones in the file,
    // allocated in ascending order.
    qltest::CreateAndFill(path, CreateParams(3, 4096, 128), &model, rng, 0, 8);
    const uint64_t block = 128 * kSector;
    for (uint64_t b = 0; b < 6; ++b) {
        const Bytes data = qltest::RandomBytes(rng, block);
        WriteAt(path, b * block, data);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(b * block));
    }
    Bytes bytes = qltest::ReadFile(path);
    const uint64_t table = qltest::PeekBe64(bytes, vhd_header::kFileOffset + vhd_header::kTableOffset);
    // Entries are four bytes long, so this is the entry of block 2. Its data stays in the file,
    // but nothing refers to it any more.
    qltest::PatchBe32(bytes, table + 4 * 2, kVhdBatUnused);
    qltest::WriteFile(path, bytes);
    // A dynamic image reads an unused block as zeros, so the model has to lose the block as well.
    std::fill_n(model.begin() + static_cast<ptrdiff_t>(2 * block), block, uint8_t{0});
    QlVhdCheckSummary before{};
    // The return code says that the check could run; what it found is in the summary.
    ASSERT_EQ(QlVhdCheck(path.c_str(), nullptr, nullptr, &before).code, 0);
    ASSERT_EQ(before.result, QLVHD_CHECK_LEAKED);
    struct Seen {
        std::vector<uint32_t> codes;
        static void Collect(void *context, const QlVhdRepairAction *action) {
            static_cast<Seen *>(context)->codes.push_back(action->code);
        }
    } seen;
    QlVhdRepairSummary summary{};
    ASSERT_EQ(QlVhdRepair(path.c_str(), 0, Seen::Collect, &seen, &summary).code, 0);
    // Exactly one action is expected: the repair must report the leak once and find nothing else
    // to change.
    EXPECT_EQ(seen.codes, std::vector<uint32_t>{QLVHD_REPAIRED_LEAK});
    // The leaked block could no longer be read before the repair, so giving its space back does
    // not count as lost data.
    EXPECT_EQ(summary.bytes_lost, 0u);
    // The file shrinks by one block and its bitmap: 65536 bytes plus 512, since 128 bits take 16
    // bytes and are padded to a full sector.
    EXPECT_EQ(std::filesystem::file_size(path), bytes.size() - block - VhdBitmapSize(128));
    QlVhdCheckSummary after{};
    ASSERT_EQ(QlVhdCheck(path.c_str(), nullptr, nullptr, &after).code, 0);
    EXPECT_EQ(after.result, QLVHD_CHECK_CLEAN);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), model));
}

// A first block on the 4 KiB boundary behind the metadata stays there: the
// check does not call the space before it a leak, and a repair that gave the
// other gaps back leaves nothing for a second run (found by fuzzing).
TEST(Compact, CheckAndRepairAgreeOnTheAlignedFirstBlock) {
    qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    constexpr uint64_t kDisk = 32 * kSector;
    std::vector<bool> present;
    // Blocks of a single sector, so 32 blocks make the whole disk and the table fits into one
    // sector.
    const Bytes content = LayoutContent(kDisk, 1, &present);
    const qltest::VhdLayout layout = qltest::WriteImage(path, LayoutSpec({"gaps", 2048, false}, kDisk, 1), content, present);
    // The gap of 2048 was chosen for this metadata size: only together do they put the first block
    // exactly on byte 4096.
    ASSERT_EQ(layout.meta_size, 2048u);
    QlVhdCheckSummary check{};
    ASSERT_EQ(QlVhdCheck(path.c_str(), nullptr, nullptr, &check).code, 0);
    // The gaps between the later blocks count as leaked, so the first repair does have something
    // to do.
    ASSERT_EQ(check.result, QLVHD_CHECK_LEAKED);
    QlVhdRepairSummary summary{};
    ASSERT_EQ(QlVhdRepair(path.c_str(), 0, nullptr, nullptr, &summary).code, 0);
    EXPECT_EQ(summary.actions, 1u);
    ASSERT_EQ(QlVhdCheck(path.c_str(), nullptr, nullptr, &check).code, 0);
    EXPECT_EQ(check.result, QLVHD_CHECK_CLEAN);
    ASSERT_EQ(QlVhdRepair(path.c_str(), 0, nullptr, nullptr, &summary).code, 0);
    EXPECT_EQ(summary.actions, 0u);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), content));
    // The first table entry holds a sector number, so 4096 / 512 = 8 means that the block stayed
    // on the boundary.
    EXPECT_EQ(qltest::PeekBe32(qltest::ReadFile(path), layout.table_offset), 4096u / kSector) << "first block moved";
}

TEST(CompactHostile, DamagedImagesAreRefusedOrCompactedCleanly) {
    for (const qltest::HostileCase &c : qltest::HostileCases()) {
        SCOPED_TRACE(c.name);
        qltest::TempDir dir;
        const std::string path = qltest::MakeHostileImage(dir, c);
        const Bytes before = qltest::ReadFile(path);
        // No particular outcome is demanded for a case. If the compact fails, the status must be
        // well formed and the file must be the same byte for byte, so damage has to be noticed
        // before anything is written.
        const QlStatus status = Compact(path);
        if (status.code != 0) {
            EXPECT_TRUE(qltest::WellFormedFailure(status));
            EXPECT_EQ(qltest::ReadFile(path), before) << "a refused compact changed the file";
        }
    }
}

}  // namespace

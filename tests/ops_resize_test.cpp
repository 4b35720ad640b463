// resize: fixed, dynamic and differencing images grow and shrink. Against the
// model (library, qemu-img for fixed and dynamic results, pyvhdi for chains),
// with BATs that have room and BATs that must grow past blocks or locator
// data, the Windows-made image; power loss at every cut point; every system
// call failed in turn; refusals with the first offending offset; the images
// of the hostile-metadata table.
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

using Bytes = std::vector<uint8_t>;
using qltest::CreateParams;
using qltest::Describe;
using qltest::SameDisk;

// The tables give sizes in sectors while the resize, read and write calls take bytes, so values
// are multiplied by this where they cross over.
constexpr uint64_t kSector = 512;

struct Scenario {
    const char *name;
    uint32_t type;          // of the resized image; 4: a child of a dynamic parent of the same size;
                            // 5: a child that another tool made smaller than its parent
    uint64_t sectors;
    uint32_t block_sectors;
    uint64_t new_sectors;
    bool peers;             // qemu-img (fixed, dynamic) or pyvhdi (2 MiB blocks) read the result
    uint64_t parent_sectors = 0;  // a larger parent, with data all over it; type 4: the child is shrunk to its size
    bool zeros_past_new_end = false;  // blocks of zeros past the new end, laid in the file before the data
    bool without_locator_entries = false;  // type 5: the parent's paths only in the fixed areas
};

constexpr Scenario kScenarios[] = {
    {"fixed_grow", 2, 2048, 0, 6001, true},
    {"fixed_grow_one_sector", 2, 2048, 0, 2049, true},
    {"fixed_shrink", 2, 8192, 0, 4096, true},
    {"dynamic_grow_inside_bat", 3, 1000, 16, 2000, false},
    {"dynamic_grow_past_blocks", 3, 2048, 16, 40000, false},
    {"dynamic_grow_2M", 3, 16384, 4096, 600000, true},
    {"dynamic_grow_partial_block", 3, 1000, 64, 5000, false},
    {"dynamic_shrink", 3, 8192, 64, 4000, false},
    {"differencing_grow_past_locators", 4, 2048, 16, 30000, false},
    // Its old BAT is longer than a block: the space it leaves is no leak.
    {"differencing_grow_past_locators_small_blocks", 4, 2048, 2, 40000, false},
    {"differencing_grow_2M", 4, 8192, 4096, 600000, true},
    {"differencing_shrink", 4, 8192, 128, 4096, false},
    {"differencing_grow_after_shrink", 4, 3000, 128, 8192, false, 8192},
    {"differencing_grow_after_shrink_past_its_parent", 4, 3000, 128, 20000, false, 8192},
    {"differencing_grow_2M_after_shrink", 4, 5000, 4096, 600000, true, 16384},
    {"smaller_child_grow", 5, 600, 16, 1024, false, 1024},
    {"smaller_child_grow_past_its_parent", 5, 600, 16, 8000, false, 1024},
    {"dynamic_shrink_freeing_middle_blocks", 3, 8192, 64, 4000, true, 0, true},
    {"differencing_shrink_freeing_middle_blocks", 4, 8192, 64, 4000, false, 0, true},
};

// The files under test together with the bytes the disk must read as at its old size. The parent
// path is filled in for every type, but a file is created there only for type 4.
struct Image {
    std::string parent;
    std::string path;
    Bytes model;
};

// A child of `sectors` over the parent's disk: a sector in three present
// (random data), the others absent, holding garbage. *disk: what it reads.
void BuildSmallerChild(const Image &image, const Scenario &s, const Bytes &parent, std::mt19937_64 &rng, Bytes *disk,
                       qltest::LocatorPlacement placement = qltest::LocatorPlacement::kFixedAreas,
                       const std::string &relative = "parent.vhd") {
    qltest::VhdSpec spec;
    spec.locator_placement = placement;
    spec.disk_type = 4;
    spec.disk_size = s.sectors * kSector;
    spec.block_sectors = s.block_sectors;
    spec.unique_id = qltest::RandomId(rng);
    qltest::LinkToParent(spec, image.parent, relative);
    const Bytes content = qltest::RandomBytes(rng, spec.disk_size);
    std::vector<bool> present(s.sectors);
    disk->assign(parent.begin(), parent.begin() + static_cast<ptrdiff_t>(spec.disk_size));
    for (uint64_t i = 0; i < s.sectors; ++i) {
        present[i] = rng() % 3 == 0;
        if (present[i]) std::copy_n(content.begin() + static_cast<ptrdiff_t>(i * kSector), kSector, disk->begin() + static_cast<ptrdiff_t>(i * kSector));
    }
    (void)qltest::WriteImage(image.path, spec, content, present);
}

// Leaves the parent's paths only in the fixed areas: no locator entry names them.
void StripLocatorEntries(const std::string &path) {
    Bytes file = qltest::ReadFile(path);
    constexpr uint64_t kHeader = vhd_header::kFileOffset;
    std::fill_n(file.begin() + kHeader + vhd_header::kParentLocators, vhd_header::kParentLocatorCount * vhd_locator::kSize, 0);
    qltest::PatchBe32(file, kHeader + vhd_header::kChecksum, 0);
    qltest::PatchBe32(file, kHeader + vhd_header::kChecksum, VHD_Checksum(file.data() + kHeader, vhd_header::kSize));
    qltest::WriteFile(path, file);
}

// Every third block past the new end gets `fill` (zeros: allocated ahead of the data to come; in a
// differencing image they hide the parent's random bytes there).
void WritePastNewEnd(const std::string &path, const Scenario &s, std::mt19937_64 *fill) {
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    const uint64_t length = uint64_t{s.block_sectors} * kSector;
    for (uint64_t block = QlDivRoundUp(s.new_sectors, s.block_sectors); block * s.block_sectors < s.sectors; block += 3) {
        const Bytes bytes = fill != nullptr ? qltest::RandomBytes(*fill, length) : Bytes(length, 0);
        // Zeros alone allocate no block of a dynamic image: a sector of data makes it, the zeros then cover it.
        if (fill == nullptr) {
            const Bytes sector(kSector, 0x5A);
            EXPECT_EQ(QlVhdWrite(image, sector.data(), block * length, kSector).code, 0);
        }
        const QlStatus status = QlVhdWrite(image, bytes.data(), block * length, static_cast<uint32_t>(length));
        EXPECT_EQ(status.code, 0) << Describe(status);
    }
    QlVhdClose(image);
}

// Data only below the new size when shrinking, so that the shrink is allowed.
Image MakeImage(const qltest::TempDir &dir, const Scenario &s, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Image image{dir.file("parent.vhd"), dir.file("image.vhd"), {}};
    Bytes head(std::min(s.sectors, s.new_sectors) * kSector, 0);  // writes land here only
    Bytes whole(s.parent_sectors * kSector, 0);                     // of a larger parent
    if (s.type == 4 || s.type == 5) {
        const QlVhdCreateParams parent = CreateParams(3, std::max(s.sectors, s.parent_sectors), s.block_sectors);
        EXPECT_EQ(QlVhdCreate(image.parent.c_str(), &parent).code, 0);
        qltest::Fill(image.parent, whole.empty() ? &head : &whole, rng, whole.empty() ? 5 : 12, 8);
        if (s.zeros_past_new_end) WritePastNewEnd(image.parent, s, &rng);
    }
    if (s.type == 5) {
        BuildSmallerChild(image, s, whole, rng, &head);
        if (s.without_locator_entries) StripLocatorEntries(image.path);
        head.resize(std::min(s.sectors, s.new_sectors) * kSector);
    } else if (s.type == 4) {
        const QlVhdCreateParams child = CreateParams(4, 0, s.block_sectors, image.parent.c_str());
        EXPECT_EQ(QlVhdCreate(image.path.c_str(), &child).code, 0);
        if (!whole.empty()) {
            const QlStatus shrunk = QlVhdResize(image.path.c_str(), s.sectors * kSector, QLVHD_RESIZE_SHRINK, nullptr, nullptr, nullptr);
            EXPECT_EQ(shrunk.code, 0) << Describe(shrunk);
            std::copy_n(whole.begin(), head.size(), head.begin());
        }
    } else {
        const QlVhdCreateParams params = CreateParams(s.type, s.sectors, s.block_sectors);
        EXPECT_EQ(QlVhdCreate(image.path.c_str(), &params).code, 0);
    }
    if (s.zeros_past_new_end) WritePastNewEnd(image.path, s, nullptr);
    qltest::Fill(image.path, &head, rng, 8, 8);
    image.model = head;
    image.model.resize(s.sectors * kSector, 0);
    return image;
}

// Takes the model by value, so the caller's copy stays at the old size. The vector's resize gives
// just what is expected of a disk: a shrink drops the tail, growth appends zeros.
Bytes Resized(Bytes model, uint64_t sectors) {
    model.resize(sectors * kSector, 0);
    return model;
}

// Sizes are in sectors here and become bytes for the library. Without the shrink flag a smaller
// size is refused with -87, so callers must derive the flag from the two sizes.
QlStatus Resize(const std::string &path, uint64_t sectors, bool shrink, uint64_t *offending = nullptr) {
    return QlVhdResize(path.c_str(), sectors * kSector, shrink ? QLVHD_RESIZE_SHRINK : 0, offending, nullptr, nullptr);
}

// The structure check finds neither corruption nor leaked space.
::testing::AssertionResult CheckedClean(const std::string &path) {
    QlVhdCheckSummary summary{};
    std::string findings;
    const auto collect = [](void *context, const QlVhdFinding *finding) {
        *static_cast<std::string *>(context) += std::string("; ") + finding->text;
    };
    const QlStatus status = QlVhdCheck(path.c_str(), collect, &findings, &summary);
    if (status.code != 0) return ::testing::AssertionFailure() << "check: " << Describe(status);
    if (summary.result == QLVHD_CHECK_CLEAN) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << summary.corruptions << " corruptions, " << summary.leaks << " leaks ("
                                         << summary.leaked_bytes << " bytes)" << findings;
}

class ResizeModel : public ::testing::TestWithParam<Scenario> {};

TEST_P(ResizeModel, NewSizeAndTheOldContent) {
    const Scenario &s = GetParam();
    qltest::TempDir dir;
    const Image image = MakeImage(dir, s, 21);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(SameDisk(qltest::LibraryDisk(image.path), image.model));
    ASSERT_TRUE(CheckedClean(image.path)) << "before";
    const uint64_t length = qltest::ReadFile(image.path).size();
    const QlStatus status = Resize(image.path, s.new_sectors, s.new_sectors < s.sectors);
    ASSERT_EQ(status.code, 0) << Describe(status);
    const Bytes expected = Resized(image.model, s.new_sectors);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(image.path), expected));
    EXPECT_TRUE(CheckedClean(image.path));
    // Freed blocks give their space back, wherever in the file they lay.
    if (s.zeros_past_new_end) {
        EXPECT_LT(qltest::ReadFile(image.path).size(), length);
    }
    // Writable at its new end, and still right after that write-back.
    Bytes model = expected;
    std::mt19937_64 rng(5);
    qltest::Fill(image.path, &model, rng, 4, 8);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(image.path), model));
    if (!s.peers) return;
    if (s.type == 4) {
        // This pyvhdi takes a child's size from its parent: it reads the part the parent covers.
        const Bytes peer = qltest::PyvhdiDisk(dir, {image.parent, image.path});
        ASSERT_LE(peer.size(), model.size());
        EXPECT_TRUE(SameDisk(peer, Bytes(model.begin(), model.begin() + static_cast<ptrdiff_t>(peer.size())))) << "pyvhdi";
    } else {
        EXPECT_TRUE(SameDisk(qltest::QemuDisk(dir, image.path, true), model)) << "qemu-img";
    }
}

// The row's name becomes part of the test name, so names must be unique within a table and use
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Scenarios, ResizeModel, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &param) { return std::string(param.param.name); });

// The Windows-made image (2 MiB blocks in a 4 KiB-aligned layout, its first
// block 6 KiB behind its BAT): growing to 4 GiB moves that block away.
TEST(Resize, WindowsImageGrowsPastItsFirstBlock) {
    qltest::TempDir dir;
    const std::string path = qltest::UnpackFixture(dir, "windows-dynamic-512m.vhd.gz");
    const Bytes before = qltest::LibraryDisk(path);
    const std::string raw = dir.file("before.raw");
    qltest::WriteFile(raw, before);
    constexpr uint64_t kNewSize = uint64_t{4} << 30;
    const QlStatus status = QlVhdResize(path.c_str(), kNewSize, 0, nullptr, nullptr, nullptr);
    ASSERT_EQ(status.code, 0) << Describe(status);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(4, true);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    QlVhdGeometry geometry{};
    ASSERT_EQ(QlVhdGetSize(image, &geometry).code, 0);
    EXPECT_EQ(geometry.total_sectors * kSector, kNewSize);
    Bytes head(before.size());
    for (uint64_t at = 0; at < head.size(); at += 1 << 20) {
        ASSERT_EQ(QlVhdRead(image, head.data() + at, at, 1 << 20).code, 0);
    }
    EXPECT_TRUE(SameDisk(head, before));
    Bytes tail(1 << 20, 0xee);
    for (const uint64_t at : {uint64_t{before.size()}, uint64_t{3} << 30, kNewSize - tail.size()}) {
        ASSERT_EQ(QlVhdRead(image, tail.data(), at, static_cast<uint32_t>(tail.size())).code, 0);
        EXPECT_EQ(tail, Bytes(tail.size(), 0)) << "at " << at;
    }
    QlVhdClose(image);
    // qemu-img: equal, the grown part reading as zeros.
    const qltest::CommandResult r = qltest::RunCommand(
        "qemu-img compare --image-opts " + qltest::Quote("driver=raw,file.filename=" + raw) + " " +
        qltest::Quote("driver=vpc,force_size_calc=current_size,file.filename=" + path));
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

// A dynamic parent filled with data and a smaller child of it built by hand.
void BuildChildOfFilledParent(Image *image, const Scenario &s, uint64_t seed, qltest::LocatorPlacement placement,
                              const std::string &relative = "parent.vhd") {
    const QlVhdCreateParams parent = CreateParams(3, s.parent_sectors, s.block_sectors);
    ASSERT_EQ(QlVhdCreate(image->parent.c_str(), &parent).code, 0);
    std::mt19937_64 rng(seed);
    Bytes whole(s.parent_sectors * kSector, 0);
    qltest::Fill(image->parent, &whole, rng, 12, 8);
    BuildSmallerChild(*image, s, whole, rng, &image->model, placement, relative);
}

// Locator data behind the last block (as other tools place it): blocks that
// a grown BAT moves away, and new units, go behind it, so the parent is still found.
TEST(Resize, ChildWithLocatorsBehindItsBlocksGrowsPastThem) {
    const Scenario s{"", 5, 600, 16, 8000, false, 1024};
    qltest::TempDir dir;
    Image image{dir.file("parent.vhd"), dir.file("image.vhd"), {}};
    BuildChildOfFilledParent(&image, s, 91, qltest::LocatorPlacement::kAfterBlocks);
    ASSERT_TRUE(SameDisk(qltest::LibraryDisk(image.path), image.model));
    const QlStatus status = Resize(image.path, s.new_sectors, false);
    ASSERT_EQ(status.code, 0) << Describe(status);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(image.path), Resized(image.model, s.new_sectors)));
}

// Without locator entries a child names its parent by the path right behind its BAT (here the only
// name that leads to it, after the tree moved): a grown BAT must not overwrite it.
TEST(Resize, ChildWithoutLocatorEntriesKeepsThePathBehindItsBat) {
    const Scenario s{"", 5, 600, 16, 8000, false, 1024};
    qltest::TempDir dir;
    std::filesystem::create_directories(dir.file("old/base"));
    Image image{dir.file("old/base/parent.vhd"), dir.file("old/child.vhd"), {}};
    BuildChildOfFilledParent(&image, s, 93, qltest::LocatorPlacement::kFixedAreas, "base\\parent.vhd");
    StripLocatorEntries(image.path);
    std::filesystem::rename(dir.file("old"), dir.file("new"));
    image.path = dir.file("new/child.vhd");
    ASSERT_TRUE(SameDisk(qltest::LibraryDisk(image.path), image.model)) << "found through the path behind the BAT";
    const QlStatus status = Resize(image.path, s.new_sectors, false);
    ASSERT_EQ(status.code, 0) << Describe(status);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(image.path), Resized(image.model, s.new_sectors)));
    EXPECT_TRUE(CheckedClean(image.path));
}

struct Refusal {
    const char *name;
    uint32_t type;
    uint64_t data_sector;   // a sector written with data
    uint64_t new_sectors;
    uint64_t offending;     // the first offset the refusal must name: the first sector with data
};

TEST(Resize, ShrinkingPastDataIsRefusedWithTheFirstOffendingOffset) {
    constexpr uint32_t kBlock = 64;
    const Refusal refusals[] = {
        {"fixed", 2, 3000, 1000, 3000 * kSector},
        {"dynamic_whole_block_past_the_end", 3, 3000, 1024, 3000 * kSector},
        {"dynamic_straddling_block", 3, 1030, 1025, 1030 * kSector},
        {"differencing_straddling_block", 4, 1030, 1025, 1030 * kSector},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        qltest::TempDir dir;
        const std::string parent = dir.file("parent.vhd");
        const std::string path = dir.file("image.vhd");
        const QlVhdCreateParams base = CreateParams(r.type == 4 ? 3 : r.type, 4096, kBlock);
        ASSERT_EQ(QlVhdCreate((r.type == 4 ? parent : path).c_str(), &base).code, 0);
        if (r.type == 4) {
            const QlVhdCreateParams child = CreateParams(4, 0, kBlock, parent.c_str());
            ASSERT_EQ(QlVhdCreate(path.c_str(), &child).code, 0);
        }
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        const Bytes data(kSector, 0x5a);
        ASSERT_EQ(QlVhdWrite(image, data.data(), r.data_sector * kSector, kSector).code, 0);
        QlVhdClose(image);
        const Bytes before = qltest::ReadFile(path);
        uint64_t offending = 0;
        EXPECT_EQ(Resize(path, r.new_sectors, false, &offending).code, -87) << "shrinking without the flag";
        const QlStatus status = Resize(path, r.new_sectors, true, &offending);
        EXPECT_EQ(status.code, -145) << Describe(status);
        EXPECT_EQ(offending, r.offending);
        EXPECT_EQ(qltest::ReadFile(path), before) << "a refusal changed the file";
        EXPECT_EQ(Resize(path, r.data_sector + 1, true).code, 0) << "shrinking to just past the data";
    }
}

// Zeros that an image holds past the new end are no data: a child grown over
// its parent's data and shrunk back, or a block of written zeros.
TEST(Resize, ShrinkingPastHeldZerosIsAllowed) {
    for (const uint32_t type : {3u, 4u}) {
        SCOPED_TRACE(type);
        const Scenario s{"", type, 1000, 16, 4096, false, 4096};
        qltest::TempDir dir;
        Image image = MakeImage(dir, s, 51);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(Resize(image.path, 4096, false).code, 0);
        QlVhdImage *opened = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2);
        ASSERT_EQ(QlVhdOpen(image.path.c_str(), &options, &opened).code, 0);
        const Bytes zeros(64 * kSector, 0);
        ASSERT_EQ(QlVhdWrite(opened, zeros.data(), 3000 * kSector, static_cast<uint32_t>(zeros.size())).code, 0);
        QlVhdClose(opened);
        const QlStatus status = Resize(image.path, 1000, true);
        ASSERT_EQ(status.code, 0) << Describe(status);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(image.path), image.model));
        EXPECT_TRUE(CheckedClean(image.path));
    }
}

// 20 MiB to 100 MiB with 2 MiB blocks: 50 entries still fit the BAT's
// sector, so no block moves and the file keeps its length.
TEST(Resize, GrowingInsideTheBatSectorMovesNoBlock) {
    const Scenario s{"", 3, 40960, 4096, 204800, false};
    qltest::TempDir dir;
    const Image image = MakeImage(dir, s, 61);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t length = qltest::ReadFile(image.path).size();
    ASSERT_EQ(Resize(image.path, s.new_sectors, false).code, 0);
    EXPECT_EQ(qltest::ReadFile(image.path).size(), length);
    EXPECT_TRUE(CheckedClean(image.path));
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(image.path), Resized(image.model, s.new_sectors)));
}

// Original Size tells the size the disk was made with; after a shrink it is
// at most the new size, in both footers, and a grow leaves it.
TEST(Resize, OriginalSizeNeverExceedsTheSize) {
    struct Step {
        uint64_t sectors;
        uint64_t original;
    };
    constexpr Step kSteps[] = {{4096, 4096}, {6000, 4096}, {5000, 4096}, {4500, 4096}};
    for (const uint32_t type : {2u, 3u, 4u}) {
        SCOPED_TRACE(type);
        const Scenario s{"", type, 8192, 128, 4096, false};
        qltest::TempDir dir;
        const Image image = MakeImage(dir, s, 71);
        ASSERT_FALSE(HasFatalFailure());
        for (const Step &step : kSteps) {
            SCOPED_TRACE(step.sectors);
            ASSERT_EQ(Resize(image.path, step.sectors, true).code, 0);
            const Bytes bytes = qltest::ReadFile(image.path);
            for (const uint64_t at : {uint64_t{0}, uint64_t{bytes.size() - kSector}}) {
                if (type == 2 && at == 0) continue;
                EXPECT_EQ(qltest::PeekBe64(bytes, at + vhd_footer::kOriginalSize), step.original * kSector) << "at " << at;
                EXPECT_EQ(qltest::PeekBe64(bytes, at + vhd_footer::kCurrentSize), step.sectors * kSector) << "at " << at;
            }
            if (type == 3 && step.sectors == step.original) {
                // This pyvhdi sizes a disk by Original Size.
                EXPECT_TRUE(SameDisk(qltest::PyvhdiDisk(dir, {image.path}), Resized(image.model, step.sectors))) << "pyvhdi";
            }
        }
    }
}

TEST(Resize, BadSizesAndImagesInUseAreRefused) {
    qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    const QlVhdCreateParams params = CreateParams(3, 2048, 16);
    ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    const Bytes before = qltest::ReadFile(path);
    EXPECT_EQ(QlVhdResize(path.c_str(), 0, 0, nullptr, nullptr, nullptr).code, -87);
    // Not a multiple of 512; the calls around it try zero and one sector more than the largest
    // sparse size.
    EXPECT_EQ(QlVhdResize(path.c_str(), 1000, 0, nullptr, nullptr, nullptr).code, -87);
    EXPECT_EQ(QlVhdResize(path.c_str(), (kVhdSparseMaxSectors + 1) * kSector, 0, nullptr, nullptr, nullptr).code, -87);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, true);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    // The size itself would be accepted, so the refusal comes from the handle that is still open
    // on the image.
    EXPECT_EQ(Resize(path, 4096, false).code, -32);
    QlVhdClose(image);
    EXPECT_EQ(qltest::ReadFile(path), before);
}

// Small scenarios whose resize makes a few dozen writes.
constexpr Scenario kCutScenarios[] = {
    {"fixed_grow", 2, 512, 0, 1500, false},
    {"fixed_shrink", 2, 1024, 0, 300, false},
    {"dynamic_grow_past_blocks", 3, 1024, 16, 8000, false},
    {"differencing_grow_past_locators", 4, 1024, 16, 8000, false},
    {"dynamic_shrink", 3, 2048, 16, 1000, false},
    {"differencing_grow_after_shrink", 4, 600, 16, 1024, false, 1024},
    {"smaller_child_grow_past_its_parent", 5, 600, 16, 2048, false, 1024},
    {"smaller_child_grow_past_locators", 5, 600, 16, 8000, false, 1024},
    {"smaller_child_without_locator_entries_grow", 5, 600, 16, 8000, false, 1024, false, true},
    {"dynamic_shrink_freeing_middle_blocks", 3, 1280, 16, 1000, false, 0, true},
    {"differencing_shrink_freeing_middle_blocks", 4, 1280, 16, 1000, false, 0, true},
};

// The image opens (after repair, if need be) with its old or its new size and the old content.
void ExpectOldOrNew(const Image &image, const Scenario &s) {
    bool repaired = false;
    const Bytes disk = qltest::DiskOrRepaired(image.path, {image.path}, &repaired);
    const Bytes old_disk = Resized(image.model, s.sectors);
    const Bytes new_disk = Resized(image.model, s.new_sectors);
    // The size of the disk selects the model. Anything but the old size is held against the new
    // one, so a third size or a disk that did not open fails too.
    EXPECT_TRUE(SameDisk(disk, disk.size() == old_disk.size() ? old_disk : new_disk)) << (repaired ? "repaired" : "");
}

class ResizeAdversarial : public ::testing::TestWithParam<Scenario> {};

TEST_P(ResizeAdversarial, EveryCutOpensWithTheOldOrTheNewSize) {
    const Scenario &s = GetParam();
    qltest::TempDir dir;
    const Image image = MakeImage(dir, s, 31);
    ASSERT_FALSE(HasFatalFailure());
    const qltest::Snapshot snapshot({image.path});
    const auto run = [&] { return Resize(image.path, s.new_sectors, s.new_sectors < s.sectors); };
    qltest::CutAtEveryPoint(snapshot, run, 200, [&](uint64_t, qltest::Survival) {
        ExpectOldOrNew(image, s);
        const QlStatus again = run();
        ASSERT_EQ(again.code, 0) << Describe(again);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(image.path), Resized(image.model, s.new_sectors)));
        EXPECT_TRUE(CheckedClean(image.path)) << "the resize run again";
    });
}

TEST_P(ResizeAdversarial, EveryCallFailedInTurn) {
    const Scenario &s = GetParam();
    qltest::TempDir dir;
    const Image image = MakeImage(dir, s, 41);
    ASSERT_FALSE(HasFatalFailure());
    const qltest::Snapshot snapshot({image.path});
    const auto run = [&] { return Resize(image.path, s.new_sectors, s.new_sectors < s.sectors); };
    qltest::FailEveryCall(snapshot, run, [&](const qltest::Fault &, uint64_t, const QlStatus &status) {
        if (status.code != 0) {
            EXPECT_TRUE(qltest::WellFormedFailure(status));
        }
        ExpectOldOrNew(image, s);
        const QlStatus again = run();
        ASSERT_EQ(again.code, 0) << Describe(again);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(image.path), Resized(image.model, s.new_sectors)));
        EXPECT_TRUE(CheckedClean(image.path)) << "the resize run again";
    });
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ResizeAdversarial, ::testing::ValuesIn(kCutScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &param) { return std::string(param.param.name); });

// A child grown over its parent's data holds zeros there; shrinking it back
// frees those blocks. Cut anywhere, it reads as before or after.
TEST(ResizeAdversarialShrink, EveryCutOfAShrinkBackOpensWithTheOldOrTheNewSize) {
    const Scenario s{"", 4, 600, 16, 1024, false, 1024};
    qltest::TempDir dir;
    const Image image = MakeImage(dir, s, 81);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Resize(image.path, s.new_sectors, false).code, 0);
    const Bytes grown = Resized(image.model, s.new_sectors);
    const Bytes shrunk = Resized(image.model, s.sectors);
    const qltest::Snapshot snapshot({image.path});
    const auto run = [&] { return Resize(image.path, s.sectors, true); };
    qltest::CutAtEveryPoint(snapshot, run, 200, [&](uint64_t, qltest::Survival) {
        bool repaired = false;
        const Bytes disk = qltest::DiskOrRepaired(image.path, {image.path}, &repaired);
        EXPECT_TRUE(SameDisk(disk, disk.size() == grown.size() ? grown : shrunk)) << (repaired ? "repaired" : "");
        const QlStatus again = run();
        ASSERT_EQ(again.code, 0) << Describe(again);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(image.path), shrunk));
    });
    snapshot.Restore();
    ASSERT_EQ(run().code, 0);
    EXPECT_TRUE(CheckedClean(image.path));
}

TEST(ResizeHostile, DamagedImagesAreRefusedOrResizedCleanly) {
    for (const qltest::HostileCase &c : qltest::HostileCases()) {
        for (const uint64_t size : {uint64_t{4} << 20, uint64_t{256} << 10}) {
            SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(size));
            qltest::TempDir dir;
            const std::string path = qltest::MakeHostileImage(dir, c);
            const Bytes before = qltest::ReadFile(path);
            // The shrink flag is set for both sizes, so no case is refused merely because the
            // target is smaller than the image.
            const QlStatus status = QlVhdResize(path.c_str(), size, QLVHD_RESIZE_SHRINK, nullptr, nullptr, nullptr);
            if (status.code != 0) {
                EXPECT_TRUE(qltest::WellFormedFailure(status));
                EXPECT_EQ(qltest::ReadFile(path), before) << "a refused resize changed the file";
            }
        }
    }
}

}  // namespace

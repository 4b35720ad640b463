// repair through the library: a table of damaged images, each mended to the
// expected bytes and content (read by the library and, for dynamic images,
// by qemu-img) with the expected actions; refusals that change nothing; a
// power loss at every cut point of every repair, after which a second run
// finishes; every system call failed in turn (no leaked descriptor, a second
// run finishes); and the hostile-metadata table, refused or mended cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/disks.h"
#include "support/fake_syscalls.h"
#include "support/hostile_images.h"
#include "support/image_builder.h"
#include "support/powerloss.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The cases and their expected bytes are computed from these sizes, so they must agree with the
// parameters CleanImage passes to QlVhdCreate.
constexpr uint32_t kSector = 512;
constexpr uint32_t kBlockSectors = 128;
constexpr uint32_t kBlock = kBlockSectors * kSector;
// 65536 + 512 = 66048 bytes. A block of 128 sectors needs 128 bitmap bits, or 16 bytes, and the
// bitmap takes up a whole sector.
constexpr uint64_t kUnit = kBlock + kSector;  // block and its bitmap
constexpr uint64_t kDiskSize = 64 * uint64_t{kBlock};
// The BAT follows the 512-byte footer copy and the 1024-byte header. Its 64 entries need 256
// bytes.
constexpr uint64_t kTable = 1536;
// The order matters: block 63 is written last and so lies last in the file, which is why cutting
// the end of the file hits it. Blocks 5 and 63 lie behind block 2, so they are the ones that move
// when block 2 is given back.
constexpr uint32_t kWritten[] = {0, 2, 5, 63};  // blocks that hold data, in file order

std::string Describe(const QlStatus &s) {
    return "code " + std::to_string(s.code) + " at " + s.file + ":" + std::to_string(s.line);
}

// A dynamic image made by the library with data in a few blocks, and its disk.
struct Clean {
    // The raw bytes of the image file, while disk below holds what a guest would read, with zeros
    // for blocks never written.
    Bytes file;
    Bytes disk;
};

// Built once, on the first call, and shared by the tests, which work on copies. The fixed random
// seed gives the same block contents on each run.
const Clean &CleanImage() {
    static const Clean clean = [] {
        qltest::TempDir dir;
        const std::string path = dir.file("clean.vhd");
        const QlVhdCreateParams params = qltest::CreateParams(3, kDiskSize / kSector, kBlockSectors);
        EXPECT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
        // The disk starts as zeros and takes a copy of each write, so it is a model of the content
        // that does not depend on reading the image back.
        Clean made{{}, Bytes(kDiskSize, 0)};
        std::mt19937_64 rng(21);
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(4);
        EXPECT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        for (const uint32_t block : kWritten) {
            const Bytes data = qltest::RandomBytes(rng, kBlock);
            EXPECT_EQ(QlVhdWrite(image, data.data(), uint64_t{block} * kBlock, kBlock).code, 0);
            std::copy(data.begin(), data.end(), made.disk.begin() + static_cast<ptrdiff_t>(uint64_t{block} * kBlock));
        }
        // The file is read only after the close, because the library may hold metadata in memory
        // until then, and the clean bytes must include the final BAT and footers.
        QlVhdClose(image);
        made.file = qltest::ReadFile(path);
        return made;
    }();
    return clean;
}

// File offset of a block's BAT entry: block 7 gives 1536 + 28 = 1564.
uint64_t EntryAt(uint32_t block) { return kTable + 4 * uint64_t{block}; }
// A BAT entry is a sector number, and it points at the bitmap; the block's data begins one sector
// later. Only an allocated block has a meaningful result, so call this before the entry is damaged
// or cleared.
uint64_t BlockStart(const Bytes &file, uint32_t block) { return uint64_t{qltest::PeekBe32(file, EntryAt(block))} * kSector; }

// One kind of damage and its complete outcome. Both damage and expected edit a copy of the clean
// image, so a case describes only the differences.
struct RepairCase {
    const char *name;
    std::function<void(Bytes &)> damage;
    std::vector<uint32_t> actions;  // codes in order
    uint32_t result;                // of check afterwards
    std::function<void(Bytes &file, Bytes &disk)> expected;  // changes the clean file and disk into the outcome
    // What a dry run lists, when it differs: it cannot see the leak that the
    // repair's own steps leave, so it does not list giving that back.
    std::vector<uint32_t> dry_actions = {};
};

const std::vector<RepairCase> &Cases() {
    const auto same = [](Bytes &, Bytes &) {};
    static const std::vector<RepairCase> cases = {
        {"trailing-footer-damaged", [](Bytes &b) { b[b.size() - 400] ^= 1; }, {QLVHD_REPAIRED_TRAILING_FOOTER},
         QLVHD_CHECK_CLEAN, same},
        {"trailing-footer-missing", [](Bytes &b) { b.resize(b.size() - kSector); }, {QLVHD_REPAIRED_FILE_EXTENDED},
         QLVHD_CHECK_CLEAN, same},
        {"bytes-past-the-last-block", [](Bytes &b) { b.insert(b.end(), 3 * kUnit + 77, uint8_t{0xEE}); },
         {QLVHD_REPAIRED_TRAILING_FOOTER, QLVHD_REPAIRED_CUT}, QLVHD_CHECK_CLEAN, same},
        {"footer-behind-junk", [](Bytes &b) { b.insert(b.end() - kSector, 2 * kUnit, uint8_t{0x11}); b.resize(b.size() - 100); },
         {QLVHD_REPAIRED_TRAILING_FOOTER, QLVHD_REPAIRED_CUT}, QLVHD_CHECK_CLEAN, same},
        {"footer-copy-damaged", [](Bytes &b) { b[3] = 'X'; }, {QLVHD_REPAIRED_FOOTER_COPY}, QLVHD_CHECK_CLEAN, same},
        {"footer-copies-differ",
         [](Bytes &b) {
             qltest::PatchBe32(b, b.size() - kSector + vhd_footer::kTimeStamp, 12345);
             qltest::ResealFooter(b, b.size() - kSector);
         },
         {QLVHD_REPAIRED_TRAILING_FOOTER}, QLVHD_CHECK_CLEAN, same},
        {"unused-entry-past-the-end", [](Bytes &b) { qltest::PatchBe32(b, EntryAt(7), 0x00FFFFF0); },
         {QLVHD_REPAIRED_BAT_ENTRY}, QLVHD_CHECK_CLEAN, same},
        {"unused-entry-into-the-header", [](Bytes &b) { qltest::PatchBe32(b, EntryAt(9), 1); }, {QLVHD_REPAIRED_BAT_ENTRY},
         QLVHD_CHECK_CLEAN, same},
        // The cleared block's data is leaked space, which compaction gives back:
        // the blocks behind it move down by one unit and the file shrinks.
        {"used-entry-past-the-end", [](Bytes &b) { qltest::PatchBe32(b, EntryAt(2), 0x00FFFFF0); },
         {QLVHD_REPAIRED_BAT_ENTRY, QLVHD_REPAIRED_LEAK}, QLVHD_CHECK_CLEAN,
         [](Bytes &file, Bytes &disk) {
             const uint64_t leaked = BlockStart(file, 2);
             for (const uint32_t block : {5u, 63u}) {
                 qltest::PatchBe32(file, EntryAt(block), static_cast<uint32_t>((BlockStart(file, block) - kUnit) / kSector));
             }
             qltest::PatchBe32(file, EntryAt(2), kVhdBatUnused);
             file.erase(file.begin() + static_cast<ptrdiff_t>(leaked), file.begin() + static_cast<ptrdiff_t>(leaked + kUnit));
             std::fill_n(disk.begin() + 2 * kBlock, kBlock, uint8_t{0});
         },
         {QLVHD_REPAIRED_BAT_ENTRY}},
        {"last-block-cut-short",
         [](Bytes &b) { b.resize(BlockStart(b, 63) + kSector + 1000); },
         {QLVHD_REPAIRED_FILE_EXTENDED}, QLVHD_CHECK_CLEAN,
         [](Bytes &file, Bytes &disk) {
             const uint64_t kept = BlockStart(file, 63) + kSector + 1000;
             std::fill(file.begin() + static_cast<ptrdiff_t>(kept), file.end() - kSector, uint8_t{0});
             std::fill(disk.begin() + 63 * kBlock + 1000, disk.begin() + 64 * kBlock, uint8_t{0});
         }},
        {"header-checksum-only", [](Bytes &b) { b[512 + vhd_header::kChecksum + 2] ^= 0x10; },
         {QLVHD_REPAIRED_HEADER_CHECKSUM}, QLVHD_CHECK_CLEAN, same},
        {"nothing-wrong", [](Bytes &) {}, {}, QLVHD_CHECK_CLEAN, same},
        // Both copies alike, sealed wrongly (as some tools do): their fields agree with the file.
        {"footer-checksum-in-both-copies",
         [](Bytes &b) {
             b[vhd_footer::kChecksum + 2] ^= 0x10;
             b[b.size() - kSector + vhd_footer::kChecksum + 2] ^= 0x10;
         },
         {QLVHD_REPAIRED_FOOTER_CHECKSUM}, QLVHD_CHECK_CLEAN, same},
    };
    return cases;
}

// Everything one repair run produced. The object is also the callback's context, so actions fills
// up while QlVhdRepair is still running.
struct Outcome {
    QlStatus status{};
    QlVhdRepairSummary summary{};
    std::vector<uint32_t> actions;
};

// Runs one repair and collects the reported codes in order. Flags of 0 mean a real repair;
// QLVHD_REPAIR_DRY_RUN only lists. The status is returned rather than checked here, because
// several tests expect a refusal or a failure.
Outcome Repair(const std::string &path, uint32_t flags = 0) {
    Outcome outcome;
    outcome.status = QlVhdRepair(
        path.c_str(), flags,
        [](void *context, const QlVhdRepairAction *action) {
            // Each action must carry a readable text; the length test catches an empty or token
            // message.
            EXPECT_NE(action->text, nullptr);
            EXPECT_GT(std::string(action->text).size(), 10u);
            static_cast<Outcome *>(context)->actions.push_back(action->code);
        },
        &outcome, &outcome.summary);
    return outcome;
}

// Damage shows in the summary and not in the status, so a status other than 0 means that the check
// itself could not run.
uint32_t CheckResult(const std::string &path) {
    QlVhdCheckSummary summary{};
    const QlStatus status = QlVhdCheck(path.c_str(), nullptr, nullptr, &summary);
    EXPECT_EQ(status.code, 0) << Describe(status);
    return summary.result;
}

// Reads the whole virtual disk through the library. A failed open gives an empty vector, so that
// the caller's comparison fails as well.
Bytes ReadDisk(const std::string &path) {
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, true);
    const QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    EXPECT_EQ(status.code, 0) << Describe(status);
    Bytes disk = status.code == 0 ? qltest::ReadWholeDisk(image) : Bytes{};
    QlVhdClose(image);
    return disk;
}

// What the repaired file and its disk must be.
void Expected(const RepairCase &c, Bytes *file, Bytes *disk) {
    *file = CleanImage().file;
    *disk = CleanImage().disk;
    // The function edits the two copies made above; the shared clean image must stay untouched for
    // the cases that follow.
    c.expected(*file, *disk);
}

class RepairTest : public ::testing::Test {
  protected:
    // Writes a freshly damaged image over whatever the previous case left in path_, so each call
    // starts from the same known state.
    std::string Damaged(const RepairCase &c) {
        Bytes bytes = CleanImage().file;
        c.damage(bytes);
        qltest::WriteFile(path_, bytes);
        return path_;
    }
    // The repaired image is exactly what the case expects.
    void ExpectMended(const RepairCase &c) {
        // Three independent views must agree: the raw bytes, the content read through the library,
        // and the verdict of check. Comparing only the content would miss a stale footer or a
        // wrong checksum.
        Bytes file;
        Bytes disk;
        Expected(c, &file, &disk);
        EXPECT_EQ(qltest::ReadFile(path_), file) << "the repaired file differs from the expected bytes";
        EXPECT_EQ(ReadDisk(path_), disk);
        EXPECT_EQ(CheckResult(path_), c.result);
    }

    // dir_ must be declared before path_, because members are initialised in this order and path_
    // asks dir_ for its name.
    qltest::TempDir dir_;
    std::string path_ = dir_.file("image.vhd");
};

TEST_F(RepairTest, EachDamageIsMendedAsExpected) {
    for (const RepairCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        Damaged(c);
        const Bytes damaged = qltest::ReadFile(path_);
        // The dry run comes first, on the same damaged file. It has to leave the bytes alone, or
        // the real repair below would start from something else.
        const Outcome dry = Repair(path_, QLVHD_REPAIR_DRY_RUN);
        ASSERT_EQ(dry.status.code, 0) << Describe(dry.status);
        // An empty dry_actions means the same list as the real run. For used-entry-past-the-end
        // the dry run lists only the cleared entry, and the real run adds the leak.
        EXPECT_EQ(dry.actions, c.dry_actions.empty() ? c.actions : c.dry_actions);
        EXPECT_EQ(qltest::ReadFile(path_), damaged) << "a dry run changed the file";
        const Outcome done = Repair(path_);
        ASSERT_EQ(done.status.code, 0) << Describe(done.status);
        EXPECT_EQ(done.actions, c.actions);
        EXPECT_EQ(done.summary.actions, c.actions.size());
        ExpectMended(c);
        // A second run finds nothing more to do.
        EXPECT_TRUE(Repair(path_).actions.empty());
    }
}

TEST_F(RepairTest, ClearedEntriesReportTheirDataAsLost) {
    const RepairCase &c = Cases()[8];
    // The name guards the hard-coded index: if the table is reordered, the test stops here instead
    // of checking another case.
    ASSERT_STREQ(c.name, "used-entry-past-the-end");
    Damaged(c);
    const Outcome done = Repair(path_);
    ASSERT_EQ(done.status.code, 0);
    EXPECT_EQ(done.summary.blocks_cleared, 1u);
    // The whole block of 65536 bytes counts as lost, without its bitmap sector. The space that
    // compaction gives back is not counted as cut.
    EXPECT_EQ(done.summary.bytes_lost, kBlock);
    EXPECT_EQ(done.summary.bytes_cut, 0u);
}

// A BAT full of entries past the end is cleared in one pass, its report bounded.
TEST_F(RepairTest, AHostileBatIsClearedWithABoundedReport) {
    // 5000 blocks of 8 sectors, far more entries than the report is allowed to list one by one.
    constexpr uint32_t kEntries = 5000;
    const QlVhdCreateParams params = qltest::CreateParams(3, uint64_t{kEntries} * 8, 8);
    ASSERT_EQ(QlVhdCreate(path_.c_str(), &params).code, 0);
    const Bytes clean = qltest::ReadFile(path_);
    Bytes bytes = clean;
    // The entry points to sector 0x00FFFFF0, which is byte 8589926400, just under 8 GiB and far
    // behind the end of this small file.
    for (uint32_t i = 0; i < kEntries; ++i) qltest::PatchBe32(bytes, kTable + 4 * uint64_t{i}, 0x00FFFFF0);
    qltest::WriteFile(path_, bytes);
    const Outcome done = Repair(path_);
    ASSERT_EQ(done.status.code, 0) << Describe(done.status);
    EXPECT_EQ(done.summary.blocks_cleared, kEntries);
    // 5000 blocks of 4096 bytes are 20480000 bytes. The summary keeps the full count although the
    // list of actions stops at 1001.
    EXPECT_EQ(done.summary.bytes_lost, uint64_t{kEntries} * 4096);
    EXPECT_EQ(done.actions.size(), 1001u);
    // The new image has no allocated block, so clearing the entries restores its exact bytes and
    // leaves no leaked space behind.
    EXPECT_EQ(qltest::ReadFile(path_), clean);
}

TEST_F(RepairTest, QemuImgReadsTheRepairedDisk) {
    if (!qltest::HaveProgram("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    for (const RepairCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        Damaged(c);
        ASSERT_EQ(Repair(path_).status.code, 0);
        const std::string raw = dir_.file("qemu.raw");
        // force_size_calc=current_size makes qemu take the disk size from the footer's current
        // size. A size computed from the CHS geometry can differ, and the raw file would then not
        // match the expected disk in length.
        const qltest::CommandResult r = qltest::RunCommand(
            "qemu-img convert --image-opts " + qltest::Quote("driver=vpc,force_size_calc=current_size,file.filename=" + path_) +
            " -O raw " + qltest::Quote(raw));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        Bytes file;
        Bytes disk;
        Expected(c, &file, &disk);
        EXPECT_EQ(qltest::ReadFile(raw), disk);
    }
}

TEST_F(RepairTest, DifferencingChildKeepsItsLinkAndContent) {
    const std::string parent = dir_.file("parent.vhd");
    qltest::WriteFile(parent, CleanImage().file);
    const QlVhdCreateParams params = qltest::CreateParams(4, 0, kBlockSectors, parent.c_str());
    ASSERT_EQ(QlVhdCreate(path_.c_str(), &params).code, 0);
    // The child starts out empty, so its expected content is that of the parent until the patch is
    // laid over it.
    Bytes disk = CleanImage().disk;
    {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(4);
        ASSERT_EQ(QlVhdOpen(path_.c_str(), &options, &image).code, 0);
        const Bytes patch(3 * kSector, 0x5A);
        // Sectors 2 to 4 of block 3, which the parent never wrote. The child's bitmap must mark
        // just these three, while the rest of the block still comes from the parent.
        ASSERT_EQ(QlVhdWrite(image, patch.data(), 3 * kBlock + 1024, 3 * kSector).code, 0);
        std::copy(patch.begin(), patch.end(), disk.begin() + 3 * kBlock + 1024);
        QlVhdClose(image);
    }
    const Bytes clean = qltest::ReadFile(path_);
    // Three kinds of damage: a flipped bit in the trailing footer, two units of junk behind it,
    // and a flipped bit in the footer copy. None touches the child's blocks or locators, so repair
    // must give back the clean bytes each time, parent link included.
    for (const auto &damage : std::vector<std::function<void(Bytes &)>>{
             [](Bytes &b) { b[b.size() - 10] ^= 1; }, [](Bytes &b) { b.insert(b.end(), 2 * kUnit, uint8_t{7}); },
             [](Bytes &b) { b[5] ^= 1; }}) {
        Bytes bytes = clean;
        damage(bytes);
        qltest::WriteFile(path_, bytes);
        ASSERT_EQ(Repair(path_).status.code, 0);
        EXPECT_EQ(qltest::ReadFile(path_), clean);
        EXPECT_EQ(ReadDisk(path_), disk);
        EXPECT_EQ(CheckResult(path_), QLVHD_CHECK_CLEAN);
    }
}

// pyvhdi, given the parent, reads the repaired chain as the library does
// (2 MiB blocks and whole 8-sector groups, which this pyvhdi reads right).
TEST_F(RepairTest, PyvhdiReadsTheRepairedChain) {
    const std::string python = qltest::DebianPython();
    if (qltest::RunCommand(qltest::Quote(python) + " -c 'import pyvhdi'").exit_code != 0) GTEST_SKIP() << "no pyvhdi";
    const std::string parent = dir_.file("parent.vhd");
    // 8192 sectors in blocks of 4096 make a 4 MiB disk of two blocks.
    const QlVhdCreateParams base = qltest::CreateParams(3, 8192, 4096);
    ASSERT_EQ(QlVhdCreate(parent.c_str(), &base).code, 0);
    std::mt19937_64 rng(8);
    // An ASSERT inside this lambda leaves only the lambda, so its callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    const auto write = [&](const std::string &path, uint64_t offset, uint32_t length) {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        const Bytes data = qltest::RandomBytes(rng, length);
        ASSERT_EQ(QlVhdWrite(image, data.data(), offset, length).code, 0);
        QlVhdClose(image);
    };
    // 3 MiB fill the first block and half of the second.
    ASSERT_NO_FATAL_FAILURE(write(parent, 0, 3 << 20));
    const QlVhdCreateParams child = qltest::CreateParams(4, 0, 4096, parent.c_str());
    ASSERT_EQ(QlVhdCreate(path_.c_str(), &child).code, 0);
    // Sixteen sectors starting 8 sectors behind 1 MiB, inside the block the parent filled, so that
    // one block mixes child and parent data. The next write covers the last 1 MiB, where the
    // parent has nothing.
    ASSERT_NO_FATAL_FAILURE(write(path_, (1 << 20) + 8 * kSector, 16 * kSector));
    ASSERT_NO_FATAL_FAILURE(write(path_, 3 << 20, 1 << 20));
    // The reference content is read before the damage is done, so it cannot inherit a mistake of
    // the repair.
    const Bytes disk = ReadDisk(path_);
    Bytes bytes = qltest::ReadFile(path_);
    bytes.insert(bytes.end(), kUnit, uint8_t{0x44});
    qltest::WriteFile(path_, bytes);
    ASSERT_EQ(Repair(path_).status.code, 0);
    // The library's own view is settled first; a mismatch in the next line then concerns how
    // pyvhdi reads the chain.
    ASSERT_EQ(ReadDisk(path_), disk);
    EXPECT_EQ(qltest::PyvhdiDisk(dir_, {parent, path_}), disk);
}

TEST_F(RepairTest, RefusesWhatHasNoSoundFixAndChangesNothing) {
    const struct {
        const char *name;
        std::function<void(Bytes &)> damage;
        uint32_t refusal;
    } cases[] = {
        {"both-footers", [](Bytes &b) { b[0] ^= 1; b[b.size() - 512] ^= 1; }, QLVHD_REPAIR_NO_SOUND_FOOTER},
        {"header-cookie", [](Bytes &b) { b[512 + 2] = 'X'; }, QLVHD_REPAIR_HEADER_UNREADABLE},
        {"header-table-offset",
         [](Bytes &b) {
             qltest::PatchBe64(b, 512 + vhd_header::kTableOffset, uint64_t{1} << 40);
             qltest::ResealHeader(b);
         },
         QLVHD_REPAIR_HEADER_UNREADABLE},
        {"header-block-size-and-checksum", [](Bytes &b) { b[512 + vhd_header::kBlockSize + 1] ^= 1; },
         QLVHD_REPAIR_HEADER_UNREADABLE},
        // A Checksum that is wrong is no licence to seal fields that the file
        // does not bear out: here Block Size and Max Table Entries, each
        // plausible alone, lay blocks over each other.
        {"header-layout-and-checksum",
         [](Bytes &b) {
             qltest::PatchBe32(b, 512 + vhd_header::kBlockSize, 2 * kBlock);
             qltest::PatchBe32(b, 512 + vhd_header::kMaxTableEntries, 32);
         },
         QLVHD_REPAIR_HEADER_UNREADABLE},
        {"footer-copies-alike-with-a-size-the-table-does-not-cover",
         [](Bytes &b) {
             for (const uint64_t at : {uint64_t{0}, uint64_t{b.size() - kSector}}) {
                 qltest::PatchBe64(b, at + vhd_footer::kCurrentSize, 2 * kDiskSize);
             }
         },
         QLVHD_REPAIR_NO_SOUND_FOOTER},
        {"footer-copies-that-differ-both-unsealed",
         [](Bytes &b) {
             b[vhd_footer::kChecksum + 2] ^= 0x10;
             b[b.size() - kSector + vhd_footer::kChecksum + 1] ^= 0x10;
         },
         QLVHD_REPAIR_NO_SOUND_FOOTER},
        {"empty", [](Bytes &b) { b.clear(); }, QLVHD_REPAIR_NO_SOUND_FOOTER},
        {"not-a-vhd", [](Bytes &b) { std::fill(b.begin(), b.end(), uint8_t{0x42}); }, QLVHD_REPAIR_NO_SOUND_FOOTER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = CleanImage().file;
        c.damage(bytes);
        qltest::WriteFile(path_, bytes);
        const Outcome outcome = Repair(path_);
        EXPECT_EQ(outcome.status.code, -87);
        EXPECT_EQ(outcome.summary.refusal, c.refusal);
        EXPECT_TRUE(outcome.actions.empty());
        EXPECT_EQ(qltest::ReadFile(path_), bytes);
    }
}

// Check names a Checksum that is the only fault as such: the open's refusal
// follows from it and says so; nothing else is found.
TEST_F(RepairTest, CheckNamesAChecksumThatIsTheOnlyFault) {
    const struct {
        const char *name;
        uint32_t code;
    } cases[] = {{"header-checksum-only", QLVHD_FOUND_HEADER}, {"footer-checksum-in-both-copies", QLVHD_FOUND_FOOTER_CHECKSUM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = std::find_if(Cases().begin(), Cases().end(), [&](const RepairCase &r) { return std::string(r.name) == c.name; });
        ASSERT_NE(found, Cases().end());
        Damaged(*found);
        const qltest::CheckFindings findings = qltest::CheckOf(path_);
        EXPECT_EQ(findings.codes, (std::vector<uint32_t>{c.code, QLVHD_FOUND_DOES_NOT_OPEN})) << findings.texts;
        EXPECT_NE(findings.texts.find("repair gives"), std::string::npos) << findings.texts;
        EXPECT_NE(findings.texts.find("does not open until its Checksum is given back"), std::string::npos) << findings.texts;
    }
    // A wrong Checksum over fields that the file does not bear out is only a damaged header.
    Bytes bytes = CleanImage().file;
    qltest::PatchBe32(bytes, 512 + vhd_header::kBlockSize, 2 * kBlock);
    qltest::PatchBe32(bytes, 512 + vhd_header::kMaxTableEntries, 32);
    qltest::WriteFile(path_, bytes);
    const qltest::CheckFindings findings = qltest::CheckOf(path_);
    EXPECT_EQ(findings.codes, (std::vector<uint32_t>{QLVHD_FOUND_HEADER, QLVHD_FOUND_DOES_NOT_OPEN})) << findings.texts;
    EXPECT_EQ(findings.texts.find("repair gives"), std::string::npos) << findings.texts;
}

// qemu sealed this image's footer wrongly, alike in both copies: qemu-img
// refuses it, libvhdi reads it. Check names the Checksum as the only fault,
// repair gives it back (nothing else changes), and then the library, qemu-img
// and pyvhdi read the disk that libvhdi read before.
TEST(RepairFixture, QemuImageWhoseFooterCopiesAgreeButForTheirChecksum) {
    qltest::TempDir dir;
    const std::string path = qltest::UnpackFixture(dir, "qemu-dynamic-100k.vhd.gz");
    const Bytes before = qltest::ReadFile(path);
    const qltest::CheckFindings findings = qltest::CheckOf(path);
    EXPECT_EQ(findings.codes, (std::vector<uint32_t>{QLVHD_FOUND_FOOTER_CHECKSUM, QLVHD_FOUND_DOES_NOT_OPEN})) << findings.texts;
    const bool have_pyvhdi = qltest::RunCommand(qltest::Quote(qltest::DebianPython()) + " -c 'import pyvhdi'").exit_code == 0;
    const Bytes libvhdi_before = have_pyvhdi ? qltest::PyvhdiDisk(dir, {path}) : Bytes{};
    const Outcome done = Repair(path);
    ASSERT_EQ(done.status.code, 0) << Describe(done.status);
    EXPECT_EQ(done.actions, std::vector<uint32_t>{QLVHD_REPAIRED_FOOTER_CHECKSUM});
    const Bytes after = qltest::ReadFile(path);
    ASSERT_EQ(after.size(), before.size());
    for (size_t at = 0; at < after.size(); ++at) {
        const bool checksum = at - vhd_footer::kChecksum < 4 || at - (after.size() - kSector + vhd_footer::kChecksum) < 4;
        if (!checksum) {
            ASSERT_EQ(after[at], before[at]) << "byte " << at << " changed";
        }
    }
    EXPECT_EQ(CheckResult(path), QLVHD_CHECK_CLEAN);
    const Bytes disk = ReadDisk(path);
    ASSERT_EQ(disk.size(), 104448u);
    if (have_pyvhdi) {
        EXPECT_EQ(libvhdi_before, disk) << "libvhdi read another disk before the repair";
        EXPECT_EQ(qltest::PyvhdiDisk(dir, {path}), disk);
    }
    if (qltest::HaveProgram("qemu-img")) {
        EXPECT_EQ(qltest::QemuDisk(dir, path, true), disk);
    }
}

TEST_F(RepairTest, RefusesAnImageThatIsInUse) {
    Damaged(Cases()[0]);
    // The open below needs a sound image, so the damage from the line above is mended first.
    ASSERT_EQ(Repair(path_).status.code, 0);  // it opens again
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, true);
    ASSERT_EQ(QlVhdOpen(path_.c_str(), &options, &image).code, 0);
    const Bytes before = qltest::ReadFile(path_);
    // The open image makes repair fail with -32 before it changes anything, as the comparison
    // after the close confirms.
    EXPECT_EQ(Repair(path_).status.code, -32);
    QlVhdClose(image);
    EXPECT_EQ(qltest::ReadFile(path_), before);
}

TEST_F(RepairTest, PowerLossAtEveryCutPointIsFinishedByASecondRun) {
    using qltest::PowerLoss;
    using qltest::Survival;
    for (const RepairCase &c : Cases()) {
        for (const Survival survival : {Survival::kNone, Survival::kAll, Survival::kRandomSectors}) {
            SCOPED_TRACE(std::string(c.name) + " " + qltest::SurvivalName(survival));
            // The first pass runs without a power loss and only counts the cut points; the loop
            // below then fails the power at each of them, from 0 to points - 1.
            uint64_t points = 0;
            {
                Damaged(c);
                PowerLoss uncut(PowerLoss::kNever, survival, 1);
                ASSERT_EQ(Repair(path_).status.code, 0);
                points = uncut.points();
                uncut.Settle();
            }
            for (uint64_t cut = 0; cut < points; ++cut) {
                // The damage is laid down afresh for each cut, because the previous round left a
                // mended file.
                Damaged(c);
                {
                    // The seed depends only on the cut number, so a failure at one cut can be
                    // reproduced while the cuts still differ from one another.
                    PowerLoss power(cut, survival, cut * 7 + 1);
                    EXPECT_NE(Repair(path_).status.code, 0) << "the power failed at cut " << cut;
                    // Settle runs before the second repair, which must work on the state the power
                    // loss left behind.
                    power.Settle();
                }
                const Outcome again = Repair(path_);
                ASSERT_EQ(again.status.code, 0) << "cut " << cut << ": " << Describe(again.status);
                ASSERT_NO_FATAL_FAILURE(ExpectMended(c));
                // ExpectMended reports with EXPECT, which is not fatal, so ASSERT_NO_FATAL_FAILURE
                // alone would carry on. HasFailure ends the test at the first bad cut instead of
                // repeating the report for the others.
                if (HasFailure()) return;
            }
            // Each action writes and syncs at least once.
            EXPECT_GE(points, 2 * c.actions.size());
        }
    }
}

TEST_F(RepairTest, EverySystemCallFailedInTurn) {
    for (const size_t index : {0u, 2u, 6u, 8u, 9u, 10u}) {
        const RepairCase &c = Cases()[index];
        Damaged(c);
        uint64_t counts[std::size(qltest::kAllCalls)] = {};
        {
            qltest::FaultInjector counter;
            ASSERT_EQ(Repair(path_).status.code, 0);
            for (size_t k = 0; k < std::size(qltest::kAllCalls); ++k) counts[k] = counter.calls(qltest::kAllCalls[k]);
        }
        ASSERT_GT(counts[static_cast<size_t>(qltest::Call::kPwrite)], 0u) << c.name;
        ASSERT_GT(counts[static_cast<size_t>(qltest::Call::kFsync)], 0u) << c.name;
        for (size_t k = 0; k < std::size(qltest::kAllCalls); ++k) {
            const qltest::Call call = qltest::kAllCalls[k];
            for (uint64_t n = 1; n <= counts[k]; ++n) {
                SCOPED_TRACE(std::string(c.name) + " " + qltest::CallName(call) + " #" + std::to_string(n));
                Damaged(c);
                const size_t descriptors = qltest::OpenDescriptorCount();
                Outcome failed;
                {
                    qltest::FaultInjector faults;
                    faults.FailCall(call, n, call == qltest::Call::kFlock ? EWOULDBLOCK : EIO);
                    failed = Repair(path_);
                }
                EXPECT_EQ(qltest::OpenDescriptorCount(), descriptors) << "descriptors leaked";
                if (failed.status.code != 0) {
                    EXPECT_NE(failed.status.line, 0);
                    EXPECT_EQ(failed.summary.refusal, QLVHD_REPAIR_DONE) << "a failed call is no reason to refuse";
                }
                ASSERT_EQ(Repair(path_).status.code, 0);
                ExpectMended(c);
                if (HasFailure()) return;
            }
        }
    }
}

// Every crafted image of the hostile table is refused unchanged, or mended so
// that a second run has nothing left to do and check and open still work.
TEST(RepairHostile, RefusedUnchangedOrMendedCleanly) {
    unsigned refused = 0;
    unsigned mended = 0;
    for (const qltest::HostileCase &c : qltest::HostileCases()) {
        SCOPED_TRACE(c.name);
        qltest::TempDir dir;
        const std::string path = qltest::MakeHostileImage(dir, c);
        // The helper can fail fatally, but that returns only from the helper, so the test has to
        // ask for it before using the path.
        if (HasFatalFailure()) return;
        const Bytes before = qltest::ReadFile(path);
        const Outcome outcome = Repair(path);
        if (outcome.status.code != 0) {
            // The only status accepted for a refusal is -87, together with a stated reason and
            // unchanged bytes. An I/O error or a crash would not count as a refusal.
            EXPECT_EQ(outcome.status.code, -87) << Describe(outcome.status);
            EXPECT_NE(outcome.summary.refusal, QLVHD_REPAIR_DONE);
            EXPECT_EQ(qltest::ReadFile(path), before);
            ++refused;
            continue;
        }
        ++mended;
        const Outcome again = Repair(path);
        EXPECT_EQ(again.status.code, 0) << Describe(again.status);
        EXPECT_TRUE(again.actions.empty()) << "a second repair still changed " << again.actions.size() << " things";
        QlVhdCheckSummary summary{};
        EXPECT_EQ(QlVhdCheck(path.c_str(), nullptr, nullptr, &summary).code, 0);
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2, true);
        // The status of this open is not asserted. If the image opens, its whole disk is read to
        // run the read path over the mended metadata, and the content is dropped.
        const QlStatus opened = QlVhdOpen(path.c_str(), &options, &image);
        if (opened.code == 0) (void)qltest::ReadWholeDisk(image);
        QlVhdClose(image);
    }
    std::printf("[ repair ] hostile images: %u refused unchanged, %u mended\n", refused, mended);
    // Both outcomes must occur at least once, or one of the two branches above would go untested
    // without notice.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(mended, 0u);
}

}  // namespace

// The bytes between a fixed disk and its footer are reported as a leak, but
// they are no space that compaction gives back: repair leaves them and claims
// nothing, so that a second run has nothing to do either (found by fuzzing).
TEST(RepairFixed, PaddingBeforeTheFooterIsLeftAndNotClaimed) {
    qltest::TempDir dir;
    const std::string path = dir.file("fixed.vhd");
    const QlVhdCreateParams params = qltest::CreateParams(kVhdDiskFixed, 16);
    ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    Bytes bytes = qltest::ReadFile(path);
    // The fixed file is 16 * 512 + 512 = 8704 bytes long; eight zeros in front of the footer make
    // it 8712.
    bytes.insert(bytes.end() - kSector, 8, uint8_t{0});
    qltest::WriteFile(path, bytes);
    ASSERT_EQ(CheckResult(path), QLVHD_CHECK_LEAKED);
    for (int run = 0; run < 2; ++run) {
        const Outcome outcome = Repair(path);
        ASSERT_EQ(outcome.status.code, 0) << Describe(outcome.status);
        EXPECT_TRUE(outcome.actions.empty()) << "run " << run;
    }
    EXPECT_EQ(qltest::ReadFile(path), bytes);
    // The leak is still reported after both runs, although repair succeeded: success does not
    // promise a clean check here.
    EXPECT_EQ(CheckResult(path), QLVHD_CHECK_LEAKED);
}

namespace {

// A differencing child of 1024-sector blocks over a new dynamic base beside it.
void MakeChildOfBase(const qltest::TempDir &dir, const std::string &child) {
    // Two blocks of 512 KiB. The ASSERTs return only from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    const std::string base = dir.file("base.vhd");
    const QlVhdCreateParams base_params = qltest::CreateParams(kVhdDiskDynamic, 2048, 1024);
    ASSERT_EQ(QlVhdCreate(base.c_str(), &base_params).code, 0);
    QlVhdCreateParams child_params = qltest::CreateParams(kVhdDiskDifferencing, 0, 1024);
    // Only a pointer is stored, so base has to stay alive until QlVhdCreate has returned.
    child_params.parent_path = base.c_str();
    ASSERT_EQ(QlVhdCreate(child.c_str(), &child_params).code, 0);
}

}  // namespace

// A locator entry whose data offset lies near 2^64 is corruption that repair
// cannot mend: check names it without wrapping its end round to a leak, and
// repair neither compacts such an image nor finds more to do on a second run.
TEST(RepairHostileLocator, AnOffsetNear2To64IsReportedNotCompacted) {
    qltest::TempDir dir;
    const std::string child = dir.file("child.vhd");
    ASSERT_NO_FATAL_FAILURE(MakeChildOfBase(dir, child));
    Bytes bytes = qltest::ReadFile(child);
    constexpr uint64_t kHeader = 512;
    // The first locator's offset becomes 2^64 - 1. Adding a length of 512 to it in 64 bits would
    // wrap to 511, an end that looks harmlessly small.
    qltest::PatchBe64(bytes, kHeader + vhd_header::kParentLocators + vhd_locator::kDataOffset, ~uint64_t{0});
    qltest::ResealHeader(bytes);
    qltest::WriteFile(child, bytes);

    QlVhdCheckSummary summary{};
    ASSERT_EQ(QlVhdCheck(child.c_str(), nullptr, nullptr, &summary).code, 0);
    EXPECT_GT(summary.corruptions, 0u);
    EXPECT_EQ(summary.leaks, 0u);
    const Outcome first = Repair(child);
    const Bytes after_first = qltest::ReadFile(child);
    const Outcome second = Repair(child);
    // The test does not fix whether repair succeeds on this image, only that both runs agree and
    // that the second changes nothing.
    EXPECT_EQ(first.status.code, second.status.code);
    EXPECT_TRUE(second.actions.empty());
    EXPECT_EQ(qltest::ReadFile(child), after_first);
}

// A locator reservation that ends behind the file, but no further than the
// file grown to hold its last block with the footer behind it: once grown,
// the reservation lies inside, and the repair must count it in the same run,
// or a second run grows the file once more (found by fuzzing).
TEST(RepairHostileLocator, AReservationThatGrowingBringsInsideIsCountedAtOnce) {
    qltest::TempDir dir;
    const std::string child = dir.file("child.vhd");
    ASSERT_NO_FATAL_FAILURE(MakeChildOfBase(dir, child));
    {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2);
        ASSERT_EQ(QlVhdOpen(child.c_str(), &options, &image).code, 0);
        const Bytes sector(kSector, uint8_t{0x5A});
        // One sector is enough to allocate block 0, which then is the last block in the file.
        EXPECT_EQ(QlVhdWrite(image, sector.data(), 0, kSector).code, 0);
        QlVhdClose(image);
    }
    Bytes bytes = qltest::ReadFile(child);
    constexpr uint64_t kHeader = 512;
    // The table's place is read from the header rather than assumed, since this image is a child
    // and carries locators as well.
    const uint64_t table = qltest::PeekBe64(bytes, kHeader + vhd_header::kTableOffset);
    const uint64_t block = uint64_t{qltest::PeekBe32(bytes, table)} * kSector;
    const uint64_t block_end = block + kSector + 1024 * kSector;  // its bitmap sector and data
    bytes.resize(block + kSector + 1000);  // the last block cut short, the trailing footer gone
    // The second locator's reservation: the sector behind the grown file's footer place.
    const uint64_t entry = kHeader + vhd_header::kParentLocators + vhd_locator::kSize;
    // The reservation covers block_end to block_end + 512, directly behind the block's data, and
    // the file now ends far before it.
    qltest::PatchBe64(bytes, entry + vhd_locator::kDataOffset, block_end);
    qltest::PatchBe32(bytes, entry + vhd_locator::kDataSpace, kSector);
    qltest::ResealHeader(bytes);
    qltest::WriteFile(child, bytes);

    const Outcome first = Repair(child);
    ASSERT_EQ(first.status.code, 0) << Describe(first.status);
    EXPECT_EQ(first.actions, std::vector<uint32_t>{QLVHD_REPAIRED_FILE_EXTENDED});
    // One sector for the reservation and one for the footer behind it. Counting the block alone
    // would put the footer at block_end, on top of the reservation, and end the file one sector
    // earlier.
    EXPECT_EQ(qltest::ReadFile(child).size(), block_end + 2 * kSector);
    const Bytes after_first = qltest::ReadFile(child);
    const Outcome second = Repair(child);
    EXPECT_EQ(second.status.code, 0) << Describe(second.status);
    EXPECT_TRUE(second.actions.empty()) << "a second repair still changed " << second.actions.size() << " things";
    EXPECT_TRUE(qltest::ReadFile(child) == after_first) << "the second repair changed the file";
}

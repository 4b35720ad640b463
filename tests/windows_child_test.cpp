// The differencing image that Windows made (Parent Time Stamp 0) over a
// parent that the test makes with the Unique Id the child names: it opens,
// reads as the parent overlaid by its own sectors (as pyvhdi reads it), takes
// writes and reopens; its parent is found under another letter case and
// through the absolute path's file name alone; a parent of another identity
// is refused, and the tool says which file it looked at and why.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/ql_status.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/cli.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using namespace qltest::cli;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kDiskSize = 4 << 20;
// 4096 sectors are 2 MiB, so the disk has two blocks.
constexpr uint32_t kBlockSectors = 4096;
constexpr uint64_t kHeader = vhd_header::kFileOffset;

// The child as Windows made it, and a parent of the Unique Id it names.
struct WindowsChain {
    // Declared first, so the folder exists before the constructor fills it and is removed last.
    // Child and parent lie side by side in it.
    qltest::TempDir dir;
    std::string child;
    Bytes parent_content;

    // The fixed seed gives the same parent in each run, and random content makes a sector taken
    // from the wrong image or place show up in a comparison.
    explicit WindowsChain(const std::string &parent_name = "fat-parent.vhd", bool same_identity = true) {
        child = qltest::UnpackFixture(dir, "windows-differencing-4m-noparent.vhd.gz");
        const Bytes child_bytes = qltest::ReadFile(child);
        std::mt19937_64 rng(12);
        parent_content = qltest::RandomBytes(rng, kDiskSize);
        qltest::VhdSpec parent;
        parent.disk_type = kVhdDiskDynamic;
        parent.disk_size = kDiskSize;
        parent.block_sectors = kBlockSectors;
        // A differencing image knows its parent by this id, so the copy is what makes the new
        // image count as the child's parent.
        std::memcpy(parent.unique_id.data(), child_bytes.data() + kHeader + vhd_header::kParentUniqueId, 16);
        // Changes a single bit of the last byte, so that only a comparison of the whole id tells
        // the two apart.
        if (!same_identity) parent.unique_id[15] ^= 1;
        (void)qltest::WriteImage(dir.file(parent_name), parent, parent_content);
    }
};

// What the child's disk holds: its own sectors where its bitmaps say so, else the parent's.
Bytes Overlay(const Bytes &child, const Bytes &parent_content) {
    // Worked out from the raw bytes of the file, without opening it through the library, so that
    // it can serve as the expected result for the library's reads.
    Bytes disk = parent_content;
    const uint64_t table = qltest::PeekBe64(child, kHeader + vhd_header::kTableOffset);
    const uint32_t entries = qltest::PeekBe32(child, kHeader + vhd_header::kMaxTableEntries);
    const uint32_t bitmap_size = VhdBitmapSize(kBlockSectors);
    for (uint32_t block = 0; block < entries; ++block) {
        const uint32_t entry = qltest::PeekBe32(child, table + 4 * uint64_t{block});
        if (entry == kVhdBatUnused) continue;
        // A table entry is a sector number in the file. The bitmap comes first in the unit and the
        // block's data follows it.
        const uint8_t *unit = child.data() + uint64_t{entry} * 512;
        for (uint32_t k = 0; k < kBlockSectors; ++k) {
            if (!VhdBitmapTest(unit, k)) continue;
            // Sector 5 of block 1 goes to disk byte (4096 + 5) * 512 = 2099712 and comes from 5 *
            // 512 = 2560 bytes past the bitmap.
            std::memcpy(disk.data() + (uint64_t{block} * kBlockSectors + k) * 512, unit + bitmap_size + k * 512, 512);
        }
    }
    return disk;
}

// This pyvhdi misreads the clear sectors of partly set bitmap bytes (as
// Windows writes them): it is compared on the sectors of whole bitmap bytes.
void ExpectPyvhdiReads(const WindowsChain &chain, const Bytes &expected) {
    const Bytes child = qltest::ReadFile(chain.child);
    const Bytes read = qltest::PyvhdiDisk(chain.dir, {chain.dir.file("fat-parent.vhd"), chain.child});
    // Ends this function when pyvhdi gave nothing or too little, which keeps the comparisons below
    // inside both buffers.
    ASSERT_EQ(read.size(), expected.size());
    const uint64_t table = qltest::PeekBe64(child, kHeader + vhd_header::kTableOffset);
    uint64_t compared = 0;
    uint64_t differing = 0;
    for (uint64_t group = 0; group < kDiskSize / 4096; ++group) {
        // A group is 8 sectors, 4096 bytes, and has one bitmap byte. Group 600 starts at sector
        // 4800: block 1, sector 704 in it, bitmap byte 88.
        const uint64_t block = group * 8 / kBlockSectors;
        const uint32_t entry = qltest::PeekBe32(child, table + 4 * block);
        // A block without a unit counts as all clear, so its groups are compared too and must show
        // the parent's bytes.
        const uint8_t bits = entry == kVhdBatUnused ? 0 : child[uint64_t{entry} * 512 + (group * 8 % kBlockSectors) / 8];
        if (bits != 0 && bits != 0xFF) continue;
        ++compared;
        differing += std::memcmp(read.data() + group * 4096, expected.data() + group * 4096, 4096) != 0 ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u) << "of " << compared << " groups of 8 sectors, pyvhdi reads other bytes";
    // Keeps the check from passing with hardly anything compared: of 1024 groups, at most 15 may
    // be skipped.
    EXPECT_GT(compared, kDiskSize / 4096 - 16) << "groups left to compare";
}

// Returns an image that the caller must close, or null with the reason in status. The last error
// is cleared first, so that a value left by an earlier call is not still there during the open.
QlVhdImage *Open(const std::string &path, bool read_only, QlStatus *status) {
    const QlVhdOpenOptions options = qltest::Options(4, read_only);
    QlVhdImage *image = nullptr;
    QlOsSetLastError(0);
    *status = QlVhdOpen(path.c_str(), &options, &image);
    if (QlFailed(*status)) {
        QlVhdClose(image);
        return nullptr;
    }
    return image;
}

// Opens the image anew and read-only, so it sees what the files hold and not the state of an
// earlier handle. A failed open gives an empty disk, which equals no expected content here.
Bytes DiskOf(const std::string &path) {
    QlStatus status{};
    QlVhdImage *image = Open(path, true, &status);
    EXPECT_EQ(status.code, 0) << "line " << status.line;
    if (image == nullptr) return {};
    Bytes disk = qltest::ReadWholeDisk(image);
    QlVhdClose(image);
    return disk;
}

// The model starts as the expected disk and takes the same writes as the image. It is compared
// three times: through the handle that wrote, after a new open, and through pyvhdi.
TEST(WindowsChild, OpensReadsTakesWritesAndReopens) {
    WindowsChain chain;
    const Bytes expected = Overlay(qltest::ReadFile(chain.child), chain.parent_content);
    // Without sectors of its own the child would read just like its parent, and the comparisons
    // below could not show that the overlay works.
    ASSERT_NE(expected, chain.parent_content) << "the child holds sectors of its own";
    EXPECT_TRUE(DiskOf(chain.child) == expected) << "the library reads other bytes";
    ExpectPyvhdiReads(chain, expected);

    // Writes in whole 8-sector groups, into its block and into the one it lacks.
    QlStatus status{};
    QlVhdImage *image = Open(chain.child, false, &status);
    ASSERT_NE(image, nullptr) << "code " << status.code << " line " << status.line;
    Bytes model = expected;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 40; ++i) {
        const uint64_t groups = 1 + rng() % 16;
        // Between 1 and 16 groups, placed to end inside the disk: with 16 groups the highest start
        // is group 1007. Whole groups set whole bitmap bytes, which ExpectPyvhdiReads needs in
        // order to compare them.
        const uint64_t offset = (rng() % (kDiskSize / 4096 - groups)) * 4096;
        const Bytes data = qltest::RandomBytes(rng, groups * 4096);
        ASSERT_EQ(QlVhdWrite(image, data.data(), offset, static_cast<uint32_t>(data.size())).code, 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(offset));
        // A flush partway makes the remaining writes work on an image that has already been
        // flushed once.
        if (i == 20) {
            ASSERT_EQ(QlVhdFlush(image).code, 0);
        }
    }
    ASSERT_EQ(QlVhdFlush(image).code, 0);
    EXPECT_TRUE(qltest::ReadWholeDisk(image) == model);
    QlVhdClose(image);

    EXPECT_TRUE(DiskOf(chain.child) == model) << "after reopening";
    const Bytes after = qltest::ReadFile(chain.child);
    EXPECT_EQ(qltest::PeekBe32(after, kHeader + vhd_header::kParentTimeStamp), 0u) << "the child's record of its parent";
    // A differencing image keeps its footer at the end of the file and a copy in the first 512
    // bytes; the two must still agree after the file has grown.
    EXPECT_EQ(std::memcmp(after.data(), after.data() + after.size() - 512, 512), 0) << "footer copies";
    ExpectPyvhdiReads(chain, model);
    ASSERT_TRUE(qltest::HaveProgram("vhdiinfo"));
    const qltest::CommandResult r = qltest::RunCommand("vhdiinfo " + qltest::Quote(chain.child));
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Points the relative locator elsewhere and clears the Parent Unicode Name,
// so that only the absolute locator's file name leads to the parent.
void LeaveOnlyTheAbsoluteName(const std::string &child) {
    Bytes bytes = qltest::ReadFile(child);
    // The second locator entry, one entry size past the first. The assertion below makes sure that
    // it is the relative one before its data is overwritten.
    const uint8_t *w2ru = bytes.data() + kHeader + vhd_header::kParentLocators + vhd_locator::kSize;
    ASSERT_EQ(std::memcmp(w2ru, "W2ru", 4), 0);
    const uint64_t data = load_be64(w2ru + vhd_locator::kDataOffset);
    const std::string elsewhere = ".\\elsewhere.vhd";
    // The name has 15 characters, so 32 bytes are cleared: 30 for the text in UTF-16 and 2 for a
    // terminator. The length stored below is 30, without the terminator.
    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(data), 2 * elsewhere.size() + 2, 0);
    // W2ru data is little-endian UTF-16. Widening each char is enough because the name is plain
    // ASCII.
    for (size_t i = 0; i < elsewhere.size(); ++i) store_le16(bytes.data() + data + 2 * i, static_cast<uint16_t>(elsewhere[i]));
    qltest::PatchBe32(bytes, kHeader + vhd_header::kParentLocators + vhd_locator::kSize + vhd_locator::kDataLength,
                      static_cast<uint32_t>(2 * elsewhere.size()));
    std::fill_n(bytes.begin() + kHeader + vhd_header::kParentUnicodeName, vhd_header::kParentUnicodeNameSize, 0);
    // Must follow the last change to the header, since its checksum covers the locator entry and
    // the Unicode name.
    qltest::ResealHeader(bytes);
    qltest::WriteFile(child, bytes);
}

// The child records no Parent Time Stamp: commit takes its parent as open
// does, in one run and when a cancelled run is finished by repair. The
// parent alone then reads what the chain read (the library and pyvhdi), and
// the child still reads the same.
TEST(WindowsChild, CommitsIntoItsParentAlsoWhenRepairFinishesIt) {
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "cancelled, then repaired" : "in one run");
        WindowsChain chain;
        const std::string parent = chain.dir.file("fat-parent.vhd");
        const Bytes expected = Overlay(qltest::ReadFile(chain.child), chain.parent_content);
        if (interrupted) {
            int calls = 0;
            const auto stop = [](void *context, uint64_t, uint64_t) { return ++*static_cast<int *>(context) == 2 ? 1 : 0; };
            ASSERT_EQ(QlVhdCommit(chain.child.c_str(), 0, stop, &calls).code, -1223);
            EXPECT_TRUE(DiskOf(chain.child) == expected) << "the chain after the cancel";
            QlVhdRepairSummary summary{};
            const QlStatus repaired = QlVhdRepair(chain.child.c_str(), 0, nullptr, nullptr, &summary);
            ASSERT_EQ(repaired.code, 0) << "line " << repaired.line;
            EXPECT_EQ(summary.actions, 1u) << "the commit finished, nothing else";
        } else {
            const QlStatus committed = QlVhdCommit(chain.child.c_str(), 0, nullptr, nullptr);
            ASSERT_EQ(committed.code, 0) << "code " << committed.code << " line " << committed.line;
        }
        EXPECT_TRUE(DiskOf(parent) == expected) << "the parent alone";
        EXPECT_TRUE(DiskOf(chain.child) == expected) << "the chain after the commit";
        EXPECT_TRUE(qltest::PyvhdiDisk(chain.dir, {parent}) == expected) << "pyvhdi, the parent alone";
        const qltest::CommandResult checked = Tool("check " + qltest::Quote(chain.child));
        EXPECT_EQ(checked.exit_code, 0) << checked.output;
    }
}

TEST(WindowsChild, ParentFoundUnderAnotherCaseAndByTheAbsolutePathsFileName) {
    struct Case {
        const char *parent_name;
        bool only_absolute_name;
    };
    // The first case changes only the letter case, the second leaves only the absolute path, and
    // the third needs both searches at once.
    for (const Case c : {Case{"FAT-PARENT.VHD", false}, Case{"fat-parent.vhd", true}, Case{"Fat-Parent.Vhd", true}}) {
        SCOPED_TRACE(std::string(c.parent_name) + (c.only_absolute_name ? ", only the absolute path's name" : ""));
        // Each case gets its own folder, so a parent written under another spelling cannot be
        // found by mistake, and its own unedited child.
        WindowsChain chain(c.parent_name);
        if (c.only_absolute_name) {
            // A failed assertion in the helper returns only from the helper; this stops the test
            // as well, before it goes on with an unedited child.
            ASSERT_NO_FATAL_FAILURE(LeaveOnlyTheAbsoluteName(chain.child));
        }
        const Bytes expected = Overlay(qltest::ReadFile(chain.child), chain.parent_content);
        EXPECT_TRUE(DiskOf(chain.child) == expected);
        const qltest::CommandResult r = Tool("read " + qltest::Quote(chain.child) + " 0 4096 >/dev/null");
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
}

TEST(WindowsChild, ParentOfAnotherUniqueIdIsRefusedAndTheToolSaysSo) {
    WindowsChain chain("fat-parent.vhd", false);
    const Bytes before = qltest::ReadFile(chain.child);
    QlStatus status{};
    EXPECT_EQ(Open(chain.child, false, &status), nullptr);
    // No system error goes with the code: the parent file was there and readable, and the library
    // itself turned it down.
    EXPECT_EQ(status.code, -87);
    EXPECT_EQ(status.has_os_error, 0u);
    const qltest::CommandResult r = Tool("read " + qltest::Quote(chain.child) + " 0 512");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    const std::string parent = chain.dir.file("fat-parent.vhd");
    EXPECT_NE(r.output.find("its parent 'fat-parent.vhd' was not found"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("'" + parent + "' is a VHD with another Unique Id"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("qlvhd set-parent"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(code -87, qlvhd.cpp line "), std::string::npos) << r.output;
    // The first line break must be the last character, so the whole message is a single line.
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
    // The open above asked for write access, so this shows that a refused parent leaves the child
    // unchanged byte for byte.
    EXPECT_EQ(qltest::ReadFile(chain.child), before);
}

TEST(WindowsChild, MissingParentIsNamedWithWhereTheToolLooked) {
    // Unpacks the child alone, as WindowsChain would also make a parent.
    qltest::TempDir dir;
    const std::string child = qltest::UnpackFixture(dir, "windows-differencing-4m-noparent.vhd.gz");
    const qltest::CommandResult r = Tool("read " + qltest::Quote(child) + " 0 512");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("its parent 'fat-parent.vhd' was not found; looked in '" + dir.file("fat-parent.vhd") + "'"),
              std::string::npos)
        << r.output;
    // A parent that is not there gives -2, where one with the wrong id gives -87.
    EXPECT_NE(r.output.find("(code -2, qlvhd.cpp line "), std::string::npos) << r.output;
}

}  // namespace

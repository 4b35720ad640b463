// set-parent through the library: a child whose parent moved finds it again
// and reads the same chain (library, pyvhdi; vhdiinfo sees the new name and
// identity); identities that differ are refused unchanged unless forced; the
// locator data goes where the child's entries say (a Windows-made child);
// power loss at every cut point and every system call failed in turn leave
// each sector as it was or as it becomes, and repair plus a second run
// finish; hostile children are refused unchanged or linked cleanly.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/fake_syscalls.h"
#include "support/hostile_images.h"
#include "support/image_builder.h"
#include "support/powerloss.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSector = 512;
constexpr uint32_t kBlockSectors = 4096;  // 2 MiB blocks, which pyvhdi reads right
// Four blocks of 2 MiB, or 16384 sectors.
constexpr uint64_t kDiskSize = 8 << 20;

std::string Describe(const QlStatus &s) {
    return "code " + std::to_string(s.code) + " at " + s.file + ":" + std::to_string(s.line);
}

// A failed ASSERT in here only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop as well. The image is closed before returning, because the tests go on to read, move or
// copy the file itself.
void WriteAt(const std::string &path, uint64_t offset, const Bytes &data) {
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    ASSERT_EQ(QlVhdWrite(image, data.data(), offset, static_cast<uint32_t>(data.size())).code, 0);
    QlVhdClose(image);
}

// The chain's disk, or nothing when the image does not open.
Bytes ChainDisk(const std::string &path) {
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, true);
    const QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    // An empty result stands for an image that did not open; SetUp relies on this to show that
    // moving the base breaks the chain.
    Bytes disk = status.code == 0 ? qltest::ReadWholeDisk(image) : Bytes{};
    QlVhdClose(image);
    return disk;
}

// Walks all the locator entries of the header and returns the path of the one with the given
// four-byte platform code, or an empty string if there is none. With several matches the last one
// wins.
std::string LocatorPath(const std::string &path, const char *code) {
    QlVhdInspection *inspection = nullptr;
    EXPECT_EQ(QlVhdInspect(path.c_str(), &inspection).code, 0);
    std::string found;
    // The null test is needed because a failed EXPECT above does not stop the function.
    for (uint32_t n = 0; inspection != nullptr && n < QlVhdInspectInfo(inspection)->locator_count; ++n) {
        QlVhdLocatorInfo locator{};
        EXPECT_EQ(QlVhdInspectLocator(inspection, n, &locator).code, 0);
        // Exactly four bytes are compared, so the code needs no terminator. The path is copied
        // into a string before the inspection that supplied it is closed.
        if (std::memcmp(locator.platform_code, code, 4) == 0) found = locator.path;
    }
    QlVhdInspectClose(inspection);
    return found;
}

// A chain base <- child with data in both; *disk: what the child reads.
void MakeChain(const std::string &base, const std::string &child, Bytes *disk) {
    const QlVhdCreateParams base_params = qltest::CreateParams(3, kDiskSize / kSector, kBlockSectors);
    ASSERT_EQ(QlVhdCreate(base.c_str(), &base_params).code, 0);
    std::mt19937_64 rng(5);
    ASSERT_NO_FATAL_FAILURE(WriteAt(base, 0, qltest::RandomBytes(rng, 3 << 20)));
    const QlVhdCreateParams child_params = qltest::CreateParams(4, 0, kBlockSectors, base.c_str());
    ASSERT_EQ(QlVhdCreate(child.c_str(), &child_params).code, 0);
    ASSERT_NO_FATAL_FAILURE(WriteAt(child, 2 << 20, qltest::RandomBytes(rng, 4 << 20)));
    *disk = ChainDisk(child);
    ASSERT_EQ(disk->size(), kDiskSize);
}

// A chain base.vhd <- child.vhd with data in both; the base then moves to
// sub/renamed.vhd, so the child no longer opens.
class SetParentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() / "sub");
        ASSERT_NO_FATAL_FAILURE(MakeChain(base_, child_, &disk_));
        std::filesystem::rename(base_, moved_);
        ASSERT_TRUE(ChainDisk(child_).empty());
        before_ = qltest::ReadFile(child_);
    }

    // Always hands the library a result to fill, a throwaway one when the caller wants none.
    QlStatus SetParent(const std::string &parent, uint32_t flags = 0, QlVhdSetParentResult *result = nullptr) {
        QlVhdSetParentResult ignored{};
        return QlVhdSetParent(child_.c_str(), parent.c_str(), flags, result != nullptr ? result : &ignored);
    }

    // The child as a successful set-parent over the moved base leaves it.
    Bytes After() {
        // Runs set-parent on the child itself and then puts the saved bytes back, so the caller
        // still starts from the unlinked child. Comparing later runs with this result relies on
        // set-parent writing the same bytes each time for the same parent.
        const Bytes saved = qltest::ReadFile(child_);
        EXPECT_EQ(SetParent(moved_).code, 0);
        Bytes after = qltest::ReadFile(child_);
        qltest::WriteFile(child_, saved);
        return after;
    }

    // Has to stay ahead of the three paths, whose initializers use it: members are initialized in
    // the order of their declaration.
    qltest::TempDir dir_;
    std::string base_ = dir_.file("base.vhd");
    std::string moved_ = dir_.file("sub/renamed.vhd");
    std::string child_ = dir_.file("child.vhd");
    Bytes disk_;
    // The child's raw bytes with the link to the old place; tests write them back to undo a run.
    Bytes before_;
};

TEST_F(SetParentTest, AMovedParentIsFoundAgain) {
    QlVhdSetParentResult result{};
    const QlStatus status = SetParent(moved_, 0, &result);
    ASSERT_EQ(status.code, 0) << Describe(status);
    EXPECT_EQ(result.relinked, 0u);
    EXPECT_EQ(ChainDisk(child_), disk_);
    const Bytes after = qltest::ReadFile(child_);
    ASSERT_EQ(after.size(), before_.size());
    // The child's identity stays: both footer copies are untouched.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, before_.begin()));
    EXPECT_TRUE(std::equal(after.end() - 512, after.end(), before_.end() - 512));
    EXPECT_EQ(LocatorPath(child_, "W2ku"), qltest::LibraryPath(moved_));
    EXPECT_EQ(LocatorPath(child_, "W2ru"), ".\\sub\\renamed.vhd") << "the path from the child's folder";
    QlVhdCheckSummary check{};
    ASSERT_EQ(QlVhdCheck(child_.c_str(), nullptr, nullptr, &check).code, 0);
    EXPECT_EQ(check.result, QLVHD_CHECK_CLEAN);
    // Running it again changes nothing.
    ASSERT_EQ(SetParent(moved_).code, 0);
    EXPECT_EQ(qltest::ReadFile(child_), after);
}

TEST_F(SetParentTest, IndependentReadersSeeTheNewLink) {
    ASSERT_EQ(SetParent(moved_).code, 0);
    // The tool is optional: without it this part is left out and the test goes on to pyvhdi.
    if (qltest::HaveProgram("vhdiinfo")) {
        const qltest::CommandResult info = qltest::RunCommand("vhdiinfo " + qltest::Quote(child_));
        ASSERT_EQ(info.exit_code, 0) << info.output;
        EXPECT_NE(info.output.find("Parent filename\t\t: " + std::filesystem::canonical(moved_).string()), std::string::npos)
            << info.output;
    }
    const std::string python = qltest::DebianPython();
    if (qltest::RunCommand(qltest::Quote(python) + " -c 'import pyvhdi'").exit_code != 0) GTEST_SKIP() << "no pyvhdi";
    // The files are passed from the base to the child.
    EXPECT_EQ(qltest::PyvhdiDisk(dir_, {moved_, child_}), disk_);
}

// The relative locator that set-parent writes is the path from the child's
// folder, as creation writes it: the chain survives a move of the whole tree.
TEST(SetParentAcrossFolders, TheRelativeLocatorLeadsFromTheChildsFolder) {
    qltest::TempDir dir;
    const std::filesystem::path tree = dir.path() / "tree";
    std::filesystem::create_directories(tree / "base");
    std::filesystem::create_directories(tree / "vms");
    const std::string base = (tree / "base/base.vhd").string();
    const std::string child = (tree / "vms/child.vhd").string();
    Bytes disk;
    ASSERT_NO_FATAL_FAILURE(MakeChain(base, child, &disk));
    std::filesystem::rename(tree / "base", tree / "images");
    ASSERT_TRUE(ChainDisk(child).empty());
    QlVhdSetParentResult result{};
    ASSERT_EQ(QlVhdSetParent(child.c_str(), (tree / "images/base.vhd").string().c_str(), 0, &result).code, 0);
    EXPECT_EQ(LocatorPath(child, "W2ru"), "..\\images\\base.vhd");
    const std::filesystem::path moved = dir.path() / "moved";
    std::filesystem::rename(tree, moved);
    EXPECT_EQ(ChainDisk((moved / "vms/child.vhd").string()), disk) << "through the relative locator alone";
}

// Restamps both footer copies of a dynamic image (as a write-back would).
void Restamp(const std::string &path, uint32_t time_stamp) {
    Bytes bytes = qltest::ReadFile(path);
    // A dynamic image has a footer copy in its first 512 bytes and the footer itself in its last
    // 512. Both get the same stamp and then a new checksum, which covers the stamp.
    for (const uint64_t at : {uint64_t{0}, uint64_t{bytes.size() - 512}}) {
        qltest::PatchBe32(bytes, at + vhd_footer::kTimeStamp, time_stamp);
        qltest::ResealFooter(bytes, at);
    }
    qltest::WriteFile(path, bytes);
}

TEST_F(SetParentTest, AnotherIdentityIsRefusedUnlessForced) {
    const std::string other = dir_.file("other.vhd");
    const QlVhdCreateParams params = qltest::CreateParams(3, kDiskSize / kSector, kBlockSectors);
    ASSERT_EQ(QlVhdCreate(other.c_str(), &params).code, 0);
    // The stamps are set well apart from the original's, since images made within the same second
    // could otherwise carry equal ones.
    Restamp(other, qltest::IdentityOf(qltest::ReadFile(moved_)).time_stamp + 200);
    const std::string changed = dir_.file("changed.vhd");
    // A copy keeps the Unique Id, so after the restamp only the Time Stamp differs, while the
    // newly created image above differs in both.
    std::filesystem::copy_file(moved_, changed);
    Restamp(changed, qltest::IdentityOf(qltest::ReadFile(moved_)).time_stamp + 100);
    const struct {
        const std::string *parent;
        uint32_t unique_id_differed;
        uint32_t time_stamp_differed;
    } cases[] = {{&other, 1, 1}, {&changed, 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(*c.parent);
        // The forced link of the case before changed the child, so each case starts again from the
        // saved bytes.
        qltest::WriteFile(child_, before_);
        QlVhdSetParentResult result{};
        EXPECT_EQ(SetParent(*c.parent, 0, &result).code, -87);
        // The differences are reported even though the call is refused, so a caller can tell which
        // of the two did not match.
        EXPECT_EQ(result.unique_id_differed, c.unique_id_differed);
        EXPECT_EQ(result.time_stamp_differed, c.time_stamp_differed);
        EXPECT_EQ(result.relinked, 0u);
        EXPECT_EQ(qltest::ReadFile(child_), before_);
        ASSERT_EQ(SetParent(*c.parent, QLVHD_SET_PARENT_FORCE, &result).code, 0);
        EXPECT_EQ(result.relinked, 1u);
        const Bytes after = qltest::ReadFile(child_);
        const qltest::VhdIdentity parent = qltest::IdentityOf(qltest::ReadFile(*c.parent));
        // The sparse header starts at 512, right after the footer copy. A forced link replaces the
        // identity recorded there with that of the new parent.
        EXPECT_TRUE(std::equal(parent.unique_id.begin(), parent.unique_id.end(), after.begin() + 512 + vhd_header::kParentUniqueId));
        EXPECT_EQ(qltest::PeekBe32(after, 512 + vhd_header::kParentTimeStamp), parent.time_stamp);
        // Only the size is compared, because the content may rightly differ from the original
        // chain: other.vhd was never written to.
        EXPECT_EQ(ChainDisk(child_).size(), kDiskSize) << "a forced link opens";
    }
}

TEST_F(SetParentTest, MistakesAreRefusedUnchanged) {
    QlVhdImage *holder = nullptr;
    const struct {
        const char *name;
        std::string child;
        std::string parent;
        int32_t code;
    } cases[] = {
        {"parent missing", child_, dir_.file("nowhere.vhd"), -2},
        {"child is its own parent", child_, child_, -32},
        {"child not differencing", moved_, moved_, -87},
        {"bad flags", child_, moved_, -87},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Read per case, because one row uses the moved base in the place of the child.
        const Bytes child_before = qltest::ReadFile(c.child);
        QlVhdSetParentResult result{};
        const uint32_t flags = std::string(c.name) == "bad flags" ? 0x80u : 0u;
        EXPECT_EQ(QlVhdSetParent(c.child.c_str(), c.parent.c_str(), flags, &result).code, c.code);
        EXPECT_EQ(qltest::ReadFile(c.child), child_before);
    }
    // A relative locator whose data area would lie on top of the child's first block.
    Bytes overlapping = before_;
    // Skips one locator entry, so this is the second one in the header.
    const uint64_t entry = 512 + vhd_header::kParentLocators + vhd_locator::kSize;
    // The child's data starts at 2 MiB, so entry 0 of its BAT is unused and entry 1 is its first
    // allocated block. Entries hold sector numbers, hence the multiplication.
    const uint64_t first_block = uint64_t{qltest::PeekBe32(overlapping, 2048 + 4 * 1)} * kSector;
    ASSERT_NE(first_block, uint64_t{kVhdBatUnused} * kSector);
    // A block is a bitmap followed by 2 MiB of data, so 4096 bytes past its start is still well
    // inside it.
    qltest::PatchBe64(overlapping, entry + vhd_locator::kDataOffset, first_block + 4096);
    // With a matching checksum the refusal must come from the overlap and not from an invalid
    // header.
    qltest::ResealHeader(overlapping);
    qltest::WriteFile(child_, overlapping);
    EXPECT_EQ(SetParent(moved_).code, -87) << "a locator area on top of a block is not written";
    EXPECT_EQ(qltest::ReadFile(child_), overlapping);
    qltest::WriteFile(child_, before_);

    ASSERT_EQ(SetParent(moved_).code, 0);
    const QlVhdOpenOptions options = qltest::Options(2, true);
    // Everything else about the call below is right, as the same link has just succeeded; only
    // this open handle makes it fail.
    ASSERT_EQ(QlVhdOpen(child_.c_str(), &options, &holder).code, 0);
    const Bytes held = qltest::ReadFile(child_);
    EXPECT_EQ(SetParent(moved_).code, -32) << "another process has the child open";
    QlVhdClose(holder);
    EXPECT_EQ(qltest::ReadFile(child_), held);
}

// Each 512-byte sector of the file is as it was or as set-parent makes it.
void ExpectSectorsOfEither(const Bytes &file, const Bytes &before, const Bytes &after) {
    // Must hold before the loop, which steps through the other buffers by the size of the file.
    ASSERT_EQ(file.size(), before.size());
    for (size_t at = 0; at < file.size(); at += kSector) {
        // Old and new sectors may be mixed within one structure. The header is 1024 bytes, or two
        // sectors, so a cut can leave one half old and the other new, which this accepts and
        // repair then has to mend.
        const bool old = std::equal(file.begin() + at, file.begin() + at + kSector, before.begin() + at);
        const bool fresh = std::equal(file.begin() + at, file.begin() + at + kSector, after.begin() + at);
        ASSERT_TRUE(old || fresh) << "sector " << at / kSector << " is neither";
    }
}

// Repair (a torn header gets its Checksum back) and a second run finish.
void Finish(const std::string &child, const std::string &parent, const Bytes &after, const Bytes &disk) {
    QlVhdRepairSummary repair{};
    ASSERT_EQ(QlVhdRepair(child.c_str(), 0, nullptr, nullptr, &repair).code, 0);
    // A torn header is the one thing a cut may leave for repair; a child with an intact header may
    // need no action at all.
    EXPECT_LE(repair.actions, 1u);
    QlVhdSetParentResult result{};
    // No force is needed, since the parent has the identity the child recorded whichever header
    // sectors survived.
    ASSERT_EQ(QlVhdSetParent(child.c_str(), parent.c_str(), 0, &result).code, 0);
    // Comparing the entire file shows that an interrupted run followed by these two steps ends
    // exactly where an undisturbed run does.
    EXPECT_EQ(qltest::ReadFile(child), after);
    EXPECT_EQ(ChainDisk(child), disk);
}

TEST_F(SetParentTest, PowerLossAtEveryCutPoint) {
    using qltest::PowerLoss;
    using qltest::Survival;
    // Taken before any simulated power loss is active, so that it shows a complete run.
    const Bytes after = After();
    uint64_t points = 0;
    {
        // A first pass without a cut counts the points at which one can happen; the loops below
        // then cut at each of them. It leaves the child linked, which the write at the top of the
        // inner loop undoes.
        PowerLoss uncut(PowerLoss::kNever, Survival::kNone, 1);
        ASSERT_EQ(SetParent(moved_).code, 0);
        points = uncut.points();
        uncut.Settle();
    }
    EXPECT_GE(points, 4u);  // two areas, a sync, the header, a sync
    unsigned torn = 0;
    for (const Survival survival : {Survival::kNone, Survival::kAll, Survival::kRandomSectors}) {
        for (uint64_t cut = 0; cut < points; ++cut) {
            SCOPED_TRACE(std::string(qltest::SurvivalName(survival)) + " cut " + std::to_string(cut));
            qltest::WriteFile(child_, before_);
            {
                // The inner scope ends the simulation before the checks, so repair and the second
                // run work on an undisturbed file. The seed depends on the cut, which makes a
                // failing case repeatable.
                PowerLoss power(cut, survival, cut + 3);
                // Every cut falls before the last counted point has been passed, so the run must
                // report a failure and not claim a link that may be lost.
                EXPECT_NE(SetParent(moved_).code, 0);
                power.Settle();
            }
            const Bytes file = qltest::ReadFile(child_);
            ASSERT_NO_FATAL_FAILURE(ExpectSectorsOfEither(file, before_, after));
            // Counted for the printed summary only; a torn header is an allowed outcome.
            if (!VhdHeaderValid(file.data() + 512)) ++torn;
            ASSERT_NO_FATAL_FAILURE(Finish(child_, moved_, after, disk_));
        }
    }
    std::printf("[ set-parent ] %llu cut points, %u torn headers mended by repair\n", static_cast<unsigned long long>(points), torn);
}

TEST_F(SetParentTest, EverySystemCallFailedInTurn) {
    const Bytes after = After();
    uint64_t counts[std::size(qltest::kAllCalls)] = {};
    {
        qltest::FaultInjector counter;
        ASSERT_EQ(SetParent(moved_).code, 0);
        for (size_t k = 0; k < std::size(qltest::kAllCalls); ++k) counts[k] = counter.calls(qltest::kAllCalls[k]);
    }
    for (size_t k = 0; k < std::size(qltest::kAllCalls); ++k) {
        const qltest::Call call = qltest::kAllCalls[k];
        for (uint64_t n = 1; n <= counts[k]; ++n) {
            SCOPED_TRACE(std::string(qltest::CallName(call)) + " #" + std::to_string(n));
            qltest::WriteFile(child_, before_);
            const size_t descriptors = qltest::OpenDescriptorCount();
            QlStatus status{};
            {
                qltest::FaultInjector faults;
                faults.FailCall(call, n, call == qltest::Call::kFlock ? EWOULDBLOCK : EIO);
                status = SetParent(moved_);
            }
            EXPECT_EQ(qltest::OpenDescriptorCount(), descriptors) << "descriptors leaked";
            if (status.code != 0) {
                EXPECT_NE(status.line, 0);
            }
            const Bytes file = qltest::ReadFile(child_);
            ASSERT_NO_FATAL_FAILURE(ExpectSectorsOfEither(file, before_, after));
            ASSERT_NO_FATAL_FAILURE(Finish(child_, moved_, after, disk_));
        }
    }
}

// Locator data goes where the child's own entries place it: a Windows-made
// child (areas at 4096 and 12288) over a parent with its recorded Unique Id.
TEST(SetParentForeign, WindowsChildGetsItsAreasRewrittenInPlace) {
    qltest::TempDir dir;
    const std::string child = qltest::UnpackFixture(dir, "windows-differencing-4m-noparent.vhd.gz");
    const Bytes original = qltest::ReadFile(child);
    const std::string parent = dir.file("fat-parent.vhd");
    const QlVhdCreateParams params = qltest::CreateParams(3, 4 << 11, 4096);
    ASSERT_EQ(QlVhdCreate(parent.c_str(), &params).code, 0);
    Bytes bytes = qltest::ReadFile(parent);
    for (const uint64_t at : {uint64_t{0}, uint64_t{bytes.size() - 512}}) {
        std::copy_n(original.begin() + 512 + vhd_header::kParentUniqueId, 16, bytes.begin() + static_cast<ptrdiff_t>(at + vhd_footer::kUniqueId));
        qltest::ResealFooter(bytes, at);
    }
    qltest::WriteFile(parent, bytes);
    QlVhdSetParentResult result{};
    const QlStatus status = QlVhdSetParent(child.c_str(), parent.c_str(), 0, &result);
    ASSERT_EQ(status.code, 0) << Describe(status) << " (the child records no Parent Time Stamp)";
    const Bytes after = qltest::ReadFile(child);
    ASSERT_EQ(after.size(), original.size());
    EXPECT_EQ(qltest::PeekBe32(after, 512 + vhd_header::kParentTimeStamp), 0u) << "an unrecorded Time Stamp stays so";
    EXPECT_EQ(qltest::PeekBe64(after, 512 + vhd_header::kParentLocators + vhd_locator::kDataOffset), 4096u);
    EXPECT_EQ(qltest::PeekBe32(after, 512 + vhd_header::kParentLocators + vhd_locator::kDataSpace), 4096u);
    EXPECT_EQ(LocatorPath(child, "W2ku"), qltest::LibraryPath(parent));
    EXPECT_EQ(LocatorPath(child, "W2ru"), ".\\fat-parent.vhd");
    // Outside the header and the two areas nothing changed: blocks and BAT are intact.
    for (size_t at = 0; at < after.size(); at += kSector) {
        const bool owned = (at >= 512 && at < 1536) || (at >= 4096 && at < 8192) || (at >= 12288 && at < 12288 + 65536);
        if (!owned) {
            ASSERT_TRUE(std::equal(after.begin() + at, after.begin() + at + kSector, original.begin() + at)) << at;
        }
    }
}

TEST(SetParentHostile, HostileChildrenAreRefusedUnchangedOrLinkedCleanly) {
    for (const qltest::HostileCase &c : qltest::HostileCases()) {
        SCOPED_TRACE(c.name);
        qltest::TempDir dir;
        const std::string path = qltest::MakeHostileImage(dir, c);
        // Stops the whole loop if the image could not be built; the cases after it would otherwise
        // run on top of a broken setup.
        if (HasFatalFailure()) return;
        const std::string parent = dir.file("good-parent.vhd");
        (void)qltest::WriteImage(parent, qltest::HostileSpec(3, 12), qltest::HostileContent());
        const Bytes before = qltest::ReadFile(path);
        QlVhdSetParentResult result{};
        // Forced, so that a child is not refused merely because its recorded identity differs from
        // this parent's.
        const QlStatus status = QlVhdSetParent(path.c_str(), parent.c_str(), QLVHD_SET_PARENT_FORCE, &result);
        if (status.code != 0) {
            EXPECT_EQ(qltest::ReadFile(path), before);
            continue;
        }
        const Bytes after = qltest::ReadFile(path);
        // A link rewrites existing areas, so even a damaged child must not grow or shrink when it
        // is accepted.
        EXPECT_EQ(after.size(), before.size());
        QlVhdCheckSummary summary{};
        EXPECT_EQ(QlVhdCheck(path.c_str(), nullptr, nullptr, &summary).code, 0);
    }
}

}  // namespace

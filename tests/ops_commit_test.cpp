// commit: a differencing image's sectors go into its parent. Against the
// model of the chain (library, qemu-img, pyvhdi), over parents of every kind
// and several block sizes; power loss at every cut point; every system call
// failed in turn; refusals that leave the files as they were; the images of
// the hostile-metadata table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/disks.h"
#include "support/fake_syscalls.h"
#include "support/hostile_images.h"
#include "support/image_builder.h"
#include "support/op_harness.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qltest::CreateParams;
using qltest::Describe;
using qltest::SameDisk;

// One chain to build and commit. The two block sizes are independent of each other, so a child
// block can span many parent blocks or lie inside one.
struct Config {
    const char *name;
    uint32_t parent_type;      // 2 fixed, 3 dynamic, 4 differencing (over a dynamic base)
    uint32_t parent_block;     // sectors (not for fixed)
    uint32_t child_block;      // sectors
    uint64_t sectors;
    bool peers;                // 2 MiB blocks: pyvhdi reads the chain, qemu-img a fixed or dynamic parent
};

// What varies most is the ratio of the block sizes. In dynamic_64K_under_2M one child block covers
// 32 parent blocks; in dynamic_2M_under_8K 256 child blocks fall into one parent block; in
// small_blocks 2048 sectors are no multiple of 24, so the last child block has only 8 sectors of
// the disk (2048 - 85 * 24). Tests below pick entries by index, so the order counts.
constexpr Config kConfigs[] = {
    {"dynamic_2M", 3, 4096, 4096, 32768, true},
    {"fixed", 2, 0, 4096, 16384, true},
    {"differencing_2M", 4, 4096, 4096, 16384, true},
    {"dynamic_64K_under_2M", 3, 128, 4096, 16384, false},
    {"dynamic_2M_under_8K", 3, 4096, 16, 8192, false},
    {"small_blocks", 3, 8, 24, 2048, false},
};

struct Chain {
    // The path is set for every configuration, but a file exists there only under a differencing
    // parent.
    std::string base;  // differencing parents only
    std::string parent;
    std::string child;
    Bytes model;       // what the chain reads
};

// Builds the chain from the bottom up, because a differencing image is created over a parent that
// already exists. The same model goes through each fill, so it ends up holding what a read through
// the child must return. A fixed seed gives the same random sequence on every run.
Chain MakeChain(const qltest::TempDir &dir, const Config &c, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Chain chain{dir.file("base.vhd"), dir.file("parent.vhd"), dir.file("child.vhd"), {}};
    if (c.parent_type == 4) {
        qltest::CreateAndFill(chain.base, CreateParams(3, c.sectors, c.parent_block), &chain.model, rng, 6, 8);
        // A differencing image is created with a sector count of 0 and the path of its parent; the
        // model carries on from the layer below.
        qltest::CreateAndFill(chain.parent, CreateParams(4, 0, c.parent_block, chain.base.c_str()), &chain.model, rng, 6, 8);
    } else {
        qltest::CreateAndFill(chain.parent, CreateParams(c.parent_type, c.sectors, c.parent_block), &chain.model, rng, 6, 8);
    }
    qltest::CreateAndFill(chain.child, CreateParams(4, 0, c.child_block, chain.parent.c_str()), &chain.model, rng, 8, 8);
    return chain;
}

// Reads the file as it is now, so a test that compares before and after must take the first value
// before it commits.
uint32_t FooterStamp(const std::string &path) { return qltest::IdentityOf(qltest::ReadFile(path)).time_stamp; }

// Every BAT entry of the image is unused.
bool NoBlocks(const std::string &path) {
    const Bytes bytes = qltest::ReadFile(path);
    // The place and length of the table come from the image's own header, so this works for every
    // block size used here.
    const uint64_t table = qltest::PeekBe64(bytes, vhd_header::kFileOffset + vhd_header::kTableOffset);
    const uint32_t entries = qltest::PeekBe32(bytes, vhd_header::kFileOffset + vhd_header::kMaxTableEntries);
    for (uint32_t i = 0; i < entries; ++i) {
        // The index is widened before the multiplication, so the byte offset is computed in 64
        // bits.
        if (qltest::PeekBe32(bytes, table + 4 * uint64_t{i}) != kVhdBatUnused) return false;
    }
    return true;
}

// The parent alone reads what the chain read; the child is empty, linked by
// the parent's new Time Stamp, and the chain still reads the same.
void ExpectCommitted(const Chain &chain) {
    // The parent is read by itself first: a read through the child would also succeed if sectors
    // were still held only there.
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.parent), chain.model)) << "the parent alone";
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model)) << "the chain after the commit";
    EXPECT_TRUE(NoBlocks(chain.child));
    const Bytes child = qltest::ReadFile(chain.child);
    // The commit gives the parent a new Time Stamp, so the child must record that value or it
    // would no longer match its parent.
    EXPECT_EQ(qltest::PeekBe32(child, vhd_header::kFileOffset + vhd_header::kParentTimeStamp), FooterStamp(chain.parent));
    // A finished commit leaves no pending stamp behind in the child's header.
    EXPECT_EQ(qltest::PeekBe32(child, vhd_header::kFileOffset + vhd_header::kPendingParentTimeStamp), 0u);
}

QlStatus Commit(const std::string &path, uint32_t flags = 0) { return QlVhdCommit(path.c_str(), flags, nullptr, nullptr); }

class CommitModel : public ::testing::TestWithParam<Config> {};

TEST_P(CommitModel, ParentAloneReadsWhatTheChainRead) {
    const Config &c = GetParam();
    qltest::TempDir dir;
    const Chain chain = MakeChain(dir, c, 11);
    // A fatal assertion inside a helper returns only from that helper, so the test has to ask for
    // it and stop here.
    ASSERT_FALSE(HasFatalFailure());
    // The chain must match the model before the commit, or a later mismatch would say nothing
    // about the commit.
    ASSERT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model));
    const uint32_t child_stamp = FooterStamp(chain.child);
    const uint32_t parent_stamp = FooterStamp(chain.parent);
    const QlStatus status = Commit(chain.child);
    ASSERT_EQ(status.code, 0) << Describe(status);
    ExpectCommitted(chain);
    // Images on top of the child are linked by this stamp, so a change here would cut them off.
    EXPECT_EQ(FooterStamp(chain.child), child_stamp) << "the child's own Time Stamp changed";
    EXPECT_NE(FooterStamp(chain.parent), parent_stamp) << "the parent kept its Time Stamp";
    // The child must shrink in the file too, not just in its table: with 2 MiB blocks, two blocks
    // left behind would already exceed this 3 MiB limit.
    EXPECT_LT(std::filesystem::file_size(chain.child), 3u << 20);
    if (!c.peers) return;
    // Paths are listed from the bottom of the chain to the top, which is why the child is appended
    // last further down.
    const std::vector<std::string> parent_chain =
        c.parent_type == 4 ? std::vector<std::string>{chain.base, chain.parent} : std::vector<std::string>{chain.parent};
    if (c.parent_type != 2) {
        EXPECT_TRUE(SameDisk(qltest::PyvhdiDisk(dir, parent_chain), chain.model)) << "pyvhdi";
    }
    if (c.parent_type != 4) {
        EXPECT_TRUE(SameDisk(qltest::QemuDisk(dir, chain.parent, true), chain.model)) << "qemu-img";
    }
    std::vector<std::string> whole = parent_chain;
    // The emptied child must still work as a link for another reader, not just for the library.
    whole.push_back(chain.child);
    if (c.parent_type != 2) {
        EXPECT_TRUE(SameDisk(qltest::PyvhdiDisk(dir, whole), chain.model)) << "pyvhdi, whole chain";
    }
}

// The configuration's name becomes the last part of the test name, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Chains, CommitModel, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config> &param) { return std::string(param.param.name); });

TEST(Commit, RemoveDeletesTheChild) {
    qltest::TempDir dir;
    const Chain chain = MakeChain(dir, kConfigs[0], 5);
    ASSERT_EQ(Commit(chain.child, QLVHD_COMMIT_REMOVE).code, 0);
    EXPECT_FALSE(std::filesystem::exists(chain.child));
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.parent), chain.model));
    // An empty child is deleted as well, and the parent is left as it was.
    const std::string empty = dir.file("empty.vhd");
    // This child is created after the first commit, so it links to the parent's new stamp, and
    // nothing is written to it.
    const QlVhdCreateParams params = CreateParams(4, 0, 4096, chain.parent.c_str());
    ASSERT_EQ(QlVhdCreate(empty.c_str(), &params).code, 0);
    const Bytes parent = qltest::ReadFile(chain.parent);
    ASSERT_EQ(Commit(empty, QLVHD_COMMIT_REMOVE).code, 0);
    EXPECT_FALSE(std::filesystem::exists(empty));
    // The comparison covers the whole file with its footer, so committing an empty child must not
    // give the parent a new Time Stamp either.
    EXPECT_EQ(qltest::ReadFile(chain.parent), parent);
}

TEST(Commit, OtherChildrenOfTheParentGoStaleGrandchildrenStayLinked) {
    qltest::TempDir dir;
    Chain chain = MakeChain(dir, kConfigs[0], 6);
    const std::string sibling = dir.file("sibling.vhd");
    const std::string grandchild = dir.file("grandchild.vhd");
    // The sibling is created before the commit and therefore records the parent's old Time Stamp.
    const QlVhdCreateParams sibling_params = CreateParams(4, 0, 4096, chain.parent.c_str());
    ASSERT_EQ(QlVhdCreate(sibling.c_str(), &sibling_params).code, 0);
    const QlVhdCreateParams params = CreateParams(4, 0, 4096, chain.child.c_str());
    std::mt19937_64 rng(3);
    // The grandchild gets its own copy of the model, since its writes must not show up in what the
    // child is expected to read.
    Bytes grand_model = chain.model;
    qltest::CreateAndFill(grandchild, params, &grand_model, rng, 4, 8);
    // This proves that the sibling opens and reads as its parent beforehand, so the refusal below
    // can only come from the commit.
    ASSERT_TRUE(SameDisk(qltest::LibraryDisk(sibling), qltest::LibraryDisk(chain.parent)));
    ASSERT_EQ(Commit(chain.child).code, 0);
    // The child is now empty, so this read passes through it to the sectors that moved into the
    // parent.
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(grandchild), grand_model));
    const QlVhdOpenOptions options = qltest::Options(2, true);
    QlVhdImage *image = nullptr;
    EXPECT_EQ(QlVhdOpen(sibling.c_str(), &options, &image).code, -87) << "the sibling still opens";
    QlVhdClose(image);
}

// Refusals change neither file.
TEST(Commit, RefusalsLeaveBothFilesUnchanged) {
    qltest::TempDir dir;
    const Chain chain = MakeChain(dir, kConfigs[4], 7);
    const Bytes parent = qltest::ReadFile(chain.parent);
    const Bytes child = qltest::ReadFile(chain.child);
    const auto unchanged = [&] {
        EXPECT_EQ(qltest::ReadFile(chain.parent), parent);
        EXPECT_EQ(qltest::ReadFile(chain.child), child);
    };
    EXPECT_EQ(Commit(chain.parent).code, -87) << "a dynamic image has no parent to commit into";
    unchanged();
    EXPECT_EQ(QlVhdCommit(chain.child.c_str(), 2, nullptr, nullptr).code, -87) << "unknown flags";
    unchanged();
    EXPECT_EQ(Commit(dir.file("missing.vhd")).code, -2);
    // The commit needs both files to itself, so each is held open in turn while the child is
    // committed.
    for (const std::string &held : {chain.child, chain.parent}) {
        SCOPED_TRACE(held);
        const QlVhdOpenOptions options = qltest::Options(2, true);
        QlVhdImage *image = nullptr;
        ASSERT_EQ(QlVhdOpen(held.c_str(), &options, &image).code, 0);
        EXPECT_EQ(Commit(chain.child).code, -32) << "an image that someone has open";
        QlVhdClose(image);
        // The files are compared after the close, so this also covers anything that closing the
        // image might write.
        unchanged();
    }
}

TEST(Commit, CancelLeavesTheChainReadingTheSameAndRunningAgainFinishes) {
    qltest::TempDir dir;
    const Chain chain = MakeChain(dir, kConfigs[3], 8);
    struct Counter {
        int calls = 0;
        // A static member can be passed as a plain callback, with the counter travelling in the
        // context. Calls one and two return 0 and the third returns 1, which stops the commit
        // partway.
        static int Stop(void *context, uint64_t done, uint64_t total) {
            auto *self = static_cast<Counter *>(context);
            EXPECT_LE(done, total);
            return ++self->calls == 3 ? 1 : 0;
        }
    } counter;
    const QlStatus status = QlVhdCommit(chain.child.c_str(), 0, Counter::Stop, &counter);
    EXPECT_EQ(status.code, -1223) << Describe(status);
    EXPECT_STREQ(status.file, "vhd_ops.cpp");
    // The stopped commit may have done part of its work; what counts is that the chain still opens
    // and reads the same through the child.
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model));
    ASSERT_EQ(Commit(chain.child).code, 0);
    ExpectCommitted(chain);
}

// The codes of check's findings on the image (and their texts).
std::vector<uint32_t> FindingCodes(const std::string &path, std::string *texts = nullptr) {
    qltest::CheckFindings found = qltest::CheckOf(path);
    if (texts != nullptr) *texts = found.texts;
    return found.codes;
}

QlVhdRepairSummary RepairOf(const std::string &path, std::vector<uint32_t> *actions, QlStatus *status,
                            uint32_t flags = 0) {
    QlVhdRepairSummary summary{};
    *status = QlVhdRepair(
        path.c_str(), flags,
        [](void *context, const QlVhdRepairAction *action) {
            static_cast<std::vector<uint32_t> *>(context)->push_back(action->code);
        },
        actions, &summary);
    return summary;
}

// A commit stopped by its progress callback after it stamped the parent and
// gave it part of the child's sectors.
void CancelCommit(const Chain &chain) {
    struct Counter {
        int calls = 0;
        static int Stop(void *context, uint64_t, uint64_t) { return ++static_cast<Counter *>(context)->calls == 3 ? 1 : 0; }
    } counter;
    ASSERT_EQ(QlVhdCommit(chain.child.c_str(), 0, Counter::Stop, &counter).code, -1223);
    const Bytes child = qltest::ReadFile(chain.child);
    ASSERT_EQ(qltest::PeekBe32(child, vhd_header::kFileOffset + vhd_header::kPendingParentTimeStamp), FooterStamp(chain.parent))
        << "the parent carries the commit's coming Time Stamp";
}

// The interrupted commit is what check names (by open's rule, not as a
// changed parent), and what repair finishes: the parent alone then reads
// what the chain read, and check is clean.
void ExpectNamedAndFinishedByRepair(const Chain &chain) {
    std::string texts;
    const std::vector<uint32_t> codes = FindingCodes(chain.child, &texts);
    ASSERT_EQ(codes, std::vector<uint32_t>{QLVHD_FOUND_COMMIT_INTERRUPTED}) << texts;
    EXPECT_NE(texts.find("a commit into '" + qltest::LibraryPath(chain.parent) + "' was interrupted; run qlvhd commit again"), std::string::npos)
        << texts;
    EXPECT_EQ(texts.find("is not the Time Stamp"), std::string::npos) << texts;
    std::vector<uint32_t> actions;
    QlStatus status{};
    const QlVhdRepairSummary summary = RepairOf(chain.child, &actions, &status);
    ASSERT_EQ(status.code, 0) << Describe(status);
    EXPECT_EQ(summary.refusal, static_cast<uint32_t>(QLVHD_REPAIR_DONE));
    EXPECT_EQ(actions, std::vector<uint32_t>{QLVHD_REPAIRED_COMMIT_FINISHED});
    ExpectCommitted(chain);
    EXPECT_TRUE(FindingCodes(chain.child).empty());
    EXPECT_TRUE(FindingCodes(chain.parent).empty());
}

TEST(InterruptedCommit, CheckNamesItAndRepairFinishesIt) {
    qltest::TempDir dir;
    const Chain chain = MakeChain(dir, kConfigs[3], 8);
    ASSERT_NO_FATAL_FAILURE(CancelCommit(chain));
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model));
    ExpectNamedAndFinishedByRepair(chain);
}

TEST(InterruptedCommit, RepairThatCannotFinishItSaysSoAndCommitFinishesLater) {
    qltest::TempDir dir;
    const Chain chain = MakeChain(dir, kConfigs[3], 8);
    ASSERT_NO_FATAL_FAILURE(CancelCommit(chain));
    std::vector<uint32_t> actions;
    QlStatus status{};
    {
        // Someone holds the parent: the commit cannot run now.
        const QlVhdOpenOptions options = qltest::Options(2, true);
        QlVhdImage *holder = nullptr;
        ASSERT_EQ(QlVhdOpen(chain.parent.c_str(), &options, &holder).code, 0);
        const QlVhdRepairSummary summary = RepairOf(chain.child, &actions, &status);
        QlVhdClose(holder);
        EXPECT_EQ(status.code, -32) << Describe(status);
        EXPECT_EQ(summary.refusal, static_cast<uint32_t>(QLVHD_REPAIR_COMMIT_UNFINISHED));
    }
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model));
    const Bytes before = qltest::ReadFile(chain.child);
    std::vector<uint32_t> dry;
    RepairOf(chain.child, &dry, &status, QLVHD_REPAIR_DRY_RUN);
    EXPECT_EQ(status.code, 0) << Describe(status);
    EXPECT_EQ(qltest::ReadFile(chain.child), before) << "a dry run changed the child";
    EXPECT_EQ(dry, std::vector<uint32_t>{QLVHD_REPAIRED_COMMIT_FINISHED});
    ASSERT_EQ(Commit(chain.child).code, 0);
    ExpectCommitted(chain);
}

// set-parent takes the parent as open does: the link, with the commit's
// coming Time Stamp, is kept, and the commit still finishes afterwards.
TEST(InterruptedCommit, SetParentKeepsTheLinkAndSaysSo) {
    qltest::TempDir dir;
    Chain chain = MakeChain(dir, kConfigs[3], 8);
    ASSERT_NO_FATAL_FAILURE(CancelCommit(chain));
    const std::string moved = dir.file("moved-parent.vhd");
    std::filesystem::rename(chain.parent, moved);
    chain.parent = moved;
    QlVhdSetParentResult result{};
    const QlStatus status = QlVhdSetParent(chain.child.c_str(), moved.c_str(), 0, &result);
    ASSERT_EQ(status.code, 0) << Describe(status);
    EXPECT_EQ(result.commit_interrupted, 1u);
    EXPECT_EQ(result.unique_id_differed, 0u);
    EXPECT_EQ(result.time_stamp_differed, 0u);
    EXPECT_EQ(result.relinked, 0u);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model));
    ASSERT_EQ(Commit(chain.child).code, 0);
    ExpectCommitted(chain);
}

// Windows records no Parent Time Stamp (0): open, check and set-parent take
// the parent by its Unique Id alone, and so does commit, also when resumed.
TEST(Commit, ChildThatRecordsNoParentTimeStamp) {
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted, then run again" : "in one run");
        qltest::TempDir dir;
        const Chain chain = MakeChain(dir, kConfigs[3], 12);
        Bytes child = qltest::ReadFile(chain.child);
        qltest::PatchBe32(child, vhd_header::kFileOffset + vhd_header::kParentTimeStamp, 0);
        qltest::ResealHeader(child);
        qltest::WriteFile(chain.child, child);
        ASSERT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model));
        if (interrupted) {
            ASSERT_NO_FATAL_FAILURE(CancelCommit(chain));
            EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model));
            EXPECT_EQ(FindingCodes(chain.child), std::vector<uint32_t>{QLVHD_FOUND_COMMIT_INTERRUPTED});
        }
        const QlStatus status = Commit(chain.child);
        ASSERT_EQ(status.code, 0) << Describe(status);
        ExpectCommitted(chain);
        EXPECT_TRUE(FindingCodes(chain.child).empty());
    }
}

// A small chain whose commit makes a few hundred writes.
Chain SmallChain(const qltest::TempDir &dir) { return MakeChain(dir, Config{"cut", 3, 16, 16, 512, false}, 9); }

TEST(CommitPowerLoss, EveryCutLeavesTheChainReadingTheSameAndRunningAgainFinishes) {
    qltest::TempDir dir;
    const Chain chain = SmallChain(dir);
    ASSERT_FALSE(HasFatalFailure());
    // Both files belong to the snapshot because a commit writes to both.
    const qltest::Snapshot snapshot({chain.parent, chain.child});
    unsigned repairs = 0;
    qltest::CutAtEveryPoint(snapshot, [&] { return Commit(chain.child); }, 400, [&](uint64_t, qltest::Survival) {
        bool repaired = false;
        // A cut may leave an image that opens only after a repair; that is accepted and counted,
        // as long as the content is right.
        ASSERT_TRUE(SameDisk(qltest::DiskOrRepaired(chain.child, {chain.parent, chain.child}, &repaired), chain.model))
            << "the chain after the cut" << (repaired ? ", repaired" : "");
        repairs += repaired ? 1 : 0;
        // The second run starts from whatever the cut left, including a commit that was already
        // complete, and must succeed each time.
        const QlStatus again = Commit(chain.child);
        ASSERT_EQ(again.code, 0) << Describe(again);
        ExpectCommitted(chain);
    });
    // The count is printed for information only; no number of repairs fails the test.
    std::printf("[ cuts ] %u outcomes opened only after repair\n", repairs);
}

// A child of many whole blocks that its parent lacks, each written whole
// (8-sector blocks: far more of them than a trailing footer moved ahead keeps
// room for by itself).
Chain WholeBlocksChain(const qltest::TempDir &dir, int blocks) {
    std::mt19937_64 rng(21);
    Chain chain{"", dir.file("parent.vhd"), dir.file("child.vhd"), {}};
    qltest::CreateAndFill(chain.parent, CreateParams(3, 512, 8), &chain.model, rng, 0, 8);
    qltest::CreateAndFill(chain.child, CreateParams(4, 0, 8, chain.parent.c_str()), &chain.model, rng, 0, 8);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(4);
    EXPECT_EQ(QlVhdOpen(chain.child.c_str(), &options, &image).code, 0);
    for (int block = 0; block < blocks && image != nullptr; ++block) {
        const Bytes data = qltest::RandomBytes(rng, 8 * 512);
        EXPECT_EQ(QlVhdWrite(image, data.data(), uint64_t(block) * 8 * 512, 8 * 512).code, 0);
        std::copy(data.begin(), data.end(), chain.model.begin() + block * 8 * 512);
    }
    QlVhdClose(image);
    return chain;
}

// The parent's trailing footer moves ahead of every block the commit adds
// at once: one barrier serves them all, so 48 new blocks cost no more device
// flushes than the 16 that a footer moved ahead keeps room for by itself.
TEST(Commit, NewBlocksShareOneBarrier) {
    std::vector<uint64_t> fsyncs;
    for (const int blocks : {16, 48}) {
        qltest::TempDir dir;
        const Chain chain = WholeBlocksChain(dir, blocks);
        ASSERT_FALSE(HasFatalFailure());
        const qltest::FaultInjector counter;
        ASSERT_EQ(Commit(chain.child).code, 0);
        fsyncs.push_back(counter.calls(qltest::Call::kFsync));
        ExpectCommitted(chain);
    }
    EXPECT_EQ(fsyncs[1], fsyncs[0]) << "device flushes of a commit of 48 new blocks, against 16";
}

// Each block of the child, once read for the copy, has its cached pages
// dropped (the cut at the end frees the rest); that advice failing, every
// time, changes nothing of the commit.
TEST(Commit, DropsTheChildsCachedBlocksAsItReadsThem) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "every drop failing" : "drops as they come");
        qltest::TempDir dir;
        const Chain chain = WholeBlocksChain(dir, 20);
        ASSERT_FALSE(HasFatalFailure());
        qltest::FaultInjector injector;
        for (uint64_t n = 1; failing && n <= 20; ++n) injector.FailCall(qltest::Call::kFadvise, n, EIO);
        ASSERT_EQ(Commit(chain.child).code, 0);
        EXPECT_EQ(injector.calls(qltest::Call::kFadvise), 20u);
        ExpectCommitted(chain);
    }
}

// The same at every cut: the chain reads the same, and running the commit
// again finishes it (the footer far ahead leaves room that the parent's next
// write-back gives back).
TEST(CommitPowerLoss, EveryCutAmongManyNewBlocks) {
    qltest::TempDir dir;
    const Chain chain = WholeBlocksChain(dir, 40);
    ASSERT_FALSE(HasFatalFailure());
    const qltest::Snapshot snapshot({chain.parent, chain.child});
    qltest::CutAtEveryPoint(snapshot, [&] { return Commit(chain.child); }, 400, [&](uint64_t, qltest::Survival) {
        bool repaired = false;
        ASSERT_TRUE(SameDisk(qltest::DiskOrRepaired(chain.child, {chain.parent, chain.child}, &repaired), chain.model))
            << "the chain after the cut" << (repaired ? ", repaired" : "");
        const QlStatus again = Commit(chain.child);
        ASSERT_EQ(again.code, 0) << Describe(again);
        ExpectCommitted(chain);
        EXPECT_TRUE(FindingCodes(chain.parent).empty()) << "the parent after the commit ran again";
    });
}

// After a cut at any write, check finds the chain clean, or names the
// interrupted commit (never a changed parent) and repair finishes it, or
// (once the commit has linked the child anew) finds the space that the
// child's emptying had not cut yet.
TEST(CommitPowerLoss, EveryCutIsCleanOrAnInterruptedCommitThatRepairFinishes) {
    qltest::TempDir dir;
    const Chain chain = SmallChain(dir);
    ASSERT_FALSE(HasFatalFailure());
    const qltest::Snapshot snapshot({chain.parent, chain.child});
    unsigned named = 0;
    qltest::CutAtEveryPoint(snapshot, [&] { return Commit(chain.child); }, 400, [&](uint64_t, qltest::Survival) {
        bool repaired = false;
        ASSERT_TRUE(SameDisk(qltest::DiskOrRepaired(chain.child, {chain.parent, chain.child}, &repaired), chain.model));
        const std::vector<uint32_t> codes = FindingCodes(chain.child);
        // Once the child links the parent's new Time Stamp, only the space its emptying has not cut yet is left.
        if (codes.empty() || codes == std::vector<uint32_t>{QLVHD_FOUND_UNUSED_SPACE}) return;
        ++named;
        ASSERT_NO_FATAL_FAILURE(ExpectNamedAndFinishedByRepair(chain));
    });
    std::printf("[ cuts ] %u outcomes were an interrupted commit that repair finished\n", named);
    EXPECT_GT(named, 0u) << "no cut fell inside the commit's copy";
}

// The commit that repair finishes keeps commit's write order: a cut at any
// write of that repair leaves the chain reading the same, and running repair
// again (then commit, for a child whose emptying was cut) finishes.
TEST(CommitPowerLoss, RepairThatFinishesAnInterruptedCommitCutAtEveryWrite) {
    qltest::TempDir dir;
    const Chain chain = SmallChain(dir);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(CancelCommit(chain));
    const qltest::Snapshot snapshot({chain.parent, chain.child});
    const auto repair = [&] { return QlVhdRepair(chain.child.c_str(), 0, nullptr, nullptr, nullptr); };
    qltest::CutAtEveryPoint(snapshot, repair, 400, [&](uint64_t, qltest::Survival) {
        bool repaired = false;
        ASSERT_TRUE(SameDisk(qltest::DiskOrRepaired(chain.child, {chain.parent, chain.child}, &repaired), chain.model));
        const QlStatus again = repair();
        ASSERT_EQ(again.code, 0) << Describe(again);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.parent), chain.model)) << "the parent alone after repair";
        ASSERT_EQ(Commit(chain.child).code, 0);
        ExpectCommitted(chain);
    });
}

TEST(CommitFaults, EveryCallFailedInTurn) {
    qltest::TempDir dir;
    const Chain chain = SmallChain(dir);
    ASSERT_FALSE(HasFatalFailure());
    const qltest::Snapshot snapshot({chain.parent, chain.child});
    qltest::FailEveryCall(snapshot, [&] { return Commit(chain.child); },
                          [&](const qltest::Fault &, uint64_t, const QlStatus &status) {
                              // A failed system call need not fail the commit, so a status of 0 is
                              // accepted here and the content checks below apply either way.
                              if (status.code != 0) {
                                  EXPECT_TRUE(qltest::WellFormedFailure(status));
                              }
                              // Unlike after a power cut, no repair is allowed here: the chain
                              // must open as the failed commit left it.
                              ASSERT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model));
                              const QlStatus again = Commit(chain.child);
                              ASSERT_EQ(again.code, 0) << Describe(again);
                              ExpectCommitted(chain);
                          });
}

// The faults that only removal meets; the rest is the commit above.
constexpr qltest::Fault kRemoveFaults[] = {{qltest::Call::kUnlink, EIO}, {qltest::Call::kUnlink, EACCES}};

TEST(CommitFaults, RemoveWhoseDeleteFailsLeavesACommittedChain) {
    qltest::TempDir dir;
    const Chain chain = SmallChain(dir);
    const qltest::Snapshot snapshot({chain.parent, chain.child});
    qltest::FailEveryCall(snapshot, [&] { return Commit(chain.child, QLVHD_COMMIT_REMOVE); },
                          [&](const qltest::Fault &, uint64_t, const QlStatus &status) {
                              if (status.code != 0) {
                                  EXPECT_TRUE(qltest::WellFormedFailure(status));
                                  // When the delete fails the child is still there, so the chain
                                  // must read the same through it.
                                  ASSERT_TRUE(SameDisk(qltest::LibraryDisk(chain.child), chain.model));
                              }
                              const QlStatus again = Commit(chain.child, QLVHD_COMMIT_REMOVE);
                              // If the first run succeeded, the child is gone and the second run
                              // is given a missing file, so its status is checked only after a
                              // failure.
                              if (status.code != 0) {
                                  ASSERT_EQ(again.code, 0) << Describe(again);
                              }
                              EXPECT_FALSE(std::filesystem::exists(chain.child));
                              EXPECT_TRUE(SameDisk(qltest::LibraryDisk(chain.parent), chain.model));
                          },
                          kRemoveFaults);
}

TEST(CommitHostile, DamagedImagesAreRefusedOrCommittedCleanly) {
    for (const qltest::HostileCase &c : qltest::HostileCases()) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps one damaged image from affecting the next.
        qltest::TempDir dir;
        const std::string path = qltest::MakeHostileImage(dir, c);
        const Bytes before = qltest::ReadFile(path);
        const QlStatus status = Commit(path);
        // The table does not say which images must be refused. Either outcome passes, but a
        // refusal has to come before the first change to the file.
        if (status.code != 0) {
            EXPECT_TRUE(qltest::WellFormedFailure(status));
            EXPECT_EQ(qltest::ReadFile(path), before) << "a refused commit changed the file";
        }
    }
}

// ---- commit through several levels -----------------------------------------------
// top over mid2 over mid1 over base, each with random data and a block size
// of its own, committed from the top into its great-grandparent.
struct LevelsConfig {
    const char *name;
    uint32_t base_type;      // 2 fixed, 3 dynamic, 4 differencing (over a dynamic root)
    uint32_t blocks[4];      // sectors per block, base first (not for a fixed base)
    uint64_t sectors;
    bool qemu;               // qemu-img reads the base
};

constexpr LevelsConfig kLevelsConfigs[] = {
    {"same_blocks", 3, {16, 16, 16, 16}, 1024, false},
    {"mixed_blocks", 3, {128, 8, 24, 4096}, 8192, false},
    {"fixed_base_2M", 2, {0, 4096, 4096, 4096}, 16384, true},
    {"dynamic_2M", 3, {4096, 4096, 16, 4096}, 16384, true},
    {"differencing_base", 4, {64, 16, 128, 8}, 2048, false},
};

struct Levels {
    std::vector<std::string> files;  // base first, the top last
    Bytes model;                     // what the top reads
    [[nodiscard]] const std::string &base() const { return files.front(); }
    [[nodiscard]] const std::string &top() const { return files.back(); }
};

Levels MakeLevels(const qltest::TempDir &dir, const LevelsConfig &c, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Levels levels;
    const std::string root = dir.file("root.vhd");
    if (c.base_type == 4) qltest::CreateAndFill(root, CreateParams(3, c.sectors, c.blocks[0]), &levels.model, rng, 4, 8);
    const char *names[] = {"base.vhd", "mid1.vhd", "mid2.vhd", "top.vhd"};
    for (size_t i = 0; i < 4; ++i) {
        levels.files.push_back(dir.file(names[i]));
        const char *parent = i != 0 ? levels.files[i - 1].c_str() : c.base_type == 4 ? root.c_str() : nullptr;
        const QlVhdCreateParams params = parent == nullptr ? CreateParams(c.base_type, c.sectors, c.blocks[0])
                                                           : CreateParams(4, 0, c.blocks[i], parent);
        qltest::CreateAndFill(levels.files[i], params, &levels.model, rng, 4, 8);
    }
    return levels;
}

QlStatus CommitTo(const Levels &levels, uint32_t flags = 0, const std::string &base = "") {
    return QlVhdCommitTo(levels.top().c_str(), (base.empty() ? levels.base() : base).c_str(), flags, nullptr, nullptr);
}

// The base alone reads what the top read; so does every layer above it,
// each empty and linked to the Time Stamp its parent now has; check finds
// nothing in any of them.
void ExpectLevelsCommitted(const Levels &levels) {
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(levels.base()), levels.model)) << "the base alone";
    EXPECT_TRUE(FindingCodes(levels.base()).empty());
    for (size_t i = 1; i < levels.files.size(); ++i) {
        const std::string &layer = levels.files[i];
        SCOPED_TRACE(layer);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(layer), levels.model));
        EXPECT_TRUE(NoBlocks(layer));
        const Bytes bytes = qltest::ReadFile(layer);
        EXPECT_EQ(qltest::PeekBe32(bytes, vhd_header::kFileOffset + vhd_header::kParentTimeStamp), FooterStamp(levels.files[i - 1]));
        EXPECT_EQ(qltest::PeekBe32(bytes, vhd_header::kFileOffset + vhd_header::kPendingParentTimeStamp), 0u);
        std::string texts;
        EXPECT_TRUE(FindingCodes(layer, &texts).empty()) << texts;
    }
}

class CommitLevels : public ::testing::TestWithParam<LevelsConfig> {};

TEST_P(CommitLevels, BaseReadsWhatTheTopReadAndEveryLayerBetweenIsEmpty) {
    const LevelsConfig &c = GetParam();
    qltest::TempDir dir;
    const Levels levels = MakeLevels(dir, c, 21);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(SameDisk(qltest::LibraryDisk(levels.top()), levels.model));
    std::vector<uint32_t> stamps;
    for (const std::string &file : levels.files) stamps.push_back(FooterStamp(file));
    // The base is recognised as a file, whatever the path that names it.
    const std::string link = dir.file("link-to-base.vhd");
    std::filesystem::create_symlink(levels.base(), link);
    const QlStatus status = CommitTo(levels, 0, link);
    ASSERT_EQ(status.code, 0) << Describe(status);
    ExpectLevelsCommitted(levels);
    EXPECT_EQ(FooterStamp(levels.top()), stamps.back()) << "the top's own Time Stamp changed";
    for (size_t i = 0; i + 1 < levels.files.size(); ++i) {
        EXPECT_NE(FooterStamp(levels.files[i]), stamps[i]) << levels.files[i] << " kept its Time Stamp";
    }
    if (c.qemu) {
        EXPECT_TRUE(SameDisk(qltest::QemuDisk(dir, levels.base(), true), levels.model)) << "qemu-img";
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, CommitLevels, ::testing::ValuesIn(kLevelsConfigs),
                         [](const ::testing::TestParamInfo<LevelsConfig> &param) { return std::string(param.param.name); });

// Whatever read a layer below the top reads another disk now: the other
// children of the base and of the layers between refuse to open, while the
// top's own children stay linked and read as before.
TEST(CommitLevels, OtherChildrenOfTheLayersBelowTheTopGoStale) {
    qltest::TempDir dir;
    const Levels levels = MakeLevels(dir, kLevelsConfigs[0], 22);
    std::vector<std::string> stale;
    for (size_t i = 0; i + 1 < levels.files.size(); ++i) {
        stale.push_back(dir.file("sibling" + std::to_string(i) + ".vhd"));
        const QlVhdCreateParams params = CreateParams(4, 0, 16, levels.files[i].c_str());
        ASSERT_EQ(QlVhdCreate(stale.back().c_str(), &params).code, 0);
    }
    const std::string grandchild = dir.file("grandchild.vhd");
    Bytes grand_model = levels.model;
    std::mt19937_64 rng(4);
    qltest::CreateAndFill(grandchild, CreateParams(4, 0, 16, levels.top().c_str()), &grand_model, rng, 3, 8);
    ASSERT_EQ(CommitTo(levels).code, 0);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(grandchild), grand_model));
    for (const std::string &sibling : stale) {
        const QlVhdOpenOptions options = qltest::Options(2, true);
        QlVhdImage *image = nullptr;
        EXPECT_EQ(QlVhdOpen(sibling.c_str(), &options, &image).code, -87) << sibling << " still opens";
        QlVhdClose(image);
        EXPECT_EQ(FindingCodes(sibling), (std::vector<uint32_t>{QLVHD_FOUND_PARENT_TIME_STAMP, QLVHD_FOUND_DOES_NOT_OPEN}))
            << sibling;
    }
}

TEST(CommitLevels, RemoveDeletesTheTopAndTheLayersBetween) {
    qltest::TempDir dir;
    const Levels levels = MakeLevels(dir, kLevelsConfigs[1], 23);
    const QlStatus status = CommitTo(levels, QLVHD_COMMIT_REMOVE);
    ASSERT_EQ(status.code, 0) << Describe(status);
    for (size_t i = 1; i < levels.files.size(); ++i) EXPECT_FALSE(std::filesystem::exists(levels.files[i])) << levels.files[i];
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(levels.base()), levels.model));
    EXPECT_TRUE(FindingCodes(levels.base()).empty());
}

// The parent as base is the commit of old; no base at all is the same.
TEST(CommitLevels, TheParentAsBaseIsACommitIntoTheParent) {
    qltest::TempDir dir;
    const Chain chain = MakeChain(dir, kConfigs[3], 24);
    ASSERT_EQ(QlVhdCommitTo(chain.child.c_str(), chain.parent.c_str(), 0, nullptr, nullptr).code, 0);
    ExpectCommitted(chain);
    qltest::TempDir again;
    const Chain second = MakeChain(again, kConfigs[3], 24);
    ASSERT_EQ(QlVhdCommitTo(second.child.c_str(), nullptr, 0, nullptr, nullptr).code, 0);
    ExpectCommitted(second);
}

// A base that is no ancestor of the top, or a layer with no room below it,
// is refused and every file stays as it was.
TEST(CommitLevels, BaseThatIsNoAncestorIsRefusedChangingNothing) {
    qltest::TempDir dir;
    const Levels levels = MakeLevels(dir, kLevelsConfigs[0], 25);
    const std::string sibling = dir.file("sibling.vhd");
    const std::string child = dir.file("child-of-top.vhd");
    const std::string other = dir.file("other.vhd");
    const QlVhdCreateParams sibling_params = CreateParams(4, 0, 16, levels.files[1].c_str());
    const QlVhdCreateParams child_params = CreateParams(4, 0, 16, levels.top().c_str());
    const QlVhdCreateParams other_params = CreateParams(3, 1024, 16);
    ASSERT_EQ(QlVhdCreate(sibling.c_str(), &sibling_params).code, 0);
    ASSERT_EQ(QlVhdCreate(child.c_str(), &child_params).code, 0);
    ASSERT_EQ(QlVhdCreate(other.c_str(), &other_params).code, 0);
    std::vector<std::string> all = levels.files;
    all.insert(all.end(), {sibling, child, other});
    std::vector<Bytes> before;
    for (const std::string &file : all) before.push_back(qltest::ReadFile(file));
    const auto unchanged = [&] {
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(qltest::ReadFile(all[i]), before[i]) << all[i];
    };
    const struct {
        const char *what;
        std::string base;
        int32_t code;
    } cases[] = {
        {"a sibling of a layer", sibling, -87},
        {"an unrelated image", other, -87},
        {"the top itself", levels.top(), -87},
        {"a child of the top", child, -87},
        {"a file that is not there", dir.file("missing.vhd"), -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CommitTo(levels, 0, c.base).code, c.code);
        EXPECT_EQ(CommitTo(levels, QLVHD_COMMIT_REMOVE, c.base).code, c.code);
        unchanged();
    }
    // A layer between that is larger than the one below it: that one has no room for its last sectors.
    ASSERT_EQ(QlVhdResize(levels.files[2].c_str(), 2048 * 512, 0, nullptr, nullptr, nullptr).code, 0);
    QlVhdSetParentResult relinked{};  // the grown layer has a new Time Stamp
    ASSERT_EQ(QlVhdSetParent(levels.top().c_str(), levels.files[2].c_str(), QLVHD_SET_PARENT_FORCE, &relinked).code, 0);
    const Bytes grown = qltest::ReadFile(levels.files[2]);
    const Bytes top = qltest::ReadFile(levels.top());
    EXPECT_EQ(CommitTo(levels).code, -87);
    EXPECT_EQ(qltest::ReadFile(levels.files[2]), grown);
    EXPECT_EQ(qltest::ReadFile(levels.top()), top);
    EXPECT_EQ(qltest::ReadFile(levels.base()), before[0]);
}

// Stopped half way, the top reads the same; check names the interrupted
// commit, and repair finishes it into the base (not into the parent).
TEST(CommitLevels, CancelledThenFinishedByRepairOrByRunningAgain) {
    for (const bool by_repair : {true, false}) {
        SCOPED_TRACE(by_repair ? "repair" : "running again");
        qltest::TempDir dir;
        const Levels levels = MakeLevels(dir, kLevelsConfigs[1], 26);
        struct Counter {
            int calls = 0;
            static int Stop(void *context, uint64_t, uint64_t) { return ++static_cast<Counter *>(context)->calls == 3 ? 1 : 0; }
        } counter;
        ASSERT_EQ(QlVhdCommitTo(levels.top().c_str(), levels.base().c_str(), 0, Counter::Stop, &counter).code, -1223);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(levels.top()), levels.model));
        std::string texts;
        ASSERT_EQ(FindingCodes(levels.top(), &texts), std::vector<uint32_t>{QLVHD_FOUND_COMMIT_INTERRUPTED});
        EXPECT_NE(texts.find("a commit through '" + qltest::LibraryPath(levels.files[2]) + "' into '" +
                             qltest::LibraryPath(levels.base()) + "' was interrupted; run qlvhd commit again with --base '" +
                             qltest::LibraryPath(levels.base()) + "'"),
                  std::string::npos)
            << texts;
        if (by_repair) {
            std::vector<uint32_t> actions;
            QlStatus status{};
            RepairOf(levels.top(), &actions, &status);
            ASSERT_EQ(status.code, 0) << Describe(status);
            EXPECT_EQ(actions, std::vector<uint32_t>{QLVHD_REPAIRED_COMMIT_FINISHED});
        } else {
            ASSERT_EQ(CommitTo(levels).code, 0);
        }
        ExpectLevelsCommitted(levels);
    }
}

// A chain whose commit makes a few hundred writes.
Levels SmallLevels(const qltest::TempDir &dir) { return MakeLevels(dir, kLevelsConfigs[0], 27); }

// After a cut at any write the top reads what it read; check finds it clean,
// or names the interrupted commit, which repair then finishes, or finds the
// space that emptying had not cut yet; running the commit again finishes.
// Other children of the layers below the top read as they did, or refuse to
// open once their parent carries its coming Time Stamp: never another disk.
TEST(CommitLevelsPowerLoss, EveryCutReadsTheSameAndRepairOrRunningAgainFinishes) {
    qltest::TempDir dir;
    const Levels levels = SmallLevels(dir);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::pair<std::string, Bytes>> others;
    for (size_t i = 0; i + 1 < levels.files.size(); ++i) {
        const std::string sibling = dir.file("sibling" + std::to_string(i) + ".vhd");
        const QlVhdCreateParams params = CreateParams(4, 0, 16, levels.files[i].c_str());
        ASSERT_EQ(QlVhdCreate(sibling.c_str(), &params).code, 0);
        others.emplace_back(sibling, qltest::LibraryDisk(sibling));
    }
    const qltest::Snapshot snapshot(levels.files);
    unsigned named = 0;
    unsigned repairs = 0;
    qltest::CutAtEveryPoint(snapshot, [&] { return CommitTo(levels); }, 300, [&](uint64_t, qltest::Survival) {
        for (const auto &[sibling, disk] : others) {
            const std::optional<Bytes> read = qltest::OpenedDisk(sibling);
            if (read) {
                ASSERT_TRUE(SameDisk(*read, disk)) << sibling << " reads another disk";
            }
        }
        bool repaired = false;
        ASSERT_TRUE(SameDisk(qltest::DiskOrRepaired(levels.top(), levels.files, &repaired), levels.model))
            << "the top after the cut" << (repaired ? ", repaired" : "");
        repairs += repaired ? 1 : 0;
        const std::vector<uint32_t> codes = FindingCodes(levels.top());
        if (codes == std::vector<uint32_t>{QLVHD_FOUND_COMMIT_INTERRUPTED}) {
            ++named;
            std::vector<uint32_t> actions;
            QlStatus status{};
            RepairOf(levels.top(), &actions, &status);
            ASSERT_EQ(status.code, 0) << Describe(status);
            ASSERT_NO_FATAL_FAILURE(ExpectLevelsCommitted(levels));
        } else {
            ASSERT_TRUE(codes.empty() || codes == std::vector<uint32_t>{QLVHD_FOUND_UNUSED_SPACE});
        }
        const QlStatus again = CommitTo(levels);
        ASSERT_EQ(again.code, 0) << Describe(again);
        ExpectLevelsCommitted(levels);
    });
    std::printf("[ cuts ] %u outcomes were an interrupted commit that repair finished, %u opened only after repair\n",
                named, repairs);
    EXPECT_GT(named, 0u) << "no cut fell inside the commit's copy";
}

// The commit that repair finishes keeps the write order: a cut at any write
// of that repair leaves the top reading the same, and repairing again (then
// committing, for layers whose emptying was cut) finishes.
TEST(CommitLevelsPowerLoss, RepairThatFinishesItCutAtEveryWrite) {
    qltest::TempDir dir;
    const Levels levels = SmallLevels(dir);
    ASSERT_FALSE(HasFatalFailure());
    struct Counter {
        int calls = 0;
        static int Stop(void *context, uint64_t, uint64_t) { return ++static_cast<Counter *>(context)->calls == 3 ? 1 : 0; }
    } counter;
    ASSERT_EQ(QlVhdCommitTo(levels.top().c_str(), levels.base().c_str(), 0, Counter::Stop, &counter).code, -1223);
    const qltest::Snapshot snapshot(levels.files);
    const auto repair = [&] { return QlVhdRepair(levels.top().c_str(), 0, nullptr, nullptr, nullptr); };
    qltest::CutAtEveryPoint(snapshot, repair, 300, [&](uint64_t, qltest::Survival) {
        bool repaired = false;
        ASSERT_TRUE(SameDisk(qltest::DiskOrRepaired(levels.top(), levels.files, &repaired), levels.model));
        const QlStatus again = repair();
        ASSERT_EQ(again.code, 0) << Describe(again);
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(levels.base()), levels.model)) << "the base alone after repair";
        ASSERT_EQ(CommitTo(levels).code, 0);
        ExpectLevelsCommitted(levels);
    });
}

// With remove, a cut at any write leaves the base holding what the top read
// once the top is gone, else the top reading it; the same commit (while the
// top is there) or one of the topmost image left, with remove, finishes.
TEST(CommitLevelsPowerLoss, RemoveCutAtEveryWrite) {
    qltest::TempDir dir;
    const Levels levels = SmallLevels(dir);
    ASSERT_FALSE(HasFatalFailure());
    const qltest::Snapshot snapshot(levels.files);
    qltest::CutAtEveryPoint(snapshot, [&] { return CommitTo(levels, QLVHD_COMMIT_REMOVE); }, 300,
                            [&](uint64_t, qltest::Survival) {
        const auto left = std::find_if(levels.files.rbegin(), levels.files.rend() - 1,
                                       [](const std::string &f) { return std::filesystem::exists(f); });
        const std::string &reader = left == levels.files.rend() - 1 ? levels.base() : *left;
        bool repaired = false;
        ASSERT_TRUE(SameDisk(qltest::DiskOrRepaired(reader, levels.files, &repaired), levels.model)) << reader;
        if (reader != levels.base()) {
            const QlStatus again = QlVhdCommitTo(reader.c_str(), levels.base().c_str(), QLVHD_COMMIT_REMOVE, nullptr, nullptr);
            ASSERT_EQ(again.code, 0) << Describe(again);
        }
        for (size_t i = 1; i < levels.files.size(); ++i) EXPECT_FALSE(std::filesystem::exists(levels.files[i]));
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(levels.base()), levels.model));
        EXPECT_TRUE(FindingCodes(levels.base()).empty());
    });
}

TEST(CommitLevelsFaults, EveryCallFailedInTurn) {
    qltest::TempDir dir;
    const Levels levels = SmallLevels(dir);
    ASSERT_FALSE(HasFatalFailure());
    const qltest::Snapshot snapshot(levels.files);
    qltest::FailEveryCall(snapshot, [&] { return CommitTo(levels); },
                          [&](const qltest::Fault &, uint64_t, const QlStatus &status) {
                              if (status.code != 0) {
                                  EXPECT_TRUE(qltest::WellFormedFailure(status));
                              }
                              ASSERT_TRUE(SameDisk(qltest::LibraryDisk(levels.top()), levels.model));
                              const QlStatus again = CommitTo(levels);
                              ASSERT_EQ(again.code, 0) << Describe(again);
                              ExpectLevelsCommitted(levels);
                          });
}

// Deletions that fail leave the rest an empty chain over the base, which
// the same commit of the top (while it is there), or a commit with remove of
// the topmost image left, deletes.
TEST(CommitLevelsFaults, RemoveWhoseDeletesFailLeavesTheBaseHoldingEverything) {
    qltest::TempDir dir;
    const Levels levels = SmallLevels(dir);
    const qltest::Snapshot snapshot(levels.files);
    qltest::FailEveryCall(snapshot, [&] { return CommitTo(levels, QLVHD_COMMIT_REMOVE); },
                          [&](const qltest::Fault &, uint64_t, const QlStatus &status) {
                              if (status.code != 0) {
                                  EXPECT_TRUE(qltest::WellFormedFailure(status));
                              }
                              const auto left = std::find_if(levels.files.rbegin(), levels.files.rend() - 1,
                                                             [](const std::string &f) { return std::filesystem::exists(f); });
                              if (left != levels.files.rend() - 1) {
                                  ASSERT_NE(status.code, 0);
                                  ASSERT_TRUE(SameDisk(qltest::LibraryDisk(*left), levels.model)) << *left;
                                  const QlStatus again = QlVhdCommitTo(left->c_str(), levels.base().c_str(),
                                                                       QLVHD_COMMIT_REMOVE, nullptr, nullptr);
                                  ASSERT_EQ(again.code, 0) << Describe(again);
                              }
                              for (size_t i = 1; i < levels.files.size(); ++i) EXPECT_FALSE(std::filesystem::exists(levels.files[i]));
                              EXPECT_TRUE(SameDisk(qltest::LibraryDisk(levels.base()), levels.model));
                          },
                          kRemoveFaults);
}

}  // namespace

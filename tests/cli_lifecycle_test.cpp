// qlvhd commit, resize and compact, run as a program: exit statuses,
// messages, JSON read back, progress bars, and the disks checked with the
// tool's own compare and check and with qemu-img.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/cli.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using namespace qltest::cli;

using Json = nlohmann::json;
using qltest::Quote;

constexpr uint64_t kMiB = 1 << 20;
using Bytes = std::vector<uint8_t>;

class CliLifecycle : public ::testing::Test {
  protected:
    // For command lines, which also carry redirections such as <; File gives the bare path for
    // calls that open the file directly.
    std::string Q(const std::string &name) const { return Quote(dir_.file(name)); }
    std::string File(const std::string &name) const { return dir_.file(name); }

    // base.vhd (dynamic, 32 MiB) under child.vhd, each with data; flat.raw holds what the chain reads.
    void MakeChain() {
        std::mt19937_64 rng(9);
        qltest::WriteFile(File("a.raw"), qltest::RandomBytes(rng, 3 * kMiB));
        qltest::WriteFile(File("b.raw"), qltest::RandomBytes(rng, 2 * kMiB + 4096));
        Expect(0, "create " + Q("base.vhd") + " 32M");
        Expect(0, "write " + Q("base.vhd") + " 1M < " + Q("a.raw"));
        Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
        // Base holds data from 1 to 4 MiB and the child from 3 MiB to 5 MiB + 4096, so in the MiB
        // from 3 to 4 the child's bytes must win.
        Expect(0, "write " + Q("child.vhd") + " 3M < " + Q("b.raw"));
        Expect(0, "convert " + Q("child.vhd") + " " + Q("flat.raw"));
    }

    // GoogleTest makes a new fixture object for each test, so equal file names in different tests
    // do not meet.
    qltest::TempDir dir_;
};

TEST_F(CliLifecycle, HelpSaysWhatEachCommandDoes) {
    EXPECT_NE(Expect(0, "commit --help").find("stale"), std::string::npos) << "commit --help warns of stale siblings";
    EXPECT_NE(Expect(0, "resize --help").find("--shrink"), std::string::npos);
    EXPECT_NE(Expect(0, "compact --help").find("Usage:"), std::string::npos);
}

TEST_F(CliLifecycle, CommitPutsTheChainIntoTheParent) {
    MakeChain();
    // Made before the commit, so that it refers to the parent as it was then.
    Expect(0, "create " + Q("sibling.vhd") + " --parent " + Q("base.vhd"));
    const std::string output = Expect(0, "commit -p " + Q("child.vhd"));
    EXPECT_NE(output.find("100%"), std::string::npos) << "no progress bar with -p";
    Expect(0, "compare " + Q("base.vhd") + " " + Q("flat.raw"));
    Expect(0, "compare " + Q("child.vhd") + " " + Q("flat.raw"));
    Expect(0, "check " + Q("child.vhd"));
    // The child held over 2 MiB of data; a size below 1 MiB shows that commit emptied it, and the
    // compare above that it now reads through to the parent.
    EXPECT_LT(std::filesystem::file_size(File("child.vhd")), 1 * kMiB);
    Expect(1, "read " + Q("sibling.vhd") + " 0 512");  // stale: its parent changed
    // The base is a dynamic image with no parent to commit into.
    const std::string refused = Expect(1, "commit " + Q("base.vhd"));
    EXPECT_NE(refused.find("not a differencing image"), std::string::npos) << refused;
}

TEST_F(CliLifecycle, CommitRemoveDeletesTheChild) {
    MakeChain();
    const Json record = ExpectJson(0, "commit --remove --json " + Q("child.vhd"));
    EXPECT_EQ(record["removed"], true);
    EXPECT_FALSE(std::filesystem::exists(File("child.vhd")));
    Expect(0, "compare " + Q("base.vhd") + " " + Q("flat.raw"));
}

// A commit stopped after it stamped the parent (as a killed one is): check,
// set-parent and repair take the parent as open does and say what happened;
// repair finishes the commit.
TEST_F(CliLifecycle, AnInterruptedCommitIsNamedAndRepairFinishesIt) {
    MakeChain();
    const int stop_at = 2;  // the report after the first block went into the parent
    int calls = 0;
    const QlStatus cancelled = QlVhdCommit(
        File("child.vhd").c_str(), 0,
        [](void *context, uint64_t, uint64_t) {
            int &count = *static_cast<int *>(context);
            return ++count == stop_at ? 1 : 0;
        },
        &calls);
    ASSERT_EQ(cancelled.code, -1223);
    Expect(0, "compare " + Q("child.vhd") + " " + Q("flat.raw"));
    const std::string words = "' was interrupted; run qlvhd commit again";
    const std::string checked = Expect(2, "check " + Q("child.vhd"));
    EXPECT_NE(checked.find("a commit into '" + std::filesystem::canonical(File("base.vhd")).string() + words), std::string::npos)
        << checked;
    EXPECT_EQ(checked.find("is not the Time Stamp"), std::string::npos) << checked;
    const std::string relinked = Expect(0, "set-parent " + Q("child.vhd") + " " + Q("base.vhd"));
    EXPECT_NE(relinked.find(words), std::string::npos) << relinked;
    EXPECT_EQ(ExpectJson(0, "set-parent --json " + Q("child.vhd") + " " + Q("base.vhd"))["commit_interrupted"], true);
    const std::string repaired = Expect(0, "repair " + Q("child.vhd"));
    EXPECT_NE(repaired.find("finished the interrupted commit"), std::string::npos) << repaired;
    Expect(0, "compare " + Q("base.vhd") + " " + Q("flat.raw"));
    Expect(0, "compare " + Q("child.vhd") + " " + Q("flat.raw"));
    Expect(0, "check " + Q("child.vhd"));
    Expect(0, "check " + Q("base.vhd"));
}

// A child that records no Parent Time Stamp (as Windows writes it) commits;
// one larger than its parent is refused in words, changing nothing.
TEST_F(CliLifecycle, CommitOverAnUnrecordedTimeStampAndIntoTooSmallAParent) {
    MakeChain();
    std::vector<uint8_t> child = qltest::ReadFile(File("child.vhd"));
    qltest::PatchBe32(child, 512 + vhd_header::kParentTimeStamp, 0);
    qltest::ResealHeader(child);
    qltest::WriteFile(File("child.vhd"), child);
    Expect(0, "check " + Q("child.vhd"));
    Expect(0, "commit " + Q("child.vhd"));
    Expect(0, "compare " + Q("base.vhd") + " " + Q("flat.raw"));
    Expect(0, "compare " + Q("child.vhd") + " " + Q("flat.raw"));
    Expect(0, "create " + Q("big.vhd") + " --parent " + Q("base.vhd"));
    Expect(0, "resize " + Q("big.vhd") + " 64M");
    const std::vector<uint8_t> before = qltest::ReadFile(File("big.vhd"));
    const std::string refused = Expect(1, "commit " + Q("big.vhd"));
    EXPECT_NE(refused.find("larger (67108864 bytes) than its parent"), std::string::npos) << refused;
    EXPECT_EQ(qltest::ReadFile(File("big.vhd")), before);
}

// base.vhd under child.vhd under mid.vhd under top.vhd, committed from the
// top into the base at once; a base that is not in the chain is refused in words.
TEST_F(CliLifecycle, CommitThroughSeveralLevelsIntoTheBase) {
    MakeChain();
    std::mt19937_64 rng(10);
    qltest::WriteFile(File("c.raw"), qltest::RandomBytes(rng, kMiB + 512));
    Expect(0, "create " + Q("mid.vhd") + " --parent " + Q("child.vhd"));
    Expect(0, "write " + Q("mid.vhd") + " 2M < " + Q("c.raw"));
    Expect(0, "create " + Q("top.vhd") + " --parent " + Q("mid.vhd"));
    Expect(0, "write " + Q("top.vhd") + " 2560K < " + Q("a.raw"));
    Expect(0, "convert " + Q("top.vhd") + " " + Q("top.raw"));
    Expect(0, "create " + Q("sibling.vhd") + " --parent " + Q("child.vhd"));
    const std::vector<uint8_t> before = qltest::ReadFile(File("top.vhd"));
    const std::string refused = Expect(1, "commit " + Q("top.vhd") + " --base " + Q("sibling.vhd"));
    EXPECT_NE(refused.find("is not its parent or an ancestor of its parent"), std::string::npos) << refused;
    EXPECT_EQ(qltest::ReadFile(File("top.vhd")), before);
    const std::string output = Expect(0, "commit " + Q("top.vhd") + " --base " + Q("base.vhd"));
    EXPECT_NE(output.find("and the images between into"), std::string::npos) << output;
    for (const char *image : {"base.vhd", "child.vhd", "mid.vhd", "top.vhd"}) {
        Expect(0, "compare " + Q(image) + " " + Q("top.raw"));
        Expect(0, "check " + Q(image));
    }
    Expect(1, "read " + Q("sibling.vhd") + " 0 512");  // stale: its parent changed
    const Json record = ExpectJson(0, "commit --remove --json " + Q("top.vhd") + " --base " + Q("base.vhd"));
    EXPECT_EQ(record["base"], File("base.vhd"));
    for (const char *image : {"child.vhd", "mid.vhd", "top.vhd"}) EXPECT_FALSE(std::filesystem::exists(File(image))) << image;
    Expect(0, "compare " + Q("base.vhd") + " " + Q("top.raw"));
}

TEST_F(CliLifecycle, ResizeGrowsAndShrinksWhereNoDataIsLost) {
    MakeChain();
    const Json grown = ExpectJson(0, "resize --json " + Q("child.vhd") + " 1G");
    EXPECT_EQ(grown["old_size"], 32 * kMiB);
    EXPECT_EQ(grown["new_size"], 1024 * kMiB);
    EXPECT_EQ(ExpectJson(0, "info --json " + Q("child.vhd"))["virtual_size"], 1024 * kMiB);
    Expect(0, "compare " + Q("child.vhd") + " " + Q("flat.raw"));  // the grown part reads as zeros
    // No data lies past 8 MiB, yet making a disk smaller needs the flag all the same.
    const std::string without_flag = Expect(1, "resize " + Q("child.vhd") + " 8M");
    EXPECT_NE(without_flag.find("--shrink"), std::string::npos) << without_flag;
    // The chain's data ends at 5 MiB + 4096, so a cut at 4 MiB would lose some, and 4194304 is the
    // first lost byte. Status 2 tells this refusal from the missing flag's 1.
    const std::string refused = Expect(2, "resize --shrink " + Q("child.vhd") + " 4M");
    EXPECT_NE(refused.find("offset 4194304"), std::string::npos) << refused;
    const Json refusal = ExpectJson(2, "resize --shrink --json " + Q("child.vhd") + " 4M");
    EXPECT_EQ(refusal["offending_offset"], 4 * kMiB);
    // 6 MiB lies past the last data, so the same command now succeeds.
    Expect(0, "resize --shrink " + Q("child.vhd") + " 6M");
    EXPECT_EQ(ExpectJson(0, "info --json " + Q("child.vhd"))["virtual_size"], 6 * kMiB);
    Expect(1, "resize " + Q("child.vhd") + " 1000");  // not whole sectors
    Expect(0, "create " + Q("fixed.vhd") + " 4M --type fixed");
    Expect(0, "write " + Q("fixed.vhd") + " 0 < " + Q("a.raw"));
    Expect(0, "resize " + Q("fixed.vhd") + " 10M");
    // By default qemu may derive the size from the footer's geometry, which cannot express every
    // size; current_size makes it take the Current Size field.
    const qltest::CommandResult qemu = qltest::RunCommand(
        "qemu-img info --output=json --image-opts " +
        Quote("driver=vpc,force_size_calc=current_size,file.filename=" + File("fixed.vhd")));
    ASSERT_EQ(qemu.exit_code, 0) << qemu.output;
    EXPECT_EQ(Json::parse(qemu.output)["virtual-size"], 10 * kMiB);
}

TEST_F(CliLifecycle, CompactReportsWhatItGaveBack) {
    MakeChain();
    const std::string human = Expect(0, "compact " + Q("child.vhd"));
    EXPECT_NE(human.find("gave back"), std::string::npos) << human;
    Expect(0, "compare " + Q("child.vhd") + " " + Q("flat.raw"));  // the compacted parent keeps its children
    Expect(0, "compact " + Q("base.vhd"));
    // The child must still open over the compacted base, where a commit would have made it stale.
    Expect(0, "compare " + Q("child.vhd") + " " + Q("flat.raw"));
    // Taken before the resize as the reference for the last compare; flat.raw would not do, as it
    // also holds the child's data.
    Expect(0, "convert " + Q("base.vhd") + " " + Q("base.raw"));
    Expect(0, "resize " + Q("base.vhd") + " 4G");  // moves the blocks behind the grown BAT
    const Json record = ExpectJson(0, "compact --json " + Q("base.vhd"));
    EXPECT_GT(record["blocks_moved"].get<uint64_t>(), 0u);
    EXPECT_LT(record["bytes_after"].get<uint64_t>(), record["bytes_before"].get<uint64_t>());
    // The reported size must be the file's real length, not an estimate.
    EXPECT_EQ(record["bytes_after"], std::filesystem::file_size(File("base.vhd")));
    Expect(0, "check " + Q("base.vhd"));
    Expect(0, "compare " + Q("base.vhd") + " " + Q("base.raw"));
    Expect(1, "compact " + Q("missing.vhd"));
}

// discard gives a range back while the rest stays; compact refuses a fixed image, which is preallocated.
TEST_F(CliLifecycle, DiscardGivesARangeBackAndCompactRefusesFixedImages) {
    std::mt19937_64 rng(10);
    qltest::WriteFile(File("a.raw"), qltest::RandomBytes(rng, 8 * kMiB));
    Expect(0, "create " + Q("disk.vhd") + " 8M");
    Expect(0, "write " + Q("disk.vhd") + " 0 < " + Q("a.raw"));
    const std::string human = Expect(0, "discard " + Q("disk.vhd") + " 2M 4M");
    EXPECT_NE(human.find("gave back 4.0 MiB"), std::string::npos) << human;
    const Json record = ExpectJson(0, "discard --json --keep-space " + Q("disk.vhd") + " 7M 4096");
    EXPECT_EQ(record["length"], 4096u);
    EXPECT_LE(record["allocated_after"].get<uint64_t>(), record["allocated_before"].get<uint64_t>());
    Bytes expected = qltest::ReadFile(File("a.raw"));
    std::fill_n(expected.begin() + 2 * kMiB, 4 * kMiB, uint8_t{0});
    std::fill_n(expected.begin() + 7 * kMiB, 4096, uint8_t{0});
    qltest::WriteFile(File("b.raw"), expected);
    Expect(0, "compare " + Q("disk.vhd") + " " + Q("b.raw"));
    Expect(0, "check " + Q("disk.vhd"));
    EXPECT_NE(Expect(1, "discard " + Q("disk.vhd") + " 100 512").find("whole 512-byte sectors"), std::string::npos);
    EXPECT_NE(Expect(1, "discard " + Q("disk.vhd") + " 7M 2M").find("past the end"), std::string::npos);
    Expect(1, "discard --keep-space --no-zero " + Q("disk.vhd") + " 0 512");
    // write --discard: the zeros of the input over data are discarded, the rest written.
    Bytes input = qltest::RandomBytes(rng, kMiB + 4000);
    std::fill_n(input.begin() + 1000, kMiB, uint8_t{0});
    qltest::WriteFile(File("c.raw"), input);
    const uint64_t before = qltest::AllocatedBytes(File("disk.vhd"));
    Expect(0, "write --discard " + Q("disk.vhd") + " 6M < " + Q("c.raw"));  // over data
    std::copy(input.begin(), input.end(), expected.begin() + 6 * kMiB);
    qltest::WriteFile(File("b.raw"), expected);
    Expect(0, "compare " + Q("disk.vhd") + " " + Q("b.raw"));
    Expect(0, "check " + Q("disk.vhd"));
    EXPECT_LE(qltest::AllocatedBytes(File("disk.vhd")) + kMiB - 8192, before) << "the zeros were written, not discarded";
    Expect(0, "create --type fixed " + Q("fixed.vhd") + " 4M");
    EXPECT_NE(Expect(1, "compact " + Q("fixed.vhd")).find("fixed images are preallocated by design"), std::string::npos);
    Expect(0, "discard " + Q("fixed.vhd") + " 1M 1M");
}

}  // namespace

// qlvhd repair, check --repair and set-parent, run as a program: what they
// print, their JSON, their exit statuses (as docs/cli.md lists them) and the
// images they leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/vhd_format.h"
#include "support/image_builder.h"
#include "support/cli.h"
#include "support/test_support.h"

namespace {

using namespace qltest::cli;

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using qltest::Quote;

// Damages or relinks small images and checks both what the tool says and which bytes it leaves.
// MakeImage converts known content into a dynamic image and returns that content, so a test can
// read the disk back and compare. The repair tests patch a copy of the file's bytes in memory,
// write it out and run the command on it. The set-parent tests put an empty child over such an
// image, so that what the child reads comes from its parent. Where a command must refuse or only
// report, the file is compared with its bytes from before.
constexpr uint64_t kMiB = 1 << 20;

class CliOpsTest : public ::testing::Test {
  protected:
    std::string File(const std::string &name) const { return dir_.file(name); }
    // Quoted for command lines; File alone goes to calls that take a path directly.
    std::string Q(const std::string &name) const { return Quote(File(name)); }
    // An 8 MiB dynamic image with data in its second and last MiB.
    Bytes MakeImage(const std::string &name) {
        // The fixed seed and the zero gaps give a known layout: with 1 MiB blocks the table has
        // eight entries, of which 1 and 7 hold data and the others are unused. Tests that patch
        // table entries count on this.
        std::mt19937_64 rng(3);
        Bytes content(8 * kMiB, 0);
        const Bytes data = qltest::RandomBytes(rng, kMiB);
        std::copy(data.begin(), data.end(), content.begin() + kMiB);
        std::copy(data.begin(), data.end(), content.end() - kMiB);
        qltest::WriteFile(File("content.raw"), content);
        // The block size is given so that the entry numbers patched below do not hang on the
        // tool's default.
        Expect(0, "convert --type dynamic --block-size 1M " + Q("content.raw") + " " + Q(name));
        return content;
    }

    qltest::TempDir dir_;
};

TEST_F(CliOpsTest, RepairSaysWhatItDidAndChecksTheResult) {
    const Bytes content = MakeImage("image.vhd");
    const Bytes clean = qltest::ReadFile(File("image.vhd"));
    Bytes damaged = clean;
    damaged.insert(damaged.end(), 3 * kMiB, uint8_t{0x33});  // junk past the footer: the file no longer ends in one
    // Both spellings must do the same repair and print the same lines.
    const struct {
        const char *command;
        const char *verb;
    } forms[] = {{"repair", "Repaired at offset "}, {"check --repair", "Repaired at offset "}};
    for (const auto &form : forms) {
        SCOPED_TRACE(form.command);
        // Written anew for each form, as the one before has already repaired the file.
        qltest::WriteFile(File("image.vhd"), damaged);
        Expect(2, "check " + Q("image.vhd"));
        const std::string output = Expect(0, std::string(form.command) + " " + Q("image.vhd"));
        EXPECT_NE(output.find(form.verb), std::string::npos) << output;
        // The 3 MiB of junk are 3145728 bytes; the message must name exactly what was added.
        EXPECT_NE(output.find("cut " + std::to_string(3 * kMiB) + " bytes past the last block"), std::string::npos) << output;
        EXPECT_NE(output.find("No errors were found on the image."), std::string::npos) << output;
        // Byte for byte the image from before the damage, so the repair may not leave even a new
        // Time Stamp in the footer.
        EXPECT_EQ(qltest::ReadFile(File("image.vhd")), clean);
    }
    Expect(0, "read " + Q("image.vhd") + " 0 8M > " + Q("back.raw"));
    EXPECT_EQ(qltest::ReadFile(File("back.raw")), content);
    // A second run must find a sound image and leave nothing to do.
    const std::string again = Expect(0, "repair " + Q("image.vhd"));
    EXPECT_NE(again.find("Nothing to repair."), std::string::npos) << again;
}

TEST_F(CliOpsTest, RepairJsonAndDryRun) {
    MakeImage("image.vhd");
    Bytes bytes = qltest::ReadFile(File("image.vhd"));
    // The table starts at 1536 with 4 bytes an entry, so entry 5 lies at 1556. The sector number
    // stored there is about 8 GiB into a file of little more than 2 MiB.
    qltest::PatchBe32(bytes, 1536 + 4 * 5, 0x00FFFFF0);  // an unused entry of block 5 pointing past the end
    // This is byte 312 of the 512-byte footer, in its reserved part: the cookie stays intact and
    // only the checksum no longer fits. The copy at offset 0 is untouched, so there is something
    // to rebuild from.
    bytes[bytes.size() - 200] ^= 1;                       // and a damaged trailing footer
    qltest::WriteFile(File("image.vhd"), bytes);
    // Status 2, because the dry run lists the repairs but the damage is still there.
    const Json dry = ExpectJson(2, "repair --dry-run --json " + Q("image.vhd"));
    EXPECT_EQ(dry["dry_run"], true);
    // Must stop the test on another count, as the lines below index both entries.
    ASSERT_EQ(dry["repairs"].size(), 2u) << dry.dump(2);
    EXPECT_EQ(dry["repairs"][0]["action"], "bat-entry-cleared");
    EXPECT_EQ(dry["repairs"][0]["offset"], 1536 + 20);
    EXPECT_EQ(dry["repairs"][1]["action"], "trailing-footer-rebuilt");
    EXPECT_GT(dry["check"]["corruptions"].get<int>(), 0) << "a dry run leaves the damage";
    EXPECT_EQ(qltest::ReadFile(File("image.vhd")), bytes);
    // The dry run left the file as it was, so this run meets the same two faults.
    const Json done = ExpectJson(0, "repair --json " + Q("image.vhd"));
    EXPECT_EQ(done["blocks_cleared"], 1);
    // A cleared entry counts as one whole block, here 1 MiB, although block 5 held no data.
    EXPECT_EQ(done["bytes_lost"], kMiB);
    EXPECT_EQ(done["check"]["corruptions"], 0);
    EXPECT_EQ(done["check"]["leaks"], 0);
}

// The qemu fixture's footer copies agree but for a wrong Checksum: check
// names that as its fault, repair gives it back, and qemu-img reads the image.
TEST_F(CliOpsTest, RepairGivesBackAChecksumThatIsTheOnlyFault) {
    const std::string path = qltest::UnpackFixture(dir_, "qemu-dynamic-100k.vhd.gz");
    EXPECT_NE(qltest::RunCommand("qemu-img info -f vpc " + Quote(path)).exit_code, 0) << "qemu-img refuses it as it is";
    const std::string checked = Expect(2, "check " + Quote(path));
    EXPECT_NE(checked.find("both footer copies have Checksum 0xfffff683 where their bytes give 0xffffef25"), std::string::npos)
        << checked;
    EXPECT_NE(checked.find("2 corruptions"), std::string::npos) << "the Checksum and the refused open it causes\n" << checked;
    const std::string repaired = Expect(0, "repair " + Quote(path));
    EXPECT_NE(repaired.find("gave both footer copies their Checksum back"), std::string::npos) << repaired;
    EXPECT_NE(Expect(0, "check " + Quote(path)).find("No errors were found"), std::string::npos);
    const qltest::CommandResult qemu = qltest::RunCommand("qemu-img info -f vpc " + Quote(path));
    EXPECT_EQ(qemu.exit_code, 0) << qemu.output;
}

TEST_F(CliOpsTest, RepairExitStatuses) {
    MakeImage("image.vhd");
    const Bytes clean = qltest::ReadFile(File("image.vhd"));
    // A lost entry of an allocated block (not the last) leaves its data as
    // leaked space, which repair gives back as compact does: clean afterwards.
    Bytes leaked = clean;
    // Entry 1 at offset 1540 belongs to the second MiB, which does hold data.
    qltest::PatchBe32(leaked, 1536 + 4 * 1, 0x00FFFFF0);
    qltest::WriteFile(File("leaked.vhd"), leaked);
    // Status 0 says that the image is consistent again, not that the second MiB's content came
    // back.
    Expect(0, "repair " + Q("leaked.vhd"));
    EXPECT_LT(std::filesystem::file_size(File("leaked.vhd")), leaked.size());
    // Both footers gone: refused, nothing changed.
    Bytes hopeless = clean;
    // Flipping the lowest bit of the first byte turns the cookie's c into b, in the copy at 0 and
    // then in the trailing footer, so neither passes as a footer.
    hopeless[0] ^= 1;
    hopeless[hopeless.size() - 512] ^= 1;
    qltest::WriteFile(File("hopeless.vhd"), hopeless);
    const std::string refused = Expect(2, "repair " + Q("hopeless.vhd"));
    EXPECT_NE(refused.find("qlvhd: cannot repair"), std::string::npos) << refused;
    EXPECT_NE(refused.find("neither footer copy is sound"), std::string::npos) << refused;
    EXPECT_NE(refused.find("the file was not changed"), std::string::npos) << refused;
    EXPECT_EQ(qltest::ReadFile(File("hopeless.vhd")), hopeless);
    // Errors that are not about the image: 1.
    const std::string missing = Expect(1, "repair " + Q("missing.vhd"));
    EXPECT_NE(missing.find("file not found (code -2"), std::string::npos) << missing;
}

TEST_F(CliOpsTest, SetParentRelinksAMovedParent) {
    const Bytes content = MakeImage("base.vhd");
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    std::filesystem::create_directories(File("elsewhere"));
    std::filesystem::rename(File("base.vhd"), File("elsewhere/base-renamed.vhd"));
    Expect(1, "read " + Q("child.vhd") + " 0 512");
    const std::string output = Expect(0, "set-parent " + Q("child.vhd") + " " + Q("elsewhere/base-renamed.vhd"));
    EXPECT_NE(output.find("now names its parent"), std::string::npos) << output;
    Expect(0, "read " + Q("child.vhd") + " 0 8M > " + Q("back.raw"));
    EXPECT_EQ(qltest::ReadFile(File("back.raw")), content);
    const Json info = ExpectJson(0, "info --json " + Q("child.vhd"));
    EXPECT_EQ(info["parent"]["matches"], true);
    EXPECT_EQ(info["parent"]["locators"][1]["path"], ".\\elsewhere\\base-renamed.vhd");
    Expect(0, "check " + Q("child.vhd"));
}

TEST_F(CliOpsTest, SetParentRefusesAnotherIdentityUnlessForced) {
    MakeImage("base.vhd");
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    // The same size as the base, so that the refusal can only be about identity.
    Expect(0, "create " + Q("other.vhd") + " 8M");
    const Bytes before = qltest::ReadFile(File("child.vhd"));
    const std::string refused = Expect(1, "set-parent " + Q("child.vhd") + " " + Q("other.vhd"));
    EXPECT_NE(refused.find("is not the parent it was made over: its Unique Id"), std::string::npos) << refused;
    EXPECT_NE(refused.find("--force"), std::string::npos) << refused;
    // The check must come before any write: a refused relink leaves the child's bytes alone.
    EXPECT_EQ(qltest::ReadFile(File("child.vhd")), before);
    // Standard error (the warning) and the JSON on standard output arrive together.
    const std::string forced = Expect(0, "set-parent --force --json " + Q("child.vhd") + " " + Q("other.vhd"));
    EXPECT_NE(forced.find("qlvhd: warning: "), std::string::npos) << forced;
    EXPECT_NE(forced.find("up to you"), std::string::npos) << forced;
    const Json record = Json::parse(forced.substr(forced.find('{')), nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << forced;
    EXPECT_EQ(record["relinked"], true);
    EXPECT_EQ(record["unique_id_differed"], true);
    // A forced relink must also take over the new parent's identity, or the child would not match
    // it afterwards.
    EXPECT_EQ(ExpectJson(0, "info --json " + Q("child.vhd"))["parent"]["matches"], true);
}

TEST_F(CliOpsTest, SetParentMistakesSayWhatIsWrong) {
    MakeImage("base.vhd");
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    // A parent handed over as the child, one file given twice, and a parent that does not exist:
    // each has its own message but the same status 1.
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"set-parent " + Q("base.vhd") + " " + Q("child.vhd"), "it is not a differencing image"},
        {"set-parent " + Q("child.vhd") + " " + Q("child.vhd"), "CHILD and PARENT are the same file"},
        {"set-parent " + Q("child.vhd") + " " + Q("missing.vhd"), "file not found (code -2"},
    };
    for (const auto &c : cases) {
        const std::string output = Expect(1, c.arguments);
        EXPECT_NE(output.find(c.message), std::string::npos) << c.arguments << "\n" << output;
        // rfind with position 0 matches only at the start, so the output must begin with the
        // program's name.
        EXPECT_EQ(output.rfind("qlvhd: ", 0), 0u) << output;
    }
}

TEST_F(CliOpsTest, HelpDescribesTheNewCommands) {
    for (const char *command : {"repair", "set-parent"}) {
        const std::string output = Expect(0, std::string(command) + " --help");
        EXPECT_NE(output.find("Usage:"), std::string::npos) << output;
    }
    // The help must state the same statuses that RepairExitStatuses checks.
    EXPECT_NE(Expect(0, "repair --help").find("exit 0 clean, 2 corruption left or refused"), std::string::npos);
    EXPECT_NE(Expect(0, "check --help").find("--repair"), std::string::npos);
    EXPECT_NE(Expect(0, "set-parent --help").find("--force"), std::string::npos);
}

}  // namespace

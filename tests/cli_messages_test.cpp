// Messages that a new user meets first, each one sentence that names the
// thing: who holds a locked file, a missing folder, a file that is no VHD, a
// target that cannot hold a disk, a build tree without the nbdkit plugin.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "support/cli.h"
#include "support/test_support.h"

namespace {

using namespace qltest::cli;
using qltest::Quote;

const std::string kTool = std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd";

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
bool OneLine(const std::string &text) { return std::count(text.begin(), text.end(), '\n') == 1; }

class CliMessagesTest : public ::testing::Test {
  protected:
    std::string File(const std::string &name) const { return dir_.file(name); }
    std::string Q(const std::string &name) const { return Quote(File(name)); }
    void Random(const std::string &name, size_t size) {
        std::mt19937_64 rng(7);
        qltest::WriteFile(File(name), qltest::RandomBytes(rng, size));
    }

    qltest::TempDir dir_;
};

// The lock is flock's: the kernel's table of locks names the process that holds it.
TEST_F(CliMessagesTest, ALockedFileNamesTheProgramThatHoldsIt) {
    Expect(0, "create " + Q("held.vhd") + " 4M");
    Random("held.raw", 4096);
    const struct {
        std::string lock;
        std::string command;
        std::string holds;
    } cases[] = {
        {"-x", "info " + Q("held.vhd"), "holds it for writing"},
        {"-x", "resize " + Q("held.vhd") + " 8M", "holds it for writing"},
        {"-s", "write " + Q("held.vhd") + " 0 < " + Q("held.raw"), "holds it for reading"},
        {"-x", "convert " + Q("held.vhd") + " " + Q("held.raw"), "holds it for writing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const std::string held = c.command.find("convert") == 0 ? "held.raw" : "held.vhd";
        const qltest::CommandResult refused =
            qltest::RunCommand("flock " + c.lock + " " + Q(held) + " " + Quote(kTool) + " " + c.command);
        EXPECT_EQ(refused.exit_code, 1) << refused.output;
        EXPECT_TRUE(std::regex_search(refused.output, std::regex("the file is in use: process [0-9]+ \\(flock\\) " + c.holds)))
            << refused.output;
        EXPECT_TRUE(OneLine(refused.output)) << refused.output;
        EXPECT_FALSE(Contains(refused.output, "not known")) << refused.output;
    }
}

TEST_F(CliMessagesTest, AMissingFolderIsNamed) {
    Random("src.raw", 4096);
    for (const std::string &command : {"create " + Q("sub/x.vhd") + " 1M", "convert " + Q("src.raw") + " " + Q("sub/x.vhd"),
                                      "convert " + Q("src.raw") + " " + Q("sub/x.raw")}) {
        SCOPED_TRACE(command);
        const std::string output = Expect(1, command);
        EXPECT_TRUE(Contains(output, "'" + File("sub/x.") + (Contains(command, "x.raw") ? "raw" : "vhd") +
                                         "': the folder '" + File("sub") + "' does not exist"))
            << output;
        EXPECT_TRUE(OneLine(output)) << output;
        EXPECT_FALSE(std::filesystem::exists(File("sub")));
    }
}

TEST_F(CliMessagesTest, InfoOnAFileThatIsNoVhdSaysWhatCheckSays) {
    Random("noise.bin", 65536);
    const std::string check = Expect(1, "check " + Q("noise.bin"));
    const std::string info = Expect(1, "info " + Q("noise.bin"));
    const std::string why = "': it is not a VHD image: its 65536 bytes have no VHD footer at the end or start and no "
                            "dynamic header (convert, compare, read and write take raw disks)\n";
    EXPECT_EQ(check, "qlvhd: cannot check '" + File("noise.bin") + why);
    EXPECT_EQ(info, "qlvhd: cannot describe '" + File("noise.bin") + why);
}

TEST_F(CliMessagesTest, ConvertRefusesTargetsThatCannotHoldADisk) {
    Random("src.raw", 4096);
    std::filesystem::create_directory(File("folder"));
    for (const std::string &target : {std::string("/dev/null"), File("folder")}) {
        SCOPED_TRACE(target);
        const std::string output = Expect(1, "convert " + Q("src.raw") + " " + Quote(target));
        EXPECT_TRUE(Contains(output, "qlvhd: convert: will not write '" + target + "': it is a ")) << output;
        EXPECT_TRUE(Contains(output, ": a target that holds a disk is a file or a block device")) << output;
        EXPECT_TRUE(OneLine(output)) << output;
    }
}

// A tool run from a build tree that lacks the plugin says how to build it, before anything else.
TEST_F(CliMessagesTest, MountInABuildTreeWithoutThePluginSaysHowToBuildIt) {
    std::filesystem::create_directories(File("tree/tools"));
    std::filesystem::copy_file(kTool, File("tree/tools/qlvhd"));
    qltest::WriteFile(File("tree/CMakeCache.txt"), {});
    Expect(0, "create " + Q("disk.vhd") + " 1M");
    std::filesystem::create_directory(File("mnt"));
    const qltest::CommandResult result =
        qltest::RunCommand("env -u QLVHD_NBDKIT_PLUGIN " + Q("tree/tools/qlvhd") + " mount " + Q("disk.vhd") + " " + Q("mnt"));
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_EQ(result.output, "qlvhd: cannot mount: this qlvhd runs from the build tree '" + File("tree") +
                                 "', where the nbdkit plugin is not built: build it with 'cmake --build " + File("tree") +
                                 " --target nbdkit-qlvhd-plugin' (cmake finds nbdkit's header once the Debian package "
                                 "nbdkit-plugin-dev is installed), or give --plugin PATH (--plugin qlvhd: the installed one)\n");
}

}  // namespace

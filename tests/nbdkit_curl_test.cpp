// The nbdkit filter over nbdkit's curl plugin, against lighttpd serving a
// folder on 127.0.0.1: images read by qemu-img, nbdcopy and nbdinfo --map
// hold the bytes that `qlvhd convert X raw` writes and the extents that our
// plugin reports for the local file; damaged images are refused at
// connection without bringing nbdkit down; the cow filter above gives a
// writable overlay over the read-only HTTP source.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/cli.h"
#include "support/hostile_images.h"
#include "support/http_server.h"
#include "support/nbd_server.h"
#include "support/test_support.h"

namespace {

using qltest::Bounded;
using qltest::CommandResult;
using qltest::Quote;
using qltest::ReadFile;
using qltest::RunCommand;
using qltest::TempDir;
using Bytes = std::vector<uint8_t>;

const std::string kPlugin = std::string(QLVHD_BINARY_DIR) + "/nbdkit/nbdkit-qlvhd-plugin.so";

using CurlTest = qltest::CurlFilterTest;

// The disk as the command-line tool exports it from the local file.
Bytes ToolDisk(const TempDir &dir, const std::string &path) {
    const std::string out = dir.file("tool.raw");
    const CommandResult r = qltest::cli::Tool("convert " + Quote(path) + " " + Quote(out) + " --type raw");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return ReadFile(out);
}

// Our plugin's extents of the local file, as nbdinfo --map prints them.
std::string PluginMap(const std::string &path) {
    const CommandResult r = RunCommand(Bounded("nbdkit -U - -r " + Quote(kPlugin) + " file=" + Quote(path) +
                                               " --run 'nbdinfo --map \"$uri\"' 2>&1"));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
}

// A dynamic image (or a child of `parent`) made by the tool, with random data
// in a few places: whole blocks, pieces of blocks, holes between them.
void MakeImage(const TempDir &dir, const std::string &path, const std::string &parent, uint64_t seed) {
    const std::string create = parent.empty() ? "create " + Quote(path) + " 24M --type dynamic"
                                              : "create " + Quote(path) + " --parent " + Quote(parent);
    const CommandResult created = qltest::cli::Tool(create);
    ASSERT_EQ(created.exit_code, 0) << created.output;
    std::mt19937_64 rng(seed);
    const std::string piece = dir.file("piece.bin");
    for (const auto &[offset, length] : {std::pair<uint64_t, size_t>{seed * 4096, 3 << 20},
                                         {(uint64_t{9} << 20) + seed * 512, 70000},
                                         {(uint64_t{20} << 20) - seed * 8192, 8192}}) {
        qltest::WriteFile(piece, qltest::RandomBytes(rng, length));
        const CommandResult r = qltest::cli::Tool("write " + Quote(path) + " " + std::to_string(offset) + " <" + Quote(piece));
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
}

// Three clients, each reading the export into a file of its own.
constexpr const char *kReaders =
    "qemu-img convert -f raw \"$uri\" -O raw qemu.raw && nbdcopy \"$uri\" nbdcopy.raw && nbdinfo --map \"$uri\" >map.txt";

// Reads the served image `name` (whose local copy is at `path`) through the
// filter and checks it against the tool's export and our plugin's extents.
void ExpectReadsAsTheTool(const CurlTest &test, const TempDir &dir, const std::string &name, const std::string &path,
                          const std::string &params) {
    const CommandResult r = test.Over(name, params, "cd " + Quote(dir.path().string()) + " && " + kReaders);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const Bytes expected = ToolDisk(dir, path);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(ReadFile(dir.file("qemu.raw")) == expected) << "qemu-img read other bytes";
    EXPECT_TRUE(ReadFile(dir.file("nbdcopy.raw")) == expected) << "nbdcopy read other bytes";
    const Bytes map = ReadFile(dir.file("map.txt"));
    const std::string served_map(map.begin(), map.end());
    EXPECT_NE(served_map.find("hole"), std::string::npos) << served_map;
    EXPECT_EQ(served_map, PluginMap(path));
}

TEST_F(CurlTest, DynamicImageMadeByTheTool) {
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("disk.vhd"), "", 1));
    ExpectReadsAsTheTool(*this, dir_, "disk.vhd", served("disk.vhd"), "");
}

// Blocks laid out with gaps and out of index order, as Windows writes them.
TEST_F(CurlTest, WindowsFixture) {
    const std::string unpacked = qltest::UnpackFixture(dir_, "windows-dynamic-512m.vhd.gz");
    std::filesystem::rename(unpacked, served("windows.vhd"));
    ExpectReadsAsTheTool(*this, dir_, "windows.vhd", served("windows.vhd"), "");
    EXPECT_EQ(qltest::Sha256Hex(ReadFile(dir_.file("qemu.raw"))),
              "c461afded0b54cc1cfb5441e08f4d7f9d699d2eff7d9526d1cf6ad227da26683");
}

// A chain of three served side by side: the child over HTTP, its parent given
// by parent= as a local file, whose own parent the library finds by its locators.
TEST_F(CurlTest, ChainWithItsParentBesideIt) {
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("base.vhd"), "", 1));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("mid.vhd"), served("base.vhd"), 2));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("top.vhd"), served("mid.vhd"), 3));
    const Bytes before = ReadFile(served("mid.vhd"));
    ExpectReadsAsTheTool(*this, dir_, "top.vhd", served("top.vhd"), "parent=" + Quote(served("mid.vhd")));
    EXPECT_TRUE(ReadFile(served("mid.vhd")) == before) << "reading the chain changed the parent";
}

// The same chain with its parent at a URL: made in another folder, so that
// their locators name files that are gone, and each parent is found beside
// its child on the server.
TEST_F(CurlTest, ChainWithItsParentAtAUrl) {
    const std::string made = dir_.file("made");
    std::filesystem::create_directory(made);
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, made + "/base.vhd", "", 1));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, made + "/mid.vhd", made + "/base.vhd", 2));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, made + "/top.vhd", made + "/mid.vhd", 3));
    for (const char *name : {"base.vhd", "mid.vhd", "top.vhd"}) std::filesystem::rename(made + "/" + name, served(name));
    ExpectReadsAsTheTool(*this, dir_, "top.vhd", served("top.vhd"), "parent=" + Quote(web_.url("mid.vhd")));
}

TEST_F(CurlTest, ParentUrlThatIsMissingOrNotTheParentIsRefused) {
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("base.vhd"), "", 1));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("mid.vhd"), served("base.vhd"), 2));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("top.vhd"), served("mid.vhd"), 3));
    for (const char *parent : {"gone.vhd", "base.vhd"}) {
        SCOPED_TRACE(parent);
        const CommandResult r = Over("top.vhd", "parent=" + Quote(web_.url(parent)), "nbdinfo --size \"$uri\"", "-r");
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find("qlvhd filter:"), std::string::npos) << r.output;
    }
}

// The cow filter above the read-only source: the client reads back what it
// wrote, into a hole and over data, and the served file stays as it was.
TEST_F(CurlTest, CowAboveGivesWritableOverlay) {
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("disk.vhd"), "", 1));
    const Bytes before = ReadFile(served("disk.vhd"));
    const CommandResult r = Over("disk.vhd", "",
                                 "qemu-io -f raw -c 'write -P 0x3c 16M 4096' -c 'write -P 0x5a 4096 8192' "
                                 "-c 'read -P 0x3c 16M 4096' -c 'read -P 0x5a 4096 8192' -c flush \"$uri\"",
                                 "--filter=cow");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("read 4096/4096"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("read 8192/8192"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Pattern verification failed"), std::string::npos) << r.output;
    EXPECT_TRUE(ReadFile(served("disk.vhd")) == before) << "the overlay wrote into the served image";
}

bool LibraryOpens(const std::string &path) {
    const QlVhdOpenOptions options = qltest::Options(16, true);
    QlVhdImage *image = nullptr;
    const bool opened = QlVhdOpen(path.c_str(), &options, &image).code == 0;
    QlVhdClose(image);
    return opened;
}

// A client's connection fails with the filter's reason in nbdkit's log, and
// nbdkit itself lives on: --run then exits with nbdinfo's status 1, not a signal's.
void ExpectRefused(const CurlTest &test, const std::string &name, const std::string &params) {
    const CommandResult r = test.Over(name, params, "nbdinfo --size \"$uri\"", "-r");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("qlvhd filter:"), std::string::npos) << r.output;
}

// The damaged images of the hostile table that the library refuses, a file of
// random bytes and an image cut short.
TEST_F(CurlTest, DamagedImagesAreRefusedAtConnection) {
    int refused = 0;
    for (const auto &c : qltest::HostileCases()) {
        SCOPED_TRACE(c.name);
        TempDir made;
        const std::string path = qltest::MakeHostileImage(made, c);
        if (LibraryOpens(path)) continue;
        const std::string name = "hostile-" + std::to_string(refused++) + ".vhd";
        std::filesystem::copy_file(path, served(name));
        ExpectRefused(*this, name,
                      c.disk_type == QLVHD_DISK_DIFFERENCING ? "parent=" + Quote(made.file("parent.vhd")) : "");
    }
    EXPECT_GT(refused, 10);

    std::mt19937_64 rng(9);
    qltest::WriteFile(served("junk.vhd"), qltest::RandomBytes(rng, 1 << 20));
    ExpectRefused(*this, "junk.vhd", "");

    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("cut.vhd"), "", 1));
    std::filesystem::resize_file(served("cut.vhd"), (1 << 20) + 100);
    ASSERT_FALSE(LibraryOpens(served("cut.vhd")));
    ExpectRefused(*this, "cut.vhd", "");
}

}  // namespace

// The qlvhd tool as a new user meets it: the sizes and block sizes people
// type, messages in the words of the situation, nothing changed or left
// behind unless something is written, convert into existing disks, shared
// reads of images in use, and the JSON of every reporting command (its field
// names documented in docs/cli.md).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/test_support.h"

namespace {

using namespace qltest::cli;

using Json = nlohmann::json;
using qltest::Quote;
using qltest::ReadFile;
using qltest::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1 << 20;
const std::string kTool = std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd";

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// gtest builds a new fixture for each test, so each one has its own TempDir and may reuse names
// such as src.raw. File gives the plain path, for C++ file calls and for the text expected in
// messages; Q gives the same path quoted for the shell. Mixing them up would put quotes into file
// names or leave a path open to word splitting.
class CliUxTest : public ::testing::Test {
  protected:
    std::string File(const std::string &name) const { return dir_.file(name); }
    std::string Q(const std::string &name) const { return Quote(File(name)); }
    bool Exists(const std::string &name) const { return std::filesystem::exists(File(name)); }
    // A raw file of random bytes.
    void Random(const std::string &name, size_t size, uint64_t seed = 1) {
        std::mt19937_64 rng(seed);
        qltest::WriteFile(File(name), qltest::RandomBytes(rng, size));
    }

    TempDir dir_;
};

TEST_F(CliUxTest, SizesAsPeopleTypeThem) {
    // Suffixes are powers of 1024 in all the spellings here and in either case: 10g and 10GB both
    // give 10240 MiB, not 10^10 bytes. A plain number counts bytes, and a fraction is accepted
    // when it comes out whole, as 1.5K does at 1536. 2040G is the largest size a dynamic image
    // takes.
    const struct {
        const char *text;
        uint64_t bytes;
    } accepted[] = {
        {"1.5G", 1536 * kMiB}, {"10g", 10240 * kMiB}, {"1MiB", kMiB},       {"10GB", 10240 * kMiB},
        {"1536", 1536},        {"0x100000", kMiB},    {"1.5K", 1536},        {"2kb", 2048},
        {"0.5m", kMiB / 2},    {"3KIB", 3072},        {"2040G", 2040ull << 30},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.text);
        Expect(0, "create " + Q("sized.vhd") + " " + c.text);
        EXPECT_EQ(ExpectJson(0, "info --json " + Q("sized.vhd"))["virtual_size"], c.bytes);
    }
    // The texts fail for different reasons: 12Q has an unknown suffix, 1.5 and 0.3K (307.2 bytes)
    // leave part of a byte, 1e6 is exponent notation, G and 0x have no digits, and 1GiBs has a
    // letter too many. 16EiB is 2^64, one more than a uint64_t holds, and the row of nines is
    // larger still.
    for (const char *text : {"12Q", "1.5", "0.3K", "1e6", "-1", "G", "1.5.5G", "99999999999999999999", "16EiB", "1 G",
                             "0x", "1GiBs"}) {
        SCOPED_TRACE(text);
        // Quoting keeps '1 G' one argument; bare, the shell would hand over 1 and G separately and
        // the size parser would never see the space.
        const std::string output = Expect(1, "create " + Q("refused.vhd") + " " + Quote(text));
        EXPECT_TRUE(Contains(output, "(1.5G, 10g, 1MiB, 10GB)")) << output;
        EXPECT_FALSE(Exists("refused.vhd"));
    }
}

TEST_F(CliUxTest, SizesAndBlockSizesOutsideTheFormatAreRefusedBeforeAFileIsMade) {
    // 2041G lies one GiB above the dynamic limit but is still below the 2 TiB of fixed images,
    // which is why the fixed case needs 2049G. 768K and 3M are multiples of 512 bytes yet no
    // powers of two, so a check for whole sectors alone would let them through. OUT, SRC, EMPTY
    // and HUGE stand for paths filled in by the loop below.
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"create OUT 0", "SIZE '0' is too small: a size must be at least one sector (512 bytes)"},
        {"create OUT 1000", "is not a whole number of 512-byte sectors (1000 bytes)"},
        {"create OUT 2041G", "over the limit of dynamic images, 2040 GiB (2190433320960 bytes)"},
        {"create OUT 2049G --type fixed", "over the limit of fixed images, 2 TiB (2199023255552 bytes)"},
        {"create OUT 8M --block-size 3M", "--block-size '3M' is not a block size: give a power of two from 512 bytes to 256 MiB"},
        {"create OUT 8M --block-size 512M", "a power of two from 512 bytes to 256 MiB"},
        {"create OUT 8M --block-size 256", "a power of two from 512 bytes to 256 MiB"},
        {"convert SRC OUT --type dynamic --block-size 1G", "a power of two from 512 bytes to 256 MiB"},
        {"convert SRC OUT --type dynamic --block-size 768K", "a power of two from 512 bytes to 256 MiB"},
        {"convert EMPTY OUT --type dynamic", "cannot convert '" + File("empty.raw") + "': it is empty (0 bytes)"},
        {"convert HUGE OUT", "the disk of '" + File("huge.raw") + "' (2200096997376 bytes) is over the limit of dynamic images"},
        {"convert HUGE OUT --type fixed", "is over the limit of fixed images, 2 TiB"},
    };
    Random("src.raw", 4096);
    qltest::WriteFile(File("empty.raw"), {});
    qltest::WriteFile(File("huge.raw"), {});
    std::filesystem::resize_file(File("huge.raw"), 2049ull << 30);  // a hole: 2049 GiB of nothing

    for (const auto &c : cases) {
        std::string arguments = c.arguments;
        for (const auto &[word, path] : {std::pair<std::string, std::string>{"OUT", "out.vhd"}, {"SRC", "src.raw"},
                                         {"EMPTY", "empty.raw"}, {"HUGE", "huge.raw"}}) {
            // Each word is replaced at its first occurrence, in the text that earlier replacements
            // left, so the temporary path must not contain one of these words in capitals. A word
            // the case does not use gives npos, which has to be skipped because replace throws for
            // a position past the end.
            const size_t at = arguments.find(word);
            if (at != std::string::npos) arguments.replace(at, word.size(), Q(path));
        }
        SCOPED_TRACE(arguments);
        const std::string output = Expect(1, arguments);
        EXPECT_TRUE(Contains(output, c.message)) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one sentence: " << output;
        EXPECT_FALSE(Exists("out.vhd"));
    }
    // Every power of two up to 256 MiB makes an image.
    const struct {
        const char *text;
        uint64_t bytes;
    } accepted[] = {{"512", 512}, {"4K", 4096}, {"512K", 512 * 1024}, {"2M", 2 * kMiB}, {"256M", 256 * kMiB}};
    // 512 and 256M are the two ends of the allowed range. The 8 MiB disk is smaller than one 256
    // MiB block, which shows that a block may exceed the whole disk.
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.text);
        Expect(0, "create " + Q("blocks.vhd") + " 8M --block-size " + c.text);
        EXPECT_EQ(ExpectJson(0, "info --json " + Q("blocks.vhd"))["block_size"], c.bytes);
    }
}

// The cache window is sized in bytes: an image of 256 MiB blocks is read and
// written in far less memory than 16 of its blocks.
TEST_F(CliUxTest, LargeBlocksOpenInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address space limits do not go with the sanitizer's shadow memory";
#else
    Expect(0, "create " + Q("large.vhd") + " 1G --block-size 256M");
    Random("piece.raw", kMiB);
    // The limit is set in the command's own shell and inherited by the tool, which is why both
    // commands carry the prefix, and the test process itself stays unlimited.
    const std::string limited = "ulimit -v 1500000; ";  // KiB: 1.4 GiB of address space, 16 blocks would be 4 GiB
    const qltest::CommandResult written =
        qltest::RunCommand(limited + Quote(kTool) + " write " + Q("large.vhd") + " 300M < " + Q("piece.raw"));
    ASSERT_EQ(written.exit_code, 0) << written.output;
    const qltest::CommandResult read =
        qltest::RunCommand(limited + Quote(kTool) + " read " + Q("large.vhd") + " 300M 1M > " + Q("back.raw"));
    ASSERT_EQ(read.exit_code, 0) << read.output;
    EXPECT_EQ(ReadFile(File("back.raw")), ReadFile(File("piece.raw")));
#endif
}

TEST_F(CliUxTest, WriteChangesNothingWithoutDataAndNothingPastTheEnd) {
    Expect(0, "create " + Q("base.vhd") + " 4M");
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    const Bytes base = ReadFile(File("base.vhd"));
    // Empty input: the parent is not opened for writing, so its child still opens.
    Expect(0, "write " + Q("base.vhd") + " 0 < /dev/null");
    // Like /dev/null, an empty pipe has no length to ask for in advance; that there is no data
    // shows only at the first read. The image has to be left alone until then, as the comparison
    // of the whole file checks.
    EXPECT_EQ(qltest::RunCommand("printf '' | " + Quote(kTool) + " write " + Q("base.vhd") + " 1M").exit_code, 0);
    EXPECT_EQ(ReadFile(File("base.vhd")), base);
    // A child records its parent's time stamp and refuses a parent whose stamp has changed.
    // Opening the child therefore tests that the two empty writes left the stamp alone.
    Expect(0, "read " + Q("child.vhd") + " 0 512 > /dev/null");

    // A regular file that does not fit is refused before anything is written.
    Random("five.raw", 5 * kMiB);
    // 5 MiB from offset 0 cannot fit in 4 MiB. The shell redirect gives the tool a regular file,
    // whose length it can learn before reading, so the refusal can come before the first write.
    std::string output = Expect(1, "write " + Q("base.vhd") + " 0 < " + Q("five.raw"));
    EXPECT_TRUE(Contains(output, "the input runs past the end of its disk (4194304 bytes); nothing was written")) << output;
    EXPECT_EQ(ReadFile(File("base.vhd")), base);
    output = Expect(1, "write " + Q("base.vhd") + " 5M < " + Q("five.raw"));
    EXPECT_EQ(ReadFile(File("base.vhd")), base);

    // A stream is written up to the end of the disk, and the message says how far.
    output = Expect(1, "write " + Q("base.vhd") + " 1M < /dev/zero");
    // /dev/zero never ends, so the tool must stop by itself at the end of the disk: 4194304 -
    // 1048576 = 3145728 bytes. The exit status is still 1 because input was left over.
    EXPECT_TRUE(Contains(output, "the first 3145728 bytes were written")) << output;
    // cat turns the file into a stream of unknown length, so the up-front refusal does not apply
    // and the 1 MiB from 3M to 4M is written. A pipeline's status is that of its last command,
    // here the tool, whatever becomes of cat when its reader leaves.
    const qltest::CommandResult piped =
        qltest::RunCommand("cat " + Q("five.raw") + " | " + Quote(kTool) + " write " + Q("base.vhd") + " 3M");
    EXPECT_EQ(piped.exit_code, 1);
    output = piped.output;
    EXPECT_TRUE(Contains(output, "the first 1048576 bytes were written")) << output;
    Bytes tail = ReadFile(File("five.raw"));
    tail.resize(kMiB);
    Expect(0, "read " + Q("base.vhd") + " 3M 1M > " + Q("tail.raw"));
    EXPECT_EQ(ReadFile(File("tail.raw")), tail);
    // A stream that ends exactly at the end is no overrun.
    Random("one.raw", kMiB, 2);
    // 3M plus 1 MiB is exactly 4 MiB. Success here means that an overrun is judged by input left
    // over, not by having reached the end of the disk.
    const qltest::CommandResult exact =
        qltest::RunCommand("cat " + Q("one.raw") + " | " + Quote(kTool) + " write " + Q("base.vhd") + " 3M");
    EXPECT_EQ(exact.exit_code, 0) << exact.output;
}

TEST_F(CliUxTest, AFailedCreateLeavesNoFileBehind) {
    // A file size limit makes the create fail as a full disk would (SIGXFSZ ignored: EFBIG).
    const std::string limited = "trap '' XFSZ; ulimit -f 64; ";
    // Both images outgrow the limit, which is 32 or 64 KiB depending on the shell's unit, in
    // different parts: the fixed one in its 8 MiB of data, the dynamic one in its block table,
    // where 4 GiB / 512 bytes = 8388608 entries of 4 bytes need 32 MiB.
    for (const char *arguments : {"8M --type fixed", "4G --block-size 512"}) {
        SCOPED_TRACE(arguments);
        const qltest::CommandResult result =
            qltest::RunCommand(limited + Quote(kTool) + " create " + Q("full.vhd") + " " + arguments);
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_TRUE(Contains(result.output, "cannot create")) << result.output;
        EXPECT_FALSE(Exists("full.vhd"));
    }
    // A file that was there before is not removed for a refusal.
    qltest::WriteFile(File("kept.vhd"), Bytes(100, 7));
    Expect(1, "create " + Q("kept.vhd") + " 0");
    EXPECT_EQ(ReadFile(File("kept.vhd")), Bytes(100, 7));
}

TEST_F(CliUxTest, ConvertRefusesOtherFormatsNamesAndNamesUnknownOptions) {
    Random("src.raw", 64 * 1024);
    for (const char *name : {"out.qcow2", "out.vmdk", "out.VHDX", "out.vdi"}) {
        SCOPED_TRACE(name);
        const std::string output = Expect(1, "convert " + Q("src.raw") + " " + Q(name));
        EXPECT_TRUE(Contains(output, "give --type raw, fixed or dynamic")) << output;
        EXPECT_FALSE(Exists(name));
        Expect(0, "convert --type raw " + Q("src.raw") + " " + Q(name));
        EXPECT_EQ(ReadFile(File(name)), ReadFile(File("src.raw")));
    }
    Expect(0, "convert " + Q("src.raw") + " " + Q("out.img"));
    EXPECT_EQ(ReadFile(File("out.img")), ReadFile(File("src.raw")));
    // qemu-img's -O and -f are qlvhd's too (tests/cli_qemu_forms_test.cpp): what they are given is named.
    const struct {
        const char *arguments;
        const char *message;
    } unexpected[] = {{"-O qcow2 SRC", "qcow2 is not a format qlvhd writes"},
                      {"SRC -O", "-O: 1 required"},
                      {"SRC --bogus DST", "not expected"},
                      {"-f vpc SRC DST", "-f vpc was given, but it is not a VHD image"}};
    for (const auto &c : unexpected) {
        SCOPED_TRACE(c.arguments);
        std::string line = c.arguments;
        line.replace(line.find("SRC"), 3, Q("src.raw"));
        if (line.find("DST") != std::string::npos) line.replace(line.find("DST"), 3, Q("dst.raw"));
        const std::string output = Expect(1, "convert " + line);
        EXPECT_FALSE(Contains(output, "is required")) << output;
        EXPECT_TRUE(Contains(output, c.message)) << output;
    }
    const std::string unknown = Expect(1, "frobnicate x");
    EXPECT_TRUE(Contains(unknown, "unknown command 'frobnicate'; the commands are create, info, check")) << unknown;
    const std::string version = Expect(0, "--version");
    EXPECT_TRUE(std::regex_match(version, std::regex("qlvhd [0-9]+\\.[0-9]+\\.[0-9]+, library [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version;
}

TEST_F(CliUxTest, ConvertWritesIntoAnExistingDiskInPlace) {
    // Source: data, zeros, data. Target: larger and full of 0xff, which the zeros must replace.
    Bytes source(3 * kMiB, 0);
    std::mt19937_64 rng(4);
    const Bytes head = qltest::RandomBytes(rng, kMiB);
    std::copy(head.begin(), head.end(), source.begin());
    std::fill_n(source.end() - 1000, 1000, uint8_t{0x5a});
    qltest::WriteFile(File("src.raw"), source);
    qltest::WriteFile(File("filler.raw"), Bytes(4 * kMiB, 0xff));
    for (const char *target : {"target.raw", "target.vhd"}) {
        SCOPED_TRACE(target);
        const bool vhd = Contains(target, ".vhd");
        if (vhd) {
            Expect(0, "create " + Q(target) + " 4M");
            // Filling the whole disk first places its blocks with 0xff. If convert skipped the
            // source's zeros, as it could for a new image, the old 0xff would show through in the
            // middle.
            Expect(0, "write " + Q(target) + " 0 < " + Q("filler.raw"));
        } else {
            std::filesystem::copy_file(File("filler.raw"), File(target));
        }
        const uint64_t size_before = std::filesystem::file_size(File(target));
        Expect(0, "convert -n " + Q("src.raw") + " " + Q(target));
        Expect(0, "read " + Q(target) + " 0 4M > " + Q("after.raw"));
        Bytes expected = source;
        expected.resize(4 * kMiB, 0xff);  // past the source the target keeps what it held
        EXPECT_EQ(ReadFile(File("after.raw")), expected);
        if (!vhd) {
            EXPECT_EQ(std::filesystem::file_size(File(target)), size_before);
        }
    }
    // Too small a target is refused and left as it was.
    qltest::WriteFile(File("small.raw"), Bytes(kMiB, 0xee));
    const std::string output = Expect(1, "convert --target-exists " + Q("src.raw") + " " + Q("small.raw"));
    EXPECT_TRUE(Contains(output, "its disk (1048576 bytes) is smaller than the source's (3145728 bytes)")) << output;
    EXPECT_EQ(ReadFile(File("small.raw")), Bytes(kMiB, 0xee));
}

// A write that fails part-way (past the file-size limit here, as on a full
// disk) stops every thread that copies and the command, with one clear error;
// what lies in front of the limit is written. Raw and VHD sources alike.
TEST_F(CliUxTest, ConvertStopsAtAWriteThatFails) {
    std::mt19937_64 rng(9);
    const Bytes source = qltest::RandomBytes(rng, 32 * kMiB);
    qltest::WriteFile(File("src.raw"), source);
    Expect(0, "convert " + Q("src.raw") + " " + Q("src.vhd"));
    const std::string tool = Quote(std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd");
    for (const char *from : {"src.raw", "src.vhd"}) {
        SCOPED_TRACE(from);
        // Each round starts from a zeroed target, otherwise the 8 MiB written from src.raw would
        // still be there and hide a failure with src.vhd.
        qltest::WriteFile(File("target.raw"), Bytes(32 * kMiB, 0));
        // The signal that the limit raises is ignored, so the write fails with EFBIG.
        const qltest::CommandResult result = qltest::RunCommand("trap '' XFSZ && timeout 120 prlimit --fsize=" +
                                                                std::to_string(8 * kMiB) + " " + tool + " convert -n " +
                                                                Q(from) + " " + Q("target.raw"));
        // timeout ends a hung command with status 124, so a copying thread that never stops fails
        // here instead of blocking the test run. Comparing the complete output next allows one
        // error line, even if several threads hit the limit.
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_EQ(result.output, "qlvhd: cannot write '" + File("target.raw") + "': File too large (errno 27)\n");
        const Bytes after = ReadFile(File("target.raw"));
        ASSERT_EQ(after.size(), 32 * kMiB);
        EXPECT_TRUE(std::equal(source.begin(), source.begin() + 8 * kMiB, after.begin()));
    }
}

// A loop device stands for /dev/sdX: written in place, its size checked first.
TEST_F(CliUxTest, ConvertWritesIntoABlockDevice) {
    qltest::WriteFile(File("backing.img"), Bytes(4 * kMiB, 0xff));
    const qltest::CommandResult attached = qltest::RunCommand("losetup -f --show " + Q("backing.img"));
    if (attached.exit_code != 0) GTEST_SKIP() << "no loop device here: " << attached.output;
    const std::string device = attached.output.substr(0, attached.output.find('\n'));
    Bytes source(3 * kMiB, 0);
    std::mt19937_64 rng(8);
    const Bytes data = qltest::RandomBytes(rng, kMiB);
    std::copy(data.begin(), data.end(), source.begin() + static_cast<ptrdiff_t>(kMiB));
    qltest::WriteFile(File("src.raw"), source);
    Random("big.raw", 5 * kMiB);
    const std::string converted = Expect(0, "convert " + Q("src.raw") + " " + Quote(device));
    const std::string refused = Expect(1, "convert " + Q("big.raw") + " " + Quote(device));
    Expect(0, "read " + Quote(device) + " 0 4M > " + Q("device.raw"));
    // The device's pages written back before its backing file is compared: with loop devices
    // attached and detached beside this test, the tool's close was seen not to write them back.
    EXPECT_EQ(qltest::RunCommand("blockdev --flushbufs " + Quote(device)).exit_code, 0);
    EXPECT_EQ(qltest::RunCommand("losetup -d " + Quote(device)).exit_code, 0);
    EXPECT_TRUE(Contains(refused, "is smaller than the source's (5242880 bytes)")) << refused;
    Bytes expected = source;
    expected.resize(4 * kMiB, 0xff);
    EXPECT_EQ(ReadFile(File("device.raw")), expected);
    EXPECT_EQ(ReadFile(File("backing.img")), expected);
}

// An image on a block device takes the whole device: info's disk size is the device's.
TEST_F(CliUxTest, InfoOnABlockDeviceGivesTheDeviceAsDiskSize) {
    qltest::WriteFile(File("backing.img"), Bytes(4 * kMiB, 0));
    const qltest::CommandResult attached = qltest::RunCommand("losetup -f --show " + Q("backing.img"));
    if (attached.exit_code != 0) GTEST_SKIP() << "no loop device here: " << attached.output;
    const std::string device = attached.output.substr(0, attached.output.find('\n'));
    Expect(0, "create " + Quote(device) + " 2M --type dynamic");
    const std::string info = Expect(0, "info --json " + Quote(device));
    EXPECT_EQ(qltest::RunCommand("losetup -d " + Quote(device)).exit_code, 0);
    EXPECT_EQ(Json::parse(info)["disk_size"], 4 * kMiB) << info;
}

TEST_F(CliUxTest, FailuresSayWhatThePathIs) {
    std::filesystem::create_directory(File("folder"));
    ASSERT_EQ(mkfifo(File("pipe").c_str(), 0600), 0);
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"info " + Q("folder"), "cannot open '" + File("folder") + "': it is a directory, not an image or disk file (code -"},
        {"check " + Q("folder"), "it is a directory"},
        {"convert " + Q("folder") + " " + Q("out.raw"), "it is a directory"},
        {"info /dev/null", "cannot open '/dev/null': it is a character device (such as /dev/null or a terminal)"},
        {"read /dev/null 0 512", "it is a character device"},
        {"info " + Q("pipe"), "it is a FIFO (named pipe): images and disks must be files or block devices (code -"},
        {"check " + Q("pipe"), "it is a FIFO"},  // convert reads a FIFO as a stream
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string output = Expect(1, c.arguments);
        EXPECT_TRUE(Contains(output, c.message)) << output;
        EXPECT_TRUE(std::regex_search(output, std::regex("\\(code -[0-9]+, [a-z_]+\\.cpp line [0-9]+\\)\n$"))) << output;
    }
    // A file that is no VHD at all is one line for check, not a list of follow-on findings.
    Random("noise.bin", 64 * 1024);
    const std::string output = Expect(1, "check " + Q("noise.bin"));
    EXPECT_EQ(output, "qlvhd: cannot check '" + File("noise.bin") +
                          "': it is not a VHD image: its 65536 bytes have no VHD footer at the end or start and no "
                          "dynamic header (convert, compare, read and write take raw disks)\n");
}

TEST_F(CliUxTest, ImagesInUseAreReadWithForceShare) {
    Random("data.raw", 3 * kMiB);
    Expect(0, "convert " + Q("data.raw") + " " + Q("held.vhd"));
    const Json clean = ExpectJson(0, "info --json " + Q("held.vhd"));
    const std::string locked = "flock -x " + Q("held.vhd") + " " + Quote(kTool);
    for (const char *command : {"info", "map", "check"}) {
        SCOPED_TRACE(command);
        const qltest::CommandResult refused = qltest::RunCommand(locked + " " + command + " " + Q("held.vhd"));
        EXPECT_EQ(refused.exit_code, 1) << refused.output;
        EXPECT_TRUE(Contains(refused.output, "the file is in use: process ")) << refused.output;
        EXPECT_TRUE(Contains(refused.output, " (flock) holds it for writing (info, map and check read it anyway with -U) "
                                             "(code -32"))
            << refused.output;
        const qltest::CommandResult shared =
            qltest::RunCommand("(" + locked + " " + command + " -U --json " + Q("held.vhd") + " 2>" + Q("warning.txt") + ")");
        EXPECT_EQ(shared.exit_code, 0) << shared.output;
        EXPECT_FALSE(Json::parse(shared.output, nullptr, false).is_discarded()) << shared.output;
        const Bytes warning = ReadFile(File("warning.txt"));
        EXPECT_TRUE(Contains(std::string(warning.begin(), warning.end()), "is read without a lock (-U)"));
        if (std::string(command) == "info") {
            EXPECT_EQ(Json::parse(shared.output)["unique_id"], clean["unique_id"]);
        }
    }
    // Not in use: -U reads as usual, without a warning.
    const qltest::CommandResult quiet = qltest::RunCommand("(" + Quote(kTool) + " info -U " + Q("held.vhd") + " 2>&1 >/dev/null)");
    EXPECT_EQ(quiet.output, "");

    // A child in use: its parent is still found, by the library's own search, without a lock.
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("held.vhd"));
    const std::string child_locked = "flock -x " + Q("child.vhd") + " " + Quote(kTool);
    const qltest::CommandResult chain =
        qltest::RunCommand("(" + child_locked + " info -U --chain --json " + Q("child.vhd") + " 2>/dev/null)");
    ASSERT_EQ(chain.exit_code, 0) << chain.output;
    const Json records = Json::parse(chain.output, nullptr, false);
    ASSERT_TRUE(records.is_array() && records.size() == 2) << chain.output;
    EXPECT_EQ(records[0]["parent"]["path"], File("held.vhd"));
    EXPECT_EQ(records[0]["parent"]["matches"], true) << chain.output;
    EXPECT_FALSE(records[0]["parent"].contains("problem")) << chain.output;
    EXPECT_EQ(records[1]["unique_id"], clean["unique_id"]);
    for (const char *command : {"map", "check"}) {
        SCOPED_TRACE(command);
        const qltest::CommandResult read =
            qltest::RunCommand("(" + child_locked + " " + command + " -U --json " + Q("child.vhd") + " 2>/dev/null)");
        EXPECT_EQ(read.exit_code, 0) << read.output;
    }
}

TEST_F(CliUxTest, InfoShowsDiskSizeTimesAndWhatQemuWouldSee) {
    Expect(0, "create " + Q("sixty.vhd") + " 64M");
    Random("data.raw", kMiB);
    Expect(0, "write " + Q("sixty.vhd") + " 0 < " + Q("data.raw"));
    const Json info = ExpectJson(0, "info --json " + Q("sixty.vhd"));
    struct stat st {};
    ASSERT_EQ(stat(File("sixty.vhd").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever block size the file system uses, so this is the
    // space really taken up, which may differ from the file's length.
    EXPECT_EQ(info["disk_size"], static_cast<uint64_t>(st.st_blocks) * 512);
    // ISO 8601 UTC beside the raw seconds since 2000-01-01.
    const std::string utc = info["modified_utc"];
    EXPECT_TRUE(std::regex_match(utc, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z")))
        << utc;
    // 946684800 is 2000-01-01 00:00 UTC in Unix seconds; adding it moves the image's time to the
    // epoch of std::time. Two minutes leave room for a slow run.
    const time_t seconds = 946684800 + static_cast<time_t>(info["modified_seconds_since_2000"].get<uint64_t>());
    EXPECT_LE(std::abs(std::difftime(seconds, std::time(nullptr))), 120.0);
    // 963 cylinders * 8 heads * 17 sectors = 130968 sectors, or 67055616 bytes. The disk has
    // 131072 sectors, so the geometry misses the last 104 and the note below must appear.
    EXPECT_EQ(info["geometry"]["size"], 67055616);
    const std::string human = Expect(0, "info " + Q("sixty.vhd"));
    EXPECT_TRUE(Contains(human, "note: qemu-img sizes this image by its geometry, as 67055616 bytes instead of 67108864"))
        << human;
    EXPECT_TRUE(Contains(human, "--image-opts driver=vpc,force_size_calc=current_size,file.filename=")) << human;
    EXPECT_TRUE(Contains(human, "disk size: ")) << human;
    if (qltest::HaveProgram("qemu-img")) {
        // The note's figure is what qemu-img itself reports, and the option gives it the whole disk.
        const qltest::CommandResult qemu = qltest::RunCommand("qemu-img info --output=json " + Q("sixty.vhd"));
        ASSERT_EQ(qemu.exit_code, 0) << qemu.output;
        EXPECT_EQ(Json::parse(qemu.output)["virtual-size"], info["geometry"]["size"]);
        const qltest::CommandResult whole = qltest::RunCommand(
            "qemu-img info --output=json --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
            Q("sixty.vhd"));
        ASSERT_EQ(whole.exit_code, 0) << whole.output;
        EXPECT_EQ(Json::parse(whole.output)["virtual-size"], info["virtual_size"]);
    }
    // A size the geometry holds exactly gets no note.
    Expect(0, "create " + Q("exact.vhd") + " " + std::to_string(uint64_t{16} * 63 * 1024 * 512));
    // 1024 cylinders * 16 heads * 63 sectors use up this size without a remainder, so both ways of
    // sizing agree and the note would only mislead.
    EXPECT_FALSE(Contains(Expect(0, "info " + Q("exact.vhd")), "note: qemu-img"));
}

TEST_F(CliUxTest, InfoDescribesAnImageWithoutItsTrailingFooter) {
    Expect(0, "create " + Q("whole.vhd") + " 8M");
    const Json whole = ExpectJson(0, "info --json " + Q("whole.vhd"));
    const uint64_t size = std::filesystem::file_size(File("whole.vhd"));
    for (const char *damage : {"cut", "overwritten", "checksum"}) {
        SCOPED_TRACE(damage);
        std::filesystem::copy_file(File("whole.vhd"), File("damaged.vhd"), std::filesystem::copy_options::overwrite_existing);
        Bytes bytes = ReadFile(File("damaged.vhd"));
        if (std::string(damage) == "cut") bytes.resize(size - 512);
        // The first 8 bytes of a footer are its cookie, so this footer is no longer recognised at
        // all, while the next case keeps the cookie and flips a bit in the checksum field at
        // offset 64.
        if (std::string(damage) == "overwritten") std::fill_n(bytes.end() - 512, 8, uint8_t{'X'});
        if (std::string(damage) == "checksum") bytes[size - 512 + 64] ^= 1;
        qltest::WriteFile(File("damaged.vhd"), bytes);
        // Status 2 means the image could be described but has a problem. The id and size still
        // come out right because a dynamic image keeps a copy of the footer at its start.
        const Json info = ExpectJson(2, "info --json " + Q("damaged.vhd"));
        EXPECT_EQ(info["unique_id"], whole["unique_id"]);
        EXPECT_EQ(info["virtual_size"], whole["virtual_size"]);
        ASSERT_EQ(info["problems"].size(), 1u);
        const std::string problem = info["problems"][0];
        EXPECT_TRUE(Contains(problem, "trailing footer")) << problem;
        EXPECT_TRUE(Contains(Expect(2, "info " + Q("damaged.vhd")), "problem: the trailing footer"));
    }
    EXPECT_TRUE(whole["problems"].empty());
}

// Every name that the JSON of a command carries, at any depth.
void CollectNames(const Json &value, std::set<std::string> &names) {
    if (value.is_object()) {
        for (const auto &[key, item] : value.items()) {
            names.insert(key);
            CollectNames(item, names);
        }
    } else if (value.is_array()) {
        for (const Json &item : value) CollectNames(item, names);
    }
}

TEST_F(CliUxTest, EveryReportingCommandSpeaksJsonAsDocumented) {
    Random("data.raw", 2 * kMiB);
    const std::string created = Expect(0, "create --json " + Q("base.vhd") + " 8M");
    Expect(0, "write " + Q("base.vhd") + " 0 < " + Q("data.raw"));
    const std::string child_created = Expect(0, "create --output=json " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    Expect(0, "write " + Q("child.vhd") + " 3M < " + Q("data.raw"));
    Expect(0, "convert " + Q("child.vhd") + " " + Q("flat.raw"));
    // Each command's JSON, by --json and by --output=json alike (create is compared as made above).
    const struct {
        std::string arguments;
        int status;
    } commands[] = {
        {"info JSON " + Q("child.vhd"), 0},           {"info --chain JSON " + Q("child.vhd"), 0},
        {"map JSON " + Q("child.vhd"), 0},            {"check JSON " + Q("child.vhd"), 0},
        {"compare JSON " + Q("child.vhd") + " " + Q("flat.raw"), 0},
        {"compare JSON " + Q("child.vhd") + " " + Q("data.raw"), 1},
        {"repair --dry-run JSON " + Q("child.vhd"), 0},
        {"set-parent JSON " + Q("child.vhd") + " " + Q("base.vhd"), 0},
    };
    std::set<std::string> names;
    for (const std::string &output : {created, child_created}) {
        const Json parsed = Json::parse(output, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << output;
        CollectNames(parsed, names);
    }
    EXPECT_EQ(Json::parse(created)["virtual_size"], 8 * kMiB);
    EXPECT_EQ(Json::parse(child_created)["kind"], "differencing");
    for (const auto &c : commands) {
        SCOPED_TRACE(c.arguments);
        std::string with_json = c.arguments;
        with_json.replace(with_json.find("JSON"), 4, "--json");
        std::string with_output = c.arguments;
        with_output.replace(with_output.find("JSON"), 4, "--output=json");
        const std::string output = Expect(c.status, with_json);
        EXPECT_EQ(Expect(c.status, with_output), output);
        const Json parsed = Json::parse(output, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << output;
        CollectNames(parsed, names);
    }
    // mount reports too, where FUSE and nbdkit are there to serve it.
    if (std::filesystem::exists("/dev/fuse") && qltest::HaveProgram("nbdfuse") && qltest::HaveProgram("nbdkit")) {
        std::filesystem::create_directory(File("mnt"));
        const qltest::CommandResult mounted = Tool("mount --output=json " + Q("child.vhd") + " " + Q("mnt"));
        // Mounting can still be refused where the programs exist, for instance for lack of rights;
        // the names are then left out instead of failing the test. Unmounting comes first, before
        // an assertion can end the test with the mount in place.
        if (mounted.exit_code == 0) {
            Expect(0, "unmount " + Q("mnt"));
            const Json parsed = Json::parse(mounted.output, nullptr, false);
            ASSERT_FALSE(parsed.is_discarded()) << mounted.output;
            EXPECT_EQ(parsed["writable"], false);
            CollectNames(parsed, names);
        }
    }
    const Json different = ExpectJson(1, "compare --json " + Q("child.vhd") + " " + Q("data.raw"));
    EXPECT_EQ(different["identical"], false);
    // The first 2 MiB match, since the child reads them from its parent. From 2 to 3 MiB the child
    // has zeros and data.raw has already ended; zeros past the shorter disk do not count as a
    // difference. At 3 MiB the child's own data begins.
    EXPECT_EQ(different["first_difference"], 3 * kMiB);  // the child's own data past the raw disk
    Expect(1, "info --output=yaml " + Q("child.vhd"));
    // Each name is documented as `name` in docs/cli.md.
    std::ifstream docs(std::string(QLVHD_SOURCE_DIR) + "/docs/cli.md");
    std::stringstream text;
    text << docs.rdbuf();
    // The backquotes make the search meet a documented field name, not the same letters inside a
    // sentence or a longer name. If the document cannot be opened the text is empty and every name
    // is reported.
    for (const std::string &name : names) EXPECT_TRUE(Contains(text.str(), "`" + name + "`")) << name << " is not documented";
}

}  // namespace

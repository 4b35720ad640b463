// qlvhd convert to and from streams: what it writes to a pipe is the file
// that a convert into a file writes (byte for byte but for the footer's
// identity), checks clean and reads the same through qemu-img and pyvhdi;
// what it reads from a pipe or a FIFO converts into every kind of target; a
// stream cut short or out of order is refused at its offset, leaving nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/vhd_format.h"
#include "support/cli.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using namespace qltest::cli;
using qltest::Quote;
using qltest::TempDir;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBlock = 2 * kMiB;
constexpr std::array<const char *, 3> kTypes = {"raw", "fixed", "dynamic"};

// 9 MiB and 3 sectors: data in the first block, a little in the third, the
// partial last block; the second and fourth blocks are zeros.
std::vector<uint8_t> Content() {
    std::mt19937_64 rng(11);
    std::vector<uint8_t> content(9 * kMiB + 1536, 0);
    const std::vector<uint8_t> head = qltest::RandomBytes(rng, kMiB);
    std::copy(head.begin(), head.end(), content.begin());
    std::fill_n(content.begin() + 4 * kMiB + 12345, 1000, uint8_t{0x5A});
    std::fill_n(content.end() - 700, 700, uint8_t{0xC3});
    return content;
}

// The footer fields that differ between two images made alike: Time Stamp, Checksum and Unique Id.
std::vector<uint8_t> WithoutIdentity(std::vector<uint8_t> bytes, bool copy_at_start) {
    std::vector<uint64_t> footers{bytes.size() - vhd_footer::kSize};
    if (copy_at_start) footers.push_back(0);
    for (const uint64_t footer : footers) {
        std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(footer + vhd_footer::kTimeStamp), 4, uint8_t{0});
        std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(footer + vhd_footer::kChecksum), 4 + 16, uint8_t{0});
    }
    return bytes;
}

class CliStreamTest : public ::testing::Test {
  protected:
    std::string File(const std::string &name) const { return dir_.file(name); }
    std::string Q(const std::string &name) const { return Quote(File(name)); }

    // A bash command line in which $QLVHD is the tool; a pipeline fails when any part does.
    qltest::CommandResult Shell(const std::string &line) const {
        const std::string tool = std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd";
        return qltest::RunCommand("timeout 120 bash -o pipefail -c " + Quote("QLVHD=" + Quote(tool) + "; " + line));
    }
    void ExpectShell(int status, const std::string &line) const {
        const qltest::CommandResult r = Shell(line);
        EXPECT_EQ(r.exit_code, status) << line << "\n" << r.output;
    }

    // The sources of every kind, each reading as Content(): raw, fixed, dynamic and a differencing child.
    std::vector<std::string> MakeSources() {
        const std::vector<uint8_t> content = Content();
        qltest::WriteFile(File("source.raw"), content);
        Expect(0, "convert --type fixed " + Q("source.raw") + " " + Q("source-fixed.vhd"));
        Expect(0, "convert --type dynamic " + Q("source.raw") + " " + Q("source-dynamic.vhd"));
        std::vector<uint8_t> base = content;
        std::fill_n(base.begin() + 4 * kMiB + 12345, 1000, uint8_t{0});
        qltest::WriteFile(File("base.raw"), base);
        Expect(0, "convert --type dynamic " + Q("base.raw") + " " + Q("base.vhd"));
        Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
        qltest::WriteFile(File("patch.raw"), std::vector<uint8_t>(1000, 0x5A));
        Expect(0, "write " + Q("child.vhd") + " " + std::to_string(4 * kMiB + 12345) + " < " + Q("patch.raw"));
        return {File("source.raw"), File("source-fixed.vhd"), File("source-dynamic.vhd"), File("child.vhd")};
    }

    // The disk an image reads as, through the tool.
    std::vector<uint8_t> Flattened(const std::string &image) {
        Expect(0, "convert --type raw " + Quote(image) + " " + Q("flat.raw"));
        return qltest::ReadFile(File("flat.raw"));
    }

    // Files of the folder whose names start with `prefix` or are spools (hidden).
    std::vector<std::string> Leftovers(const std::string &prefix) const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 || name.front() == '.') names.push_back(name);
        }
        return names;
    }

    TempDir dir_;
};

TEST_F(CliStreamTest, StreamedImagesAreTheFilesAConvertWrites) {
    const std::vector<uint8_t> content = Content();
    for (const std::string &source : MakeSources()) {
        for (const std::string type : kTypes) {
            SCOPED_TRACE(source + " as " + type);
            ExpectShell(0, "$QLVHD convert --type " + type + " " + Quote(source) + " - | cat > " + Q("streamed"));
            Expect(0, "convert --type " + type + " " + Quote(source) + " " + Q("file"));
            const std::vector<uint8_t> streamed = qltest::ReadFile(File("streamed"));
            if (type == "raw") {
                EXPECT_EQ(streamed, content);
                continue;
            }
            const bool dynamic = type == "dynamic";
            EXPECT_EQ(WithoutIdentity(streamed, dynamic), WithoutIdentity(qltest::ReadFile(File("file")), dynamic));
            Expect(0, "check " + Q("streamed"));
            EXPECT_EQ(Flattened(File("streamed")), content);
        }
    }
}

TEST_F(CliStreamTest, SmallBlocksAndOtherReadersAgree) {
    const std::vector<uint8_t> content = Content();
    qltest::WriteFile(File("source.raw"), content);
    ExpectShell(0, "$QLVHD convert --type dynamic --block-size 64K " + Q("source.raw") + " - | cat > " + Q("small.vhd"));
    Expect(0, "convert --type dynamic --block-size 64K " + Q("source.raw") + " " + Q("file.vhd"));
    EXPECT_EQ(WithoutIdentity(qltest::ReadFile(File("small.vhd")), true), WithoutIdentity(qltest::ReadFile(File("file.vhd")), true));
    ExpectShell(0, "$QLVHD convert --type dynamic " + Q("source.raw") + " - | cat > " + Q("default.vhd"));
    ExpectShell(0, "$QLVHD convert --type fixed " + Q("source.raw") + " - | cat > " + Q("fixed.vhd"));
    for (const char *image : {"small.vhd", "default.vhd", "fixed.vhd"}) {
        SCOPED_TRACE(image);
        Expect(0, "check " + Q(image));
        if (qltest::HaveProgram("qemu-img")) {
            const std::string options = Quote("driver=vpc,force_size_calc=current_size,file.filename=" + File(image));
            const qltest::CommandResult r = qltest::RunCommand("qemu-img convert --image-opts " + options + " -O raw " + Q("qemu.raw"));
            ASSERT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(qltest::ReadFile(File("qemu.raw")), content);
        }
        EXPECT_EQ(qltest::PyvhdiDisk(dir_, {File(image)}), content);
    }
}

TEST_F(CliStreamTest, StreamsReadBackIntoEveryKindOfTarget) {
    const std::vector<uint8_t> content = Content();
    for (const std::string &source : MakeSources()) {
        for (const std::string stream_type : kTypes) {
            ExpectShell(0, "$QLVHD convert --type " + stream_type + " " + Quote(source) + " - > " + Q("stream"));
            for (const std::string type : kTypes) {
                SCOPED_TRACE(source + " streamed as " + stream_type + ", read into " + type);
                ExpectShell(0, "cat " + Q("stream") + " | $QLVHD convert --type " + type + " - " + Q("out"));
                if (type != "raw") Expect(0, "check " + Q("out"));
                EXPECT_EQ(Flattened(File("out")), content);
                if (type == "raw") continue;
                // A VHD target is the file that a convert from a file makes.
                Expect(0, "convert --type " + type + " " + Quote(source) + " " + Q("file"));
                EXPECT_EQ(WithoutIdentity(qltest::ReadFile(File("out")), type == "dynamic"),
                          WithoutIdentity(qltest::ReadFile(File("file")), type == "dynamic"));
                EXPECT_EQ(Leftovers("."), std::vector<std::string>{});
            }
        }
    }
}

// A raw source of a length that is no whole number of sectors streams as it
// is, and as VHDs padded with zeros as a file target is.
TEST_F(CliStreamTest, OddLengthsPadAsFileTargetsDo) {
    std::vector<uint8_t> content = Content();
    content.resize(content.size() + 300, 0x11);
    qltest::WriteFile(File("odd.raw"), content);
    ExpectShell(0, "$QLVHD convert " + Q("odd.raw") + " - | cat > " + Q("streamed.raw"));
    EXPECT_EQ(qltest::ReadFile(File("streamed.raw")), content);
    for (const std::string type : {"fixed", "dynamic"}) {
        SCOPED_TRACE(type);
        ExpectShell(0, "$QLVHD convert -p --type " + type + " " + Q("odd.raw") + " - | cat > " + Q("streamed.vhd"));
        Expect(0, "convert --type " + type + " " + Q("odd.raw") + " " + Q("file.vhd"));
        EXPECT_EQ(WithoutIdentity(qltest::ReadFile(File("streamed.vhd")), type == "dynamic"),
                  WithoutIdentity(qltest::ReadFile(File("file.vhd")), type == "dynamic"));
        ExpectShell(0, "cat " + Q("streamed.vhd") + " | $QLVHD convert -p - " + Q("back.raw"));
        std::vector<uint8_t> padded = content;
        padded.resize(qltest::ReadFile(File("back.raw")).size());
        EXPECT_EQ(qltest::ReadFile(File("back.raw")), padded);
        EXPECT_EQ(padded.size() % 512, 0u);
    }
}

// --sync makes a target read from a stream durable (its data and its name)
// before the command returns; without it nothing waits for the device.
TEST_F(CliStreamTest, SyncMakesTheTargetDurable) {
    const std::vector<uint8_t> content = Content();
    qltest::WriteFile(File("source.raw"), content);
    ExpectShell(0, "$QLVHD convert --type dynamic " + Q("source.raw") + " - > " + Q("stream.vhd"));
    const bool traced = qltest::HaveProgram("strace");
    for (const char *target : {"out.raw", "out.vhd", "small.vhd"}) {
        for (const bool sync : {false, true}) {
            SCOPED_TRACE(std::string(target) + (sync ? " --sync" : ""));
            const std::string options = std::string(sync ? "--sync " : "") + (target == std::string("small.vhd") ? "--block-size 512K " : "");
            // LeakSanitizer cannot run under ptrace; the other runs check for leaks.
            const std::string run = traced ? "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fsync,fdatasync -o " + Q("trace.txt") + " $QLVHD"
                                           : "$QLVHD";
            ExpectShell(0, run + " convert " + options + "- " + Q(target) + " < " + Q("stream.vhd"));
            EXPECT_EQ(Flattened(File(target)), content);
            // A target converted from the spool is created by the library, which makes a new image durable anyway.
            if (!traced || target == std::string("small.vhd")) continue;
            const std::vector<uint8_t> trace = qltest::ReadFile(File("trace.txt"));
            EXPECT_EQ(std::string(trace.begin(), trace.end()).find("sync(") != std::string::npos, sync);
        }
    }
}

// A terminal at either end is refused: a disk is neither typed nor read off a screen.
TEST_F(CliStreamTest, TerminalsAreRefused) {
    if (!qltest::HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    qltest::WriteFile(File("source.raw"), Content());
    const std::string tool = Quote(std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd");
    for (const auto &[command, message] : std::vector<std::pair<std::string, std::string>>{
             {tool + " convert " + Q("source.raw") + " -", "will not write a disk to 'standard output': it is a terminal"},
             {tool + " convert - " + Q("out.raw"), "will not read a disk from 'standard input': it is a terminal"}}) {
        SCOPED_TRACE(command);
        // script gives the command a terminal for its standard streams.
        const qltest::CommandResult r = qltest::RunCommand("timeout 60 script -qec " + Quote(command) + " /dev/null < /dev/null");
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
        EXPECT_LT(r.output.size(), 1000u);  // no disk on the screen
    }
    EXPECT_FALSE(std::filesystem::exists(File("out.raw")));
}

// A reader that goes away is a failure with a message, not a silent death by signal.
TEST_F(CliStreamTest, AReaderThatGoesAwayIsReported) {
    qltest::WriteFile(File("source.raw"), Content());
    const qltest::CommandResult r =
        Shell("$QLVHD convert --type dynamic " + Q("source.raw") + " - | head -c 1000 > /dev/null; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("cannot write 'standard output': Broken pipe"), std::string::npos) << r.output;
}

TEST_F(CliStreamTest, FifosAndStandardStreamsByName) {
    const std::vector<uint8_t> content = Content();
    qltest::WriteFile(File("source.raw"), content);
    ExpectShell(0, "mkfifo " + Q("pipe"));
    // Written into a FIFO by name and read from one by name.
    ExpectShell(0, "$QLVHD convert --type dynamic " + Q("source.raw") + " " + Q("pipe") + " & cat " + Q("pipe") + " > " +
                       Q("from-fifo.vhd") + "; wait $!");
    Expect(0, "convert --type dynamic " + Q("source.raw") + " " + Q("file.vhd"));
    EXPECT_EQ(WithoutIdentity(qltest::ReadFile(File("from-fifo.vhd")), true), WithoutIdentity(qltest::ReadFile(File("file.vhd")), true));
    ExpectShell(0, "cat " + Q("from-fifo.vhd") + " > " + Q("pipe") + " & $QLVHD convert " + Q("pipe") + " " + Q("read.vhd") +
                       "; status=$?; wait; exit $status");
    EXPECT_EQ(Flattened(File("read.vhd")), content);
    // /dev/stdout and /dev/stdin on pipes.
    ExpectShell(0, "$QLVHD convert --type fixed " + Q("source.raw") + " /dev/stdout | $QLVHD convert /dev/stdin " + Q("piped.raw"));
    EXPECT_EQ(qltest::ReadFile(File("piped.raw")), content);
}

TEST_F(CliStreamTest, ProducerLayoutsAreRead) {
    const std::vector<uint8_t> content = Content();
    qltest::WriteFile(File("source.raw"), content);
    ExpectShell(0, "$QLVHD convert --type dynamic " + Q("source.raw") + " - > " + Q("stream.vhd"));
    const std::vector<uint8_t> bytes = qltest::ReadFile(File("stream.vhd"));
    // Locator data between the BAT and the blocks, and the blocks in another order than the disk's.
    const uint64_t bat = vhd_header::kFileOffset + vhd_header::kSize;
    const uint64_t data = bat + 512;
    const uint64_t unit = kBlock + 512;
    std::vector<uint64_t> used;
    for (uint64_t index = 0; index < 5; ++index) {
        if (qltest::PeekBe32(bytes, bat + 4 * index) != kVhdBatUnused) used.push_back(index);
    }
    ASSERT_EQ(used.size(), 3u);  // blocks 0, 2 and 4
    std::vector<uint8_t> moved(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(data));
    moved.resize(data + 4096, 0x77);
    for (size_t n = 0; n < used.size(); ++n) {
        const uint64_t from = data + (used.size() - 1 - n) * unit;  // the last block first
        qltest::PatchBe32(moved, bat + 4 * used[used.size() - 1 - n], static_cast<uint32_t>(moved.size() / 512));
        moved.insert(moved.end(), bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(from + unit));
    }
    moved.insert(moved.end(), bytes.end() - 512, bytes.end());
    qltest::WriteFile(File("producer.vhd"), moved);
    Expect(0, "check " + Q("producer.vhd"));
    ExpectShell(0, "cat " + Q("producer.vhd") + " | $QLVHD convert - " + Q("out.raw"));
    EXPECT_EQ(qltest::ReadFile(File("out.raw")), content);
    // Into a dynamic image of another block size (through a spool, converted then).
    ExpectShell(0, "cat " + Q("producer.vhd") + " | $QLVHD convert --block-size 512K - " + Q("small-blocks.vhd"));
    Expect(0, "check " + Q("small-blocks.vhd"));
    EXPECT_EQ(ExpectJson(0, "info --json " + Q("small-blocks.vhd"))["block_size"], 512 * 1024);
    Expect(0, "convert " + Q("small-blocks.vhd") + " " + Q("small-blocks.raw"));
    EXPECT_EQ(qltest::ReadFile(File("small-blocks.raw")), content);
    // Into a dynamic image of its own block size: blocks in the stream's order.
    ExpectShell(0, "cat " + Q("producer.vhd") + " | $QLVHD convert - " + Q("direct.vhd"));
    Expect(0, "check " + Q("direct.vhd"));
    Expect(0, "convert " + Q("direct.vhd") + " " + Q("direct.raw"));
    EXPECT_EQ(qltest::ReadFile(File("direct.raw")), content);
    // Through a symbolic link, as into a file: the link stays, its file gets the disk.
    qltest::WriteFile(File("linked.raw"), {1});
    std::filesystem::create_symlink(File("linked.raw"), File("link.raw"));
    ExpectShell(0, "cat " + Q("producer.vhd") + " | $QLVHD convert - " + Q("link.raw"));
    EXPECT_TRUE(std::filesystem::is_symlink(File("link.raw")));
    EXPECT_EQ(qltest::ReadFile(File("linked.raw")), content);
    // A target replaced keeps its permissions.
    std::filesystem::permissions(File("linked.raw"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ExpectShell(0, "cat " + Q("producer.vhd") + " | $QLVHD convert --type fixed - " + Q("linked.raw"));
    EXPECT_EQ(std::filesystem::status(File("linked.raw")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A raw stream of a given size.
    ExpectShell(0, "cat " + Q("source.raw") + " | $QLVHD convert --size " + std::to_string(content.size()) + " - " + Q("sized.raw"));
    EXPECT_EQ(qltest::ReadFile(File("sized.raw")), content);
}

// Images of other programs, streamed in whole: Windows lays its blocks out of
// index order with gaps between them. What they read as is in the fixtures' README.
TEST_F(CliStreamTest, OtherProgramsImagesStreamIn) {
    const struct {
        const char *fixture;
        const char *sha256;  // of the disk; empty: refused with the message
        const char *message;
    } cases[] = {
        {"windows-dynamic-512m.vhd.gz", "c461afded0b54cc1cfb5441e08f4d7f9d699d2eff7d9526d1cf6ad227da26683", ""},
        {"windows-fixed-10m.vhd.gz", "fa0490edf13cf9699ac7ead2b2024f2ec7921f583ff824039bca0529055e409d", ""},
        {"qemu-dynamic-ext2-4m.vhd.gz", "870be7ae16c1fa8faab05c6eb9205dc9a7ae35c5f552c5cf8a267c0bc6a5cb99", ""},
        {"qemu-dynamic-100k.vhd.gz", "", "the footer copy that starts it (offset 0) is damaged"},
        {"windows-differencing-4m-noparent.vhd.gz", "", "it is a differencing image"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string image = qltest::UnpackFixture(dir_, c.fixture);
        const std::string disk = image + ".raw";
        const qltest::CommandResult r = Shell("cat " + Quote(image) + " | $QLVHD convert - " + Quote(disk));
        if (std::string(c.sha256).empty()) {
            EXPECT_EQ(r.exit_code, 1) << r.output;
            EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
            EXPECT_FALSE(std::filesystem::exists(disk));
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(qltest::Sha256Hex(qltest::ReadFile(disk)), c.sha256);
        ExpectShell(0, "cat " + Quote(image) + " | $QLVHD convert - " + Q("in.vhd"));
        Expect(0, "check " + Q("in.vhd"));
        EXPECT_EQ(qltest::Sha256Hex(Flattened(File("in.vhd"))), c.sha256);
        // And out again: the dynamic stream of another program's image is what a file convert makes of it.
        ExpectShell(0, "$QLVHD convert --type dynamic " + Quote(image) + " - | cat > " + Q("streamed.vhd"));
        Expect(0, "convert --type dynamic " + Quote(image) + " " + Q("file.vhd"));
        EXPECT_EQ(WithoutIdentity(qltest::ReadFile(File("streamed.vhd")), true),
                  WithoutIdentity(qltest::ReadFile(File("file.vhd")), true));
    }
}

// Each refusal names the offset where the stream went wrong, leaves no target
// and no spool, and keeps a target that was there before.
TEST_F(CliStreamTest, BrokenStreamsAreRefusedAtTheirOffset) {
    const std::vector<uint8_t> content = Content();
    qltest::WriteFile(File("source.raw"), content);
    ExpectShell(0, "$QLVHD convert --type dynamic " + Q("source.raw") + " - > " + Q("stream.vhd"));
    const std::vector<uint8_t> bytes = qltest::ReadFile(File("stream.vhd"));
    struct Case {
        std::string name;
        std::vector<uint8_t> stream;
        uint64_t offset;  // that the message names
    };
    std::vector<Case> cases;
    for (const uint64_t cut : {uint64_t{100}, uint64_t{700}, uint64_t{1600}, uint64_t{2048} + 5000, uint64_t{2048} + kBlock,
                               bytes.size() - 600, bytes.size() - 100}) {
        cases.push_back({"cut at " + std::to_string(cut), {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut)}, cut});
    }
    const uint64_t bat = vhd_header::kFileOffset + vhd_header::kSize;
    std::vector<uint8_t> backwards = bytes;  // block 4 where block 0 lies
    qltest::PatchBe32(backwards, bat + 16, qltest::PeekBe32(bytes, bat));
    cases.push_back({"a block moved backwards", backwards, 2048});
    std::vector<uint8_t> huge_bat = bytes;  // a header that lies about its BAT
    qltest::PatchBe32(huge_bat, vhd_header::kFileOffset + vhd_header::kMaxTableEntries, 0xFFFFFFF0);
    qltest::ResealHeader(huge_bat);
    cases.push_back({"a BAT larger than the stream", huge_bat, bytes.size()});
    std::vector<uint8_t> far_bat = bytes;
    qltest::PatchBe64(far_bat, vhd_header::kFileOffset + vhd_header::kTableOffset, uint64_t{1} << 60);
    qltest::ResealHeader(far_bat);
    cases.push_back({"a BAT far behind the end", far_bat, bytes.size()});
    std::vector<uint8_t> giant_disk = bytes;  // a footer that lies about the disk's size
    qltest::PatchBe64(giant_disk, vhd_footer::kCurrentSize, UINT64_MAX - 511);
    qltest::ResealFooter(giant_disk, 0);
    cases.push_back({"a disk larger than the format allows", giant_disk, 0});
    for (const uint32_t block_size : {0u, 1000u, 1u << 30}) {
        std::vector<uint8_t> odd_blocks = bytes;
        qltest::PatchBe32(odd_blocks, vhd_header::kFileOffset + vhd_header::kBlockSize, block_size);
        qltest::ResealHeader(odd_blocks);
        cases.push_back({"a Block Size of " + std::to_string(block_size), odd_blocks, 512});
    }
    std::vector<uint8_t> short_bat = bytes;
    qltest::PatchBe32(short_bat, vhd_header::kFileOffset + vhd_header::kMaxTableEntries, 2);
    qltest::ResealHeader(short_bat);
    cases.push_back({"a BAT too small for the disk", short_bat, 1536});
    qltest::WriteFile(File("kept.vhd"), {1, 2, 3});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qltest::WriteFile(File("broken"), c.stream);
        for (const char *target : {"new.vhd", "kept.vhd", "new.raw"}) {
            const qltest::CommandResult r = Shell("cat " + Q("broken") + " | $QLVHD convert - " + Q(target));
            EXPECT_EQ(r.exit_code, 1) << r.output;
            EXPECT_NE(r.output.find("offset " + std::to_string(c.offset)), std::string::npos) << r.output;
        }
        EXPECT_EQ(Leftovers("new"), std::vector<std::string>{});
        EXPECT_EQ(qltest::ReadFile(File("kept.vhd")), (std::vector<uint8_t>{1, 2, 3}));
    }
    // Raw streams shorter than --size.
    const qltest::CommandResult r = Shell("head -c 5000 " + Q("source.raw") + " | $QLVHD convert --size 1M - " + Q("new.raw"));
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("offset 5000"), std::string::npos) << r.output;
    EXPECT_EQ(Leftovers("new"), std::vector<std::string>{});
}

// A command killed while the stream comes in leaves nothing: the spool has no
// name until the stream is complete (where the file system has unnamed files).
TEST_F(CliStreamTest, KilledWhileReadingLeavesNothing) {
    const int probe = ::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (probe < 0) GTEST_SKIP() << "the temporary folder has no unnamed files (O_TMPFILE)";
    ::close(probe);
    qltest::WriteFile(File("source.raw"), Content());
    ExpectShell(0, "$QLVHD convert --type dynamic " + Q("source.raw") + " - > " + Q("stream.vhd"));
    ExpectShell(0, "mkfifo " + Q("pipe"));
    // Writing 3 MB into the FIFO returns only once the tool has read all but what the pipe holds.
    ExpectShell(0, "$QLVHD convert " + Q("pipe") + " " + Q("out.vhd") + " & tool=$!; exec 3> " + Q("pipe") + "; head -c 3000000 " +
                       Q("stream.vhd") + " >&3; ls -a " + Quote(dir_.path().string()) + " > " + Q("during.txt") +
                       "; kill -9 $tool; wait $tool; exec 3>&-; true");
    const std::vector<uint8_t> during = qltest::ReadFile(File("during.txt"));
    EXPECT_EQ(std::string(during.begin(), during.end()).find("qlvhd-stream"), std::string::npos);
    EXPECT_EQ(Leftovers("out"), std::vector<std::string>{});
}

// Streams with random damage to their footer copy, header and BAT (sealed
// again half the time, so that they get past the checksums): the tool never
// crashes or hangs, a stream it accepts leaves no spool, and what it reads
// from the stream is what it reads from the same bytes as a file whenever
// both are read.
TEST_F(CliStreamTest, DamagedStreamsReadAsTheirFilesOrAreRefused) {
    std::vector<uint8_t> content = Content();
    content.resize(5 * kMiB);  // three blocks, to keep each round short
    qltest::WriteFile(File("source.raw"), content);
    ExpectShell(0, "$QLVHD convert --type dynamic --block-size 512K " + Q("source.raw") + " - > " + Q("stream.vhd"));
    const std::vector<uint8_t> bytes = qltest::ReadFile(File("stream.vhd"));
    const uint64_t metadata = vhd_header::kFileOffset + vhd_header::kSize + 512;  // footer copy, header, BAT
    std::mt19937_64 rng(5);
    int accepted = 0;
    int compared = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint8_t> damaged = bytes;
        for (int n = 0; n < 3; ++n) {
            const uint64_t at = rng() % metadata;
            damaged[at] = static_cast<uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
        }
        if (rng() % 2 == 0) {
            qltest::ResealFooter(damaged, 0);
            qltest::ResealHeader(damaged);
        }
        if (rng() % 4 == 0) damaged.resize(rng() % damaged.size());
        qltest::WriteFile(File("damaged.vhd"), damaged);
        const qltest::CommandResult streamed = Shell("cat " + Q("damaged.vhd") + " | $QLVHD convert --type raw - " + Q("streamed.raw"));
        ASSERT_TRUE(streamed.exit_code == 0 || streamed.exit_code == 1) << streamed.output;
        EXPECT_EQ(Leftovers("."), std::vector<std::string>{});
        if (streamed.exit_code != 0) continue;
        ++accepted;
        // Into a dynamic image of the stream's block size, written directly: the same disk, checked clean.
        ExpectShell(0, "cat " + Q("damaged.vhd") + " | $QLVHD convert --block-size 512K - " + Q("direct.vhd"));
        Expect(0, "check " + Q("direct.vhd"));
        EXPECT_EQ(Flattened(File("direct.vhd")), qltest::ReadFile(File("streamed.raw")));
        const qltest::CommandResult file = Tool("convert --type raw " + Q("damaged.vhd") + " " + Q("file.raw"));
        ASSERT_TRUE(file.exit_code == 0 || file.exit_code == 1) << file.output;
        if (file.exit_code == 0) {
            ++compared;
            EXPECT_EQ(qltest::ReadFile(File("streamed.raw")), qltest::ReadFile(File("file.raw")));
        }
    }
    // Some damage (to fields nothing reads) still converts, both ways.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(compared, 0);
}

TEST_F(CliStreamTest, StreamMisusesAreRefused) {
    qltest::WriteFile(File("source.raw"), Content());
    // Standard error goes where the output is read, standard output (the disk) into a file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"convert - - < " + Q("source.raw"), "cannot both be streams"},
        {"convert --size 1M " + Q("source.raw") + " " + Q("out.raw"), "--size is for a raw disk read from a stream"},
        {"convert -n " + Q("source.raw") + " - 2>&1 > " + Q("out.raw"), "-n does not go with a stream"},
        {"convert --type raw --block-size 64K " + Q("source.raw") + " - 2>&1 > " + Q("out.raw"), "--block-size is for dynamic targets"},
    };
    for (const auto &[command, message] : cases) {
        SCOPED_TRACE(command);
        const qltest::CommandResult r = Shell("$QLVHD " + command);
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    }
    // A differencing image has no stream form that reads without its parent.
    Expect(0, "convert --type dynamic " + Q("source.raw") + " " + Q("base.vhd"));
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    const qltest::CommandResult r = Shell("cat " + Q("child.vhd") + " | $QLVHD convert - " + Q("new.raw"));
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("differencing"), std::string::npos) << r.output;
}

}  // namespace

// qlvhd convert to streams: what it writes to a pipe is the file that a
// convert into a file writes (byte for byte but for the footer's identity),
// checks clean and reads the same through qemu-img and pyvhdi.
#include <gtest/gtest.h>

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

TEST_F(CliStreamTest, FifosAndStandardStreamsByName) {
    const std::vector<uint8_t> content = Content();
    qltest::WriteFile(File("source.raw"), content);
    ExpectShell(0, "mkfifo " + Q("pipe"));
    // Written into a FIFO by name and read from one by name.
    ExpectShell(0, "$QLVHD convert --type dynamic " + Q("source.raw") + " " + Q("pipe") + " & cat " + Q("pipe") + " > " +
                       Q("from-fifo.vhd") + "; wait $!");
    Expect(0, "convert --type dynamic " + Q("source.raw") + " " + Q("file.vhd"));
    EXPECT_EQ(WithoutIdentity(qltest::ReadFile(File("from-fifo.vhd")), true), WithoutIdentity(qltest::ReadFile(File("file.vhd")), true));
    // /dev/stdout on a pipe.
    ExpectShell(0, "$QLVHD convert --type raw " + Q("source.raw") + " /dev/stdout | cat > " + Q("piped.raw"));
    EXPECT_EQ(qltest::ReadFile(File("piped.raw")), content);
}

TEST_F(CliStreamTest, StreamMisusesAreRefused) {
    qltest::WriteFile(File("source.raw"), Content());
    // Standard error goes where the output is read, standard output (the disk) into a file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"convert -n " + Q("source.raw") + " - 2>&1 > " + Q("out.raw"), "-n does not go with a stream"},
        {"convert --type raw --block-size 64K " + Q("source.raw") + " - 2>&1 > " + Q("out.raw"), "--block-size is for dynamic targets"},
    };
    for (const auto &[command, message] : cases) {
        SCOPED_TRACE(command);
        const qltest::CommandResult r = Shell("$QLVHD " + command);
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    }
}

}  // namespace

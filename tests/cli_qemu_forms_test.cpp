// The qlvhd tool typed as qemu-img is: its forms that mean the same make what
// qlvhd's own forms make (and what qemu-img makes from the same line), and
// its options that qlvhd lacks are refused in one sentence saying what they
// mean there and what to use here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using namespace qltest::cli;

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using qltest::Quote;

constexpr uint64_t kMiB = 1 << 20;

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class CliQemuFormsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Data, a MiB of zeros, data: zeros must stay unallocated in both forms.
        std::mt19937_64 rng(5);
        Bytes content = qltest::RandomBytes(rng, 3 * kMiB);
        std::fill(content.begin() + kMiB, content.begin() + 2 * kMiB, uint8_t{0});
        qltest::WriteFile(File("src.raw"), content);
        Expect(0, "convert " + Q("src.raw") + " " + Q("src.vhd"));
    }
    std::string File(const std::string &name) const { return dir_.file(name); }
    std::string Q(const std::string &name) const { return Quote(File(name)); }
    // The words SRC, VHD, A, B and C of a line as the files of the folder.
    std::string Line(const std::string &text) const {
        static const std::map<std::string, std::string> kFiles = {
            {"SRC", "src.raw"}, {"VHD", "src.vhd"}, {"A", "a.out"}, {"B", "b.out"}, {"C", "child.vhd"}};
        std::istringstream words(text);
        std::string line;
        for (std::string word; words >> word;) {
            const auto file = kFiles.find(word);
            line += (line.empty() ? "" : " ") + (file == kFiles.end() ? word : Q(file->second));
        }
        return line;
    }

    qltest::TempDir dir_;
};

// What one form makes, the other makes: the same kind, size and block size, and the same disk.
TEST_F(CliQemuFormsTest, QemuImgFormsMakeWhatQlvhdFormsMake) {
    const struct {
        const char *qemu;
        const char *own;
        bool vhd;
    } cases[] = {
        {"create -f vpc -o subformat=fixed A 4M", "create --type fixed B 4M", true},
        {"create -f vpc -o subformat=dynamic A 4M", "create B 4M", true},
        {"create -f vpc A 4M", "create --type dynamic B 4M", true},
        {"create -o subformat=fixed,force_size=on A 4M", "create --type fixed B 4M", true},
        {"convert -f raw -O vpc SRC A", "convert --type dynamic SRC B", true},
        {"convert -O vpc -o subformat=fixed SRC A", "convert --type fixed SRC B", true},
        {"convert -f raw -O vpc -o subformat=dynamic SRC A", "convert --type dynamic SRC B", true},
        {"convert -f vpc -O raw VHD A", "convert --type raw VHD B", false},
        {"convert -f raw -O raw VHD A", "convert --source-type raw --type raw VHD B", false},
        {"convert -O raw SRC A", "convert --type raw SRC B", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.qemu);
        std::filesystem::remove(File("a.out"));
        std::filesystem::remove(File("b.out"));
        Expect(0, Line(c.qemu));
        Expect(0, Line(c.own));
        if (c.vhd) {
            Json a = ExpectJson(0, "info --json " + Q("a.out"));
            Json b = ExpectJson(0, "info --json " + Q("b.out"));
            for (const char *field : {"kind", "virtual_size", "block_size", "blocks_allocated", "file_size"}) {
                EXPECT_EQ(a[field], b[field]) << field;
            }
        } else {
            EXPECT_EQ(qltest::ReadFile(File("a.out")), qltest::ReadFile(File("b.out")));
        }
        Expect(0, "compare " + Q("a.out") + " " + Q("b.out"));
    }
}

// The same line given to qemu-img makes an image of the same kind and size (force_size:
// qemu-img would otherwise round the size to a geometry, which qlvhd never does).
TEST_F(CliQemuFormsTest, QemuImgMakesTheSameFromTheSameLine) {
    if (!qltest::HaveProgram("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    for (const char *kind : {"fixed", "dynamic"}) {
        SCOPED_TRACE(kind);
        const std::string options = std::string(" -o subformat=") + kind + ",force_size=on ";
        for (const char *program : {"qemu-img", "qlvhd"}) {
            const std::string file = Q(std::string(program) + "-" + kind + ".vhd");
            const std::string line = "create -f vpc" + options + file + " 6M";
            if (std::string(program) == "qlvhd") {
                Expect(0, line);
            } else {
                ASSERT_EQ(qltest::RunCommand("qemu-img " + line).exit_code, 0);
            }
        }
        const Json ours = ExpectJson(0, "info --json " + Q(std::string("qlvhd-") + kind + ".vhd"));
        const Json theirs = ExpectJson(0, "info --json " + Q(std::string("qemu-img-") + kind + ".vhd"));
        EXPECT_EQ(ours["kind"], kind);
        EXPECT_EQ(theirs["kind"], kind);
        EXPECT_EQ(ours["virtual_size"], theirs["virtual_size"]);
        EXPECT_EQ(ours["virtual_size"], 6 * kMiB);

        const std::string converted = Q(std::string("converted-") + kind + ".vhd");
        Expect(0, "convert -f raw -O vpc" + options + Q("src.raw") + " " + converted);
        // qemu-img sizes a VHD of a creator it does not know by its geometry unless told.
        const qltest::CommandResult raw = qltest::RunCommand(
            "qemu-img convert --image-opts driver=vpc,force_size_calc=current_size,file.filename=" + converted + " -O raw " +
            Q("back.raw"));
        ASSERT_EQ(raw.exit_code, 0) << raw.output;
        EXPECT_EQ(qltest::ReadFile(File("back.raw")), qltest::ReadFile(File("src.raw")));
    }
}

TEST_F(CliQemuFormsTest, ResizeTakesSizesRelativeToTheDisk) {
    Expect(0, "create " + Q("disk.vhd") + " 4M");
    const auto size = [&] { return ExpectJson(0, "info --json " + Q("disk.vhd"))["virtual_size"].get<uint64_t>(); };
    const Json grown = ExpectJson(0, "resize " + Q("disk.vhd") + " +1M --output=json");
    EXPECT_EQ(grown["old_size"], 4 * kMiB);
    EXPECT_EQ(grown["new_size"], 5 * kMiB);
    EXPECT_EQ(size(), 5 * kMiB);

    // Shrinking by -SIZE keeps the safety of any shrink: --shrink, and no data past the new end.
    const Bytes before = qltest::ReadFile(File("disk.vhd"));
    const std::string unasked = Expect(1, "resize " + Q("disk.vhd") + " -512K");
    EXPECT_TRUE(Contains(unasked, "is smaller than the disk (5 MiB (5242880 bytes)); shrinking needs --shrink")) << unasked;
    const std::string too_much = Expect(1, "resize --shrink " + Q("disk.vhd") + " -5M");
    EXPECT_TRUE(Contains(too_much, "SIZE '-5M' would leave nothing of the disk")) << too_much;
    const std::string bad = Expect(1, "resize --shrink " + Q("disk.vhd") + " -100");
    EXPECT_TRUE(Contains(bad, "is not a whole number of 512-byte sectors")) << bad;
    EXPECT_EQ(qltest::ReadFile(File("disk.vhd")), before);
    Expect(0, "resize --shrink " + Q("disk.vhd") + " -512K");
    EXPECT_EQ(size(), 4 * kMiB + 512 * 1024);

    std::mt19937_64 rng(9);
    qltest::WriteFile(File("piece.raw"), qltest::RandomBytes(rng, 4096));
    Expect(0, "write " + Q("disk.vhd") + " 4M < " + Q("piece.raw"));
    const std::string refused = Expect(2, "resize --shrink " + Q("disk.vhd") + " -512K");
    EXPECT_TRUE(Contains(refused, "data lies past the new end, first at disk offset 4194304")) << refused;
    EXPECT_EQ(size(), 4 * kMiB + 512 * 1024);
}

TEST_F(CliQemuFormsTest, CheckRepairsAsQemuImgAsks) {
    Expect(0, "convert --type dynamic --block-size 1M " + Q("src.raw") + " " + Q("clean.vhd"));
    const Bytes clean = qltest::ReadFile(File("clean.vhd"));
    // Leaked space only: block 0's entry cleared, its data still in the file.
    Bytes leaked = clean;
    qltest::PatchBe32(leaked, 1536, 0xFFFFFFFF);
    // Corruption as well: block 2's entry pointing past the end of the file.
    Bytes corrupt = leaked;
    qltest::PatchBe32(corrupt, 1536 + 4 * 2, 0x00FFFFF0);
    for (const char *form : {"check -r leaks FILE", "check -r all FILE", "check -r FILE", "check FILE -r leaks",
                             "check --repair=leaks FILE", "check --repair FILE"}) {
        SCOPED_TRACE(form);
        qltest::WriteFile(File("image.vhd"), leaked);
        Expect(3, "check " + Q("image.vhd"));
        std::string line = form;
        line.replace(line.find("FILE"), 4, Q("image.vhd"));
        const std::string output = Expect(0, line);
        EXPECT_TRUE(Contains(output, "No errors were found on the image.")) << output;
        EXPECT_LT(qltest::ReadFile(File("image.vhd")).size(), leaked.size());
    }
    // -r leaks does not clear blocks: an image with corruption stays as it is.
    qltest::WriteFile(File("image.vhd"), corrupt);
    const std::string refused = Expect(2, "check -r leaks " + Q("image.vhd"));
    EXPECT_TRUE(Contains(refused, "cannot repair '" + File("image.vhd") + "' with -r leaks: it has 2 corruptions besides leaked space")) << refused;
    EXPECT_EQ(qltest::ReadFile(File("image.vhd")), corrupt);
    const Json refusal = ExpectJson(2, "check -r leaks --output=json " + Q("image.vhd"));
    EXPECT_EQ(refusal["refused"], true);
    EXPECT_EQ(qltest::ReadFile(File("image.vhd")), corrupt);
    const std::string all = Expect(0, "check -r all " + Q("image.vhd"));
    EXPECT_TRUE(Contains(all, "No errors were found on the image.")) << all;
    const std::string wrong = Expect(1, "check --repair=some " + Q("image.vhd"));
    EXPECT_TRUE(Contains(wrong, "some")) << wrong;
}

TEST_F(CliQemuFormsTest, InfoTakesQemuImgsNames) {
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("src.vhd"));
    EXPECT_EQ(Expect(0, "info --backing-chain " + Q("child.vhd")), Expect(0, "info --chain " + Q("child.vhd")));
    const Json chain = ExpectJson(0, "info --backing-chain --output=json -f vpc " + Q("child.vhd"));
    ASSERT_TRUE(chain.is_array());
    EXPECT_EQ(chain.size(), 2u);
    EXPECT_EQ(Expect(0, "check -f vpc " + Q("src.vhd")), Expect(0, "check " + Q("src.vhd")));
    // Every command that prints JSON takes --output=json, and only json or human.
    for (const std::string line : {"info --output=json VHD", "check --output=json VHD", "map --output=json VHD",
                                   "compare --output=json VHD SRC", "compact --output=json VHD",
                                   "resize --output=json VHD 3M", "create --output=json A 1M",
                                   "repair --output=json VHD", "commit --output=json C"}) {
        SCOPED_TRACE(line);
        const Json record = ExpectJson(0, Line(line));
        EXPECT_TRUE(record.is_object() || record.is_array()) << record.dump();
        const std::string command = line.substr(0, line.find(' '));
        const std::string refused = Expect(command == "compare" ? 2 : 1, Line(command + " --output=xml VHD"));
        EXPECT_TRUE(Contains(refused, "xml")) << refused;
    }
}

// An option of qemu-img that qlvhd lacks: one sentence with what it means there and what to use here.
TEST_F(CliQemuFormsTest, QemuImgOptionsThatQlvhdLacksAreExplained) {
    const struct {
        const char *line;
        std::string message;
    } cases[] = {
        {"convert -c SRC A", "convert has no -c; qemu-img's -c means compressing the target, here VHD has no compression"},
        {"convert -t none SRC A", "convert has no -t; qemu-img's -t means the cache mode of the target, here use --sync"},
        {"convert -S 4k SRC A", "convert has no -S; qemu-img's -S means"},
        {"convert -m 8 -W SRC A", "convert has no -m; qemu-img's -m means how many requests run in parallel"},
        {"convert -B VHD SRC A", "convert has no -B; qemu-img's -B means a backing file under the target, here use"},
        {"create -b VHD -F vpc A", "create has no -b; qemu-img's -b means the backing file of a new image, here use --parent"},
        {"create --preallocation=full A 1M", "create has no --preallocation; qemu-img's --preallocation means allocating"},
        {"info -q VHD", "info has no -q; qemu-img's -q means printing nothing"},
        {"resize -q VHD +1M", "resize has no -q"},
        {"info --image-opts driver=vpc,file.filename=x", "info has no --image-opts; qemu-img's --image-opts means"},
        {"commit -b VHD VHD", "commit has no -b; qemu-img's -b means the image of the chain to commit into"},
        {"info -f qcow2 VHD", "info has no -f; qemu-img's -f means the format of the image, here the format is found"},
        {"convert -O qcow2 SRC A", "qcow2 is not a format qlvhd writes: it writes vpc (VHD) and raw images"},
        {"convert -f qcow2 SRC A", "convert: -f qcow2 is not a format qlvhd reads: give -f vpc (VHD) or -f raw"},
        {"convert -f vpc SRC A", "cannot convert '" + File("src.raw") + "': -f vpc was given, but it is not a VHD image"},
        {"convert -O vpc --type raw SRC A", "--type raw and qemu-img's -f/-O/-o (vpc) disagree"},
        {"convert -O vpc -o cluster_size=64k SRC A", "-o cluster_size is not an option qlvhd takes"},
        {"convert -O raw -o subformat=fixed SRC A", "-o subformat=fixed is for vpc targets: a raw target has no options"},
        {"create -f raw A 1M", "-f raw: create makes VHD (vpc) images only"},
        {"create -o subformat=streamOptimized A 1M", "-o subformat='streamOptimized' is not a VHD kind"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string output = Expect(1, Line(c.line));
        EXPECT_TRUE(Contains(output, "qlvhd: " + c.message)) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one sentence: " << output;
        EXPECT_FALSE(std::filesystem::exists(File("a.out")));
    }
    // compare's failures are 2, its qemu-img options too.
    Expect(2, "compare -q " + Q("src.raw") + " " + Q("src.vhd"));
}

}  // namespace

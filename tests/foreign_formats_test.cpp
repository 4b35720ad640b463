// Images of other formats (VHDX, qcow, qcow2, VMDK, VDI, QED) are known by
// their signature and refused by every command that would otherwise take
// their container bytes for a raw disk; --source-type raw still copies them.
// The images are made by qemu-img, the black-box peer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/cli.h"
#include "support/test_support.h"

namespace {

using namespace qltest::cli;
using qltest::Quote;
using qltest::ReadFile;
using qltest::TempDir;
using Bytes = std::vector<uint8_t>;

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

Bytes Head(const std::string &text, size_t size = 512) {
    Bytes bytes(size, 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), size));
    return bytes;
}

std::string Recognised(const Bytes &head, size_t length, std::string *qemu = nullptr) {
    const char *qemu_format = "unset";
    const char *name = QlVhdForeignFormat(head.data(), length, &qemu_format);
    if (qemu != nullptr) *qemu = qemu_format != nullptr ? qemu_format : "";
    return name != nullptr ? name : "";
}

TEST(ForeignFormatsTest, SignaturesNameTheFormat) {
    Bytes vdi = Head("<<< Oracle VM VirtualBox Disk Image >>>\n");
    std::memcpy(vdi.data() + 64, "\x7f\x10\xda\xbe", 4);
    Bytes banner_only = Head("<<< Oracle VM VirtualBox Disk Image >>>\n");
    const struct {
        const char *what;
        Bytes head;
        size_t length;
        const char *name;
        const char *qemu;
    } cases[] = {
        {"vhdx", Head("vhdxfileQ\0E\0M\0U\0"), 512, "VHDX", "vhdx"},
        {"qcow2", Head(std::string("QFI\xfb\0\0\0\x03", 8)), 512, "qcow2", "qcow2"},
        {"qcow3", Head(std::string("QFI\xfb\0\0\0\x02", 8)), 512, "qcow2", "qcow2"},
        {"qcow", Head(std::string("QFI\xfb\0\0\0\x01", 8)), 512, "qcow", "qcow"},
        {"vmdk", Head("KDMV\x01"), 512, "VMDK", "vmdk"},
        {"vdi", vdi, 512, "VDI", "vdi"},
        {"qed", Head(std::string("QED\0\0\0\x01\0", 8)), 512, "QED", "qed"},
        {"vdi banner without its signature", banner_only, 512, "", ""},
        {"vdi cut before its signature", vdi, 66, "", ""},
        {"vhdx cut", Head("vhdxfile"), 7, "", ""},
        {"a dynamic VHD's footer copy", Head("conectix"), 512, "", ""},
        {"QED without its NUL", Head("QEDX"), 512, "", ""},
        {"zeros", Bytes(512, 0), 512, "", ""},
        {"nothing", {}, 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string qemu;
        EXPECT_EQ(Recognised(c.head, c.length, &qemu), c.name);
        EXPECT_EQ(qemu, c.qemu);
    }
    EXPECT_EQ(QlVhdForeignFormat(nullptr, 512, nullptr), nullptr);
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(Recognised(qltest::RandomBytes(rng, 512), 512), "");
}

class ForeignFormatsCliTest : public ::testing::Test {
  protected:
    std::string File(const std::string &name) const { return dir_.file(name); }
    std::string Q(const std::string &name) const { return Quote(File(name)); }
    TempDir dir_;
};

struct Made {
    const char *qemu_format;  // qemu-img create -f
    const char *name;         // in the message
};
constexpr Made kMade[] = {{"vhdx", "VHDX"}, {"qcow2", "qcow2"}, {"qcow", "qcow"},
                          {"vmdk", "VMDK"}, {"vdi", "VDI"},     {"qed", "QED"}};

TEST_F(ForeignFormatsCliTest, EveryCommandRefusesThemAndSaysHowToConvert) {
    if (!qltest::HaveProgram("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    std::mt19937_64 rng(7);
    qltest::WriteFile(File("data.raw"), qltest::RandomBytes(rng, 4096));
    for (const Made &made : kMade) {
        SCOPED_TRACE(made.qemu_format);
        const std::string image = File(std::string("disk.") + made.qemu_format);
        const qltest::CommandResult created =
            qltest::RunCommand("qemu-img create -q -f " + std::string(made.qemu_format) + " " + Quote(image) + " 16M");
        ASSERT_EQ(created.exit_code, 0) << created.output;
        const Bytes before = ReadFile(image);
        const std::string refusal = "'" + image + "' is a " + made.name + " image, not a VHD";
        const std::string hint = "qemu-img convert -f " + std::string(made.qemu_format) + " -O vpc";
        const struct {
            int status;
            std::string arguments;
            bool raw_disks;  // the command takes raw disks: the message says "or raw disk"
        } commands[] = {
            {1, "convert " + Quote(image) + " " + Q("out.raw"), true},
            {1, "convert " + Quote(image) + " " + Q("out.vhd"), true},
            {1, "convert -n " + Q("data.raw") + " " + Quote(image), true},
            {2, "compare " + Quote(image) + " " + Q("data.raw"), true},
            {2, "compare " + Q("data.raw") + " " + Quote(image), true},
            {1, "read " + Quote(image) + " 0 512", true},
            {1, "write " + Quote(image) + " 0 < " + Q("data.raw"), true},
            {1, "info " + Quote(image), false},
            {1, "info --json " + Quote(image), false},
            {1, "check " + Quote(image), false},
            {1, "map " + Quote(image), false},
        };
        for (const auto &command : commands) {
            SCOPED_TRACE(command.arguments);
            const std::string output = Expect(command.status, command.arguments);
            EXPECT_TRUE(Contains(output, refusal + (command.raw_disks ? " or raw disk:" : ":"))) << output;
            EXPECT_TRUE(Contains(output, hint)) << output;
            EXPECT_EQ(Contains(output, "--source-type raw"), command.raw_disks) << output;
            EXPECT_FALSE(std::filesystem::exists(File("out.raw")) || std::filesystem::exists(File("out.vhd")));
        }
        EXPECT_EQ(ReadFile(image), before) << "a refused command changed the image";
        // Forced, the container's own bytes are the disk.
        Expect(0, "convert --source-type raw " + Quote(image) + " " + Q("bytes.raw"));
        EXPECT_EQ(ReadFile(File("bytes.raw")), before);
        // The same through a pipe, where no name tells the format.
        for (const char *target : {"out.vhd", "out.raw"}) {
            const std::string output = Expect(1, "convert - " + Q(target) + " < " + Quote(image));
            EXPECT_TRUE(Contains(output, std::string("the stream is a ") + made.name + " image, not a VHD or raw disk")) << output;
            EXPECT_TRUE(Contains(output, hint)) << output;
            EXPECT_FALSE(std::filesystem::exists(File(target)));
        }
        Expect(0, "convert --source-type raw - " + Q("piped.raw") + " < " + Quote(image));
        EXPECT_EQ(ReadFile(File("piped.raw")), before);
    }
}

TEST_F(ForeignFormatsCliTest, RawDisksAndVhdsAreTakenAsBefore) {
    std::mt19937_64 rng(9);
    Bytes data = qltest::RandomBytes(rng, 64 * 1024);
    // A raw disk that merely holds such a word further in is still raw.
    std::memcpy(data.data() + 512, "vhdxfile", 8);
    qltest::WriteFile(File("disk.raw"), data);
    Expect(0, "convert " + Q("disk.raw") + " " + Q("disk.vhd"));
    Expect(0, "convert " + Q("disk.vhd") + " " + Q("back.raw"));
    EXPECT_EQ(ReadFile(File("back.raw")), data);
    Expect(0, "compare " + Q("disk.raw") + " " + Q("disk.vhd"));
    // As a VHD, a file without a footer meets the library's refusal instead of being read raw.
    const std::string forced = Expect(1, "convert --source-type vhd " + Q("disk.raw") + " " + Q("out.raw"));
    EXPECT_TRUE(Contains(forced, "cannot open")) << forced;
    Expect(0, "convert --source-type vhd " + Q("disk.vhd") + " " + Q("again.raw"));
    EXPECT_EQ(ReadFile(File("again.raw")), data);
    // --source-type raw takes a VHD's file bytes, footer and all.
    Expect(0, "convert --source-type raw " + Q("disk.vhd") + " " + Q("file.raw"));
    EXPECT_EQ(ReadFile(File("file.raw")), ReadFile(File("disk.vhd")));
}

}  // namespace

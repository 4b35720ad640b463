// How qemu sizes a VHD, against qemu-img itself: info's note that qemu
// sizes an image by its geometry appears exactly when qemu-img info does so
// (for a table of Creator Application tags and geometries), and create and
// convert with --geometry make the sizes that qemu-img create makes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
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

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool HaveQemuImg() { return qltest::HaveProgram("qemu-img"); }

// qemu-img's virtual size of a VHD (-f vpc: a fixed image is otherwise probed as raw).
uint64_t QemuVirtualSize(const std::string &path) {
    const qltest::CommandResult result = qltest::RunCommand("qemu-img info -f vpc --output=json " + Quote(path));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.exit_code == 0 ? Json::parse(result.output)["virtual-size"].get<uint64_t>() : 0;
}

uint64_t CurrentSize(const std::string &path) { return ExpectJson(0, "info --json " + Quote(path))["virtual_size"]; }

// Rewrites footer bytes in every footer copy of the file, with its checksum.
void PatchFooters(const std::string &path, size_t offset, const Bytes &bytes) {
    const uint64_t size = std::filesystem::file_size(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const uint64_t at : {uint64_t{0}, size - 512}) {
        VhdFooter footer{};
        file.seekg(static_cast<std::streamoff>(at));
        file.read(reinterpret_cast<char *>(footer.bytes), 512);
        if (std::memcmp(footer.bytes, "conectix", 8) != 0) continue;
        std::memcpy(footer.bytes + offset, bytes.data(), bytes.size());
        std::memset(footer.bytes + 64, 0, 4);
        const uint32_t checksum = VHD_Checksum(footer.bytes, 512);
        for (int i = 0; i < 4; ++i) footer.bytes[64 + i] = static_cast<uint8_t>(checksum >> (24 - 8 * i));
        file.seekp(static_cast<std::streamoff>(at));
        file.write(reinterpret_cast<const char *>(footer.bytes), 512);
    }
    ASSERT_TRUE(file.good()) << path;
}

class QemuSizingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveQemuImg()) GTEST_SKIP() << "qemu-img is not installed";
    }
    std::string File(const std::string &name) const { return dir_.file(name); }
    std::string Q(const std::string &name) const { return Quote(File(name)); }
    TempDir dir_;
};

TEST_F(QemuSizingTest, InfoNotesGeometrySizingExactlyWhenQemuSizesByGeometry) {
    const struct {
        const char *tag;
        bool patch_geometry;  // to the largest geometry, 65535/16/255
    } cases[] = {
        {"ZRK ", false}, {"win ", false}, {"qemu", false}, {"qem2", false}, {"vpc ", false}, {"d2v ", false},
        {"tap ", false}, {"CTXS", false}, {"vs  ", false}, {"Win ", false}, {"vbox", false}, {"ZRK ", true},
        {"qemu", true},
    };
    for (const char *type : {"dynamic", "fixed"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(type) + " '" + c.tag + "'" + (c.patch_geometry ? " with the largest geometry" : ""));
            const std::string image = File("image.vhd");
            // 64 MiB: its geometry holds 67055616 bytes, less than Current Size.
            Expect(0, std::string("create --type ") + type + " " + Quote(image) + " 64M");
            ASSERT_NO_FATAL_FAILURE(PatchFooters(image, 28, Bytes(c.tag, c.tag + 4)));
            if (c.patch_geometry) {
                ASSERT_NO_FATAL_FAILURE(PatchFooters(image, 56, {0xff, 0xff, 16, 255}));
            }
            const uint64_t qemu = QemuVirtualSize(image);
            const uint64_t current = CurrentSize(image);
            ASSERT_EQ(current, 64 * kMiB);
            const std::string human = Expect(0, "info " + Quote(image));
            const bool noted = Contains(human, "note: qemu-img sizes this image by its geometry");
            EXPECT_EQ(noted, qemu != current) << "qemu-img: " << qemu << "\n" << human;
            if (noted) {
                EXPECT_TRUE(Contains(human, "as " + std::to_string(qemu) + " bytes instead of 67108864")) << human;
            }
        }
    }
}

TEST_F(QemuSizingTest, ImagesThatWindowsMadeGetNoNote) {
    for (const char *fixture : {"windows-dynamic-512m.vhd.gz", "windows-fixed-10m.vhd.gz"}) {
        SCOPED_TRACE(fixture);
        const std::string image = qltest::UnpackFixture(dir_, fixture);
        const Json info = ExpectJson(0, "info --json " + Quote(image));
        // Their geometry holds less than their disk, and qemu still sees all of it.
        EXPECT_LT(info["geometry"]["size"].get<uint64_t>(), info["virtual_size"].get<uint64_t>());
        EXPECT_EQ(QemuVirtualSize(image), info["virtual_size"].get<uint64_t>());
        const std::string human = Expect(0, "info " + Quote(image));
        EXPECT_FALSE(Contains(human, "note: qemu-img")) << human;
    }
}

TEST_F(QemuSizingTest, CreateWithGeometryMakesTheSizesQemuImgCreateMakes) {
    std::vector<uint64_t> sizes = {512, 1536, 35 * 512, kMiB, 10 * kMiB, 64 * kMiB, 100 * kMiB, 1000 * kMiB,
                                   uint64_t{1} << 30, uint64_t{100} << 30, uint64_t{127} << 30, uint64_t{128} << 30,
                                   uint64_t{200} << 30};
    std::mt19937_64 rng(17);
    for (int i = 0; i < 12; ++i) sizes.push_back((rng() % (uint64_t{160} << 30) / 512 + 1) * 512);
    for (const uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const qltest::CommandResult made =
            qltest::RunCommand("qemu-img create -q -f vpc " + Q("qemu.vhd") + " " + std::to_string(size));
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const uint64_t wanted = QemuVirtualSize(File("qemu.vhd"));
        Expect(0, "create --geometry " + Q("ours.vhd") + " " + std::to_string(size));
        EXPECT_EQ(CurrentSize(File("ours.vhd")), wanted);
        EXPECT_EQ(QemuVirtualSize(File("ours.vhd")), wanted) << "qemu-img does not see every byte";
        EXPECT_FALSE(Contains(Expect(0, "info " + Q("ours.vhd")), "note: qemu-img"));
        // Without it the size is the one asked for.
        Expect(0, "create " + Q("asked.vhd") + " " + std::to_string(size));
        EXPECT_EQ(CurrentSize(File("asked.vhd")), size);
    }
    Expect(0, "create --type fixed --geometry " + Q("fixed.vhd") + " 64M");
    EXPECT_EQ(CurrentSize(File("fixed.vhd")), 67125248u);
    EXPECT_EQ(QemuVirtualSize(File("fixed.vhd")), 67125248u);
    const std::string refused = Expect(1, "create --geometry --parent " + Q("fixed.vhd") + " " + Q("child.vhd"));
    EXPECT_TRUE(Contains(refused, "--geometry does not go with --parent")) << refused;
    EXPECT_FALSE(std::filesystem::exists(File("child.vhd")));
}

TEST_F(QemuSizingTest, ConvertWithGeometryGivesQemuTheWholeDisk) {
    std::mt19937_64 rng(23);
    const Bytes data = qltest::RandomBytes(rng, 64 * kMiB);
    qltest::WriteFile(File("disk.raw"), data);
    for (const char *type : {"dynamic", "fixed"}) {
        SCOPED_TRACE(type);
        Expect(0, std::string("convert --geometry --type ") + type + " " + Q("disk.raw") + " " + Q("out.vhd"));
        EXPECT_EQ(CurrentSize(File("out.vhd")), 67125248u);
        EXPECT_EQ(QemuVirtualSize(File("out.vhd")), 67125248u);
        // qemu reads the source's bytes, then the zeros that round it up.
        const qltest::CommandResult back =
            qltest::RunCommand("qemu-img convert -f vpc -O raw " + Q("out.vhd") + " " + Q("back.raw"));
        ASSERT_EQ(back.exit_code, 0) << back.output;
        Bytes expected = data;
        expected.resize(67125248, 0);
        EXPECT_EQ(ReadFile(File("back.raw")), expected);
        // Without it qemu sees less than the disk.
        Expect(0, std::string("convert --type ") + type + " " + Q("disk.raw") + " " + Q("plain.vhd"));
        EXPECT_EQ(CurrentSize(File("plain.vhd")), 64 * kMiB);
        EXPECT_LT(QemuVirtualSize(File("plain.vhd")), 64 * kMiB);
    }
    for (const std::string &arguments : {"--geometry " + Q("disk.raw") + " " + Q("copy.raw"),
                                         "--geometry -n " + Q("disk.raw") + " " + Q("out.vhd")}) {
        SCOPED_TRACE(arguments);
        const std::string output = Expect(1, "convert " + arguments);
        EXPECT_TRUE(Contains(output, "--geometry")) << output;
    }
    EXPECT_FALSE(std::filesystem::exists(File("copy.raw")));
}

}  // namespace

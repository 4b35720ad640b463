// Images across builds: each build (Linux, 32- and 64-bit Windows) makes a
// fixed, a dynamic and a differencing image with known contents, and reads
// those that the other builds made byte for byte. The folder is
// QLVHD_INTEROP_DIR when set (scripts/ci-windows.sh shares one between the
// builds), else a fresh one, where a build meets only its own images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "support/disk_model.h"
#include "support/test_support.h"

#ifndef QLVHD_BUILD_TAG
#define QLVHD_BUILD_TAG "linux"
#endif

namespace {

constexpr uint64_t kDisk = 8 << 20;
constexpr uint32_t kBlockSectors = 1024;  // 512 KiB blocks

struct Kind {
    const char *name;
    uint32_t disk_type;
};
constexpr Kind kKinds[] = {{"fixed", 2}, {"dynamic", 3}};

std::filesystem::path Folder(std::optional<qltest::TempDir> &own) {
    if (const char *shared = std::getenv("QLVHD_INTEROP_DIR"); shared != nullptr && *shared != 0) return shared;
    own.emplace();
    return own->path();
}

void WriteModel(QlVhdImage *image, qltest::DiskModel &model, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 40; ++i) {
        const uint64_t sectors = 1 + rng() % 600;
        const uint64_t offset = rng() % (kDisk / 512 - sectors) * 512;
        const std::vector<uint8_t> data = qltest::RandomBytes(rng, sectors * 512);
        ASSERT_EQ(QlVhdWrite(image, data.data(), offset, static_cast<uint32_t>(data.size())).code, 0);
        model.Write(offset, data);
    }
}

// One image with its expected disk beside it (NAME.raw).
void Make(const std::filesystem::path &path, uint32_t disk_type, const char *parent, qltest::DiskModel &model,
          uint64_t seed) {
    const QlVhdCreateParams params = qltest::CreateParams(disk_type, kDisk / 512, kBlockSectors, parent);
    ASSERT_EQ(QlVhdCreate(path.string().c_str(), &params).code, 0) << path;
    const QlVhdOpenOptions options = qltest::Options(2);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(QlVhdOpen(path.string().c_str(), &options, &image).code, 0) << path;
    WriteModel(image, model, seed);
    QlVhdClose(image);
    qltest::WriteFile(std::filesystem::path(path).replace_extension(".raw").string(), model.Contents());
}

void MakeAll(const std::filesystem::path &folder) {
    const std::string tag = QLVHD_BUILD_TAG;
    uint64_t seed = std::hash<std::string>{}(tag);
    for (const Kind &kind : kKinds) {
        qltest::DiskModel model(kDisk);
        Make(folder / (tag + "-" + kind.name + ".vhd"), kind.disk_type, nullptr, model, ++seed);
    }
    qltest::DiskModel base(kDisk);
    const std::filesystem::path base_path = folder / (tag + "-base.vhd");
    Make(base_path, 3, nullptr, base, ++seed);
    qltest::DiskModel child(kDisk, &base);
    Make(folder / (tag + "-differencing.vhd"), 4, base_path.string().c_str(), child, ++seed);
}

// A chain across folders (TAG-tree/vms/child.vhd over TAG-tree/base/base.vhd): the other
// systems find the parent only through the relative locator, as the absolute one names a
// path of this system.
void MakeTree(const std::filesystem::path &folder) {
    const std::string tag = QLVHD_BUILD_TAG;
    const std::filesystem::path tree = folder / (tag + "-tree");
    std::filesystem::create_directories(tree / "base");
    std::filesystem::create_directories(tree / "vms");
    uint64_t seed = std::hash<std::string>{}(tag + "-tree");
    qltest::DiskModel base(kDisk);
    const std::filesystem::path base_path = tree / "base" / "base.vhd";
    Make(base_path, 3, nullptr, base, ++seed);
    qltest::DiskModel child(kDisk, &base);
    Make(tree / "vms" / "child.vhd", 4, base_path.string().c_str(), child, ++seed);
}

// The image reads as the disk beside it (NAME.raw).
void ExpectReadsAsItsRaw(const std::filesystem::path &path) {
    const QlVhdOpenOptions options = qltest::Options(2, true);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(QlVhdOpen(path.string().c_str(), &options, &image).code, 0);
    const std::vector<uint8_t> disk = qltest::ReadWholeDisk(image);
    QlVhdClose(image);
    EXPECT_TRUE(disk == qltest::ReadFile(std::filesystem::path(path).replace_extension(".raw").string()));
}

TEST(CrossPlatform, ImagesOfEveryBuildReadTheSameHere) {
    std::optional<qltest::TempDir> own;
    const std::filesystem::path folder = Folder(own);
    MakeAll(folder);
    unsigned read = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".vhd") continue;
        SCOPED_TRACE(entry.path().filename().string() + " read by " + QLVHD_BUILD_TAG);
        ExpectReadsAsItsRaw(entry.path());
        ++read;
    }
    std::printf("[ cross ] %s read %u images\n", QLVHD_BUILD_TAG, read);
    EXPECT_GE(read, 4u);
}

TEST(CrossPlatform, ChainsAcrossFoldersOfEveryBuildOpenHere) {
    std::optional<qltest::TempDir> own;
    const std::filesystem::path folder = Folder(own);
    MakeTree(folder);
    unsigned read = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        const std::filesystem::path child = entry.path() / "vms" / "child.vhd";
        if (!entry.is_directory() || !entry.path().filename().string().ends_with("-tree")) continue;
        SCOPED_TRACE(child.string() + " read by " + QLVHD_BUILD_TAG);
        ExpectReadsAsItsRaw(child);
        ++read;
    }
    std::printf("[ cross ] %s read %u chains across folders\n", QLVHD_BUILD_TAG, read);
    EXPECT_GE(read, 1u);
}

}  // namespace

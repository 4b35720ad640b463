// The library at its limits: a thousand images open at once in one process,
// a chain of the deepest kind that opens, the largest dynamic and fixed disks
// written and read at their last sector. Each test prints what it reached
// (descriptors and memory per image, depth, sizes) on a "figures:" line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_image.h"
#include "qlvhd/vhd_format.h"
#include "support/test_support.h"

namespace {

using qltest::CreateParams;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSector = 512;
constexpr uint64_t kDynamicMaxSectors = 0xFF000000;    // 2,040 GiB
constexpr uint64_t kFixedMaxSectors = uint64_t{1} << 32;  // 2 TiB

struct ImageCloser {
    void operator()(QlVhdImage *image) const { QlVhdClose(image); }
};
using Image = std::unique_ptr<QlVhdImage, ImageCloser>;

testing::AssertionResult Succeeded(const QlStatus &status, const std::string &what) {
    if (status.code == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << what << ": code " << status.code << " (" << status.file << " line "
                                       << status.line << ", os error " << status.os_error << ")";
}

testing::AssertionResult Open(const std::string &path, uint32_t cache_units, bool read_only, Image *image) {
    const QlVhdOpenOptions options = qltest::Options(cache_units, read_only);
    QlVhdImage *opened = nullptr;
    const QlStatus status = QlVhdOpen(path.c_str(), &options, &opened);
    image->reset(opened);
    return Succeeded(status, "opening " + path);
}

// A sector that names the image and the place it was written for.
Bytes Stamp(uint64_t image, uint64_t sector) {
    Bytes bytes(kSector);
    std::mt19937_64 rng(image * 1000003 + sector);
    for (auto &b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

Bytes ReadSector(QlVhdImage *image, uint64_t sector) {
    Bytes bytes(kSector, 0xEE);
    EXPECT_TRUE(Succeeded(QlVhdRead(image, bytes.data(), sector * kSector, kSector), "reading"));
    return bytes;
}

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Resident memory of the process in bytes.
uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Memory-backed where the machine has such a folder: the tests that make
// many images measure the library, not the device's flushes.
std::filesystem::path FastFolder() {
    return access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
}

// Raises the soft descriptor limit to at least `wanted` within the hard one;
// false when the hard limit is lower.
bool RaiseDescriptorLimit(rlim_t wanted) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Copies of two small images made once (creating a thousand would time the
// device's flushes, not the library). Every image is read; every tenth is
// opened read-write and written (a read-write image's close ends in a device
// flush), the others are opened read-only.
TEST(Limits, AThousandImagesOpenAtOnce) {
    constexpr size_t kImages = 1000;
    constexpr size_t kWrittenEvery = 10;
    constexpr uint64_t kSectors = 64;
    ASSERT_TRUE(RaiseDescriptorLimit(kImages + 256)) << "the hard descriptor limit is below " << kImages + 256;
    const qltest::TempDir dir(FastFolder());
    const std::string models[] = {dir.file("model-dynamic.vhd"), dir.file("model-fixed.vhd")};
    for (const uint32_t kind : {kVhdDiskDynamic, kVhdDiskFixed}) {
        const QlVhdCreateParams params = CreateParams(kind, kSectors, 8);
        const std::string &model = models[kind == kVhdDiskFixed];
        ASSERT_TRUE(Succeeded(QlVhdCreate(model.c_str(), &params), "creating " + model));
    }
    std::vector<std::string> paths;
    for (size_t i = 0; i < kImages; ++i) {
        paths.push_back(dir.file("disk-" + std::to_string(i) + ".vhd"));
        std::filesystem::copy_file(models[i % 3 == 2], paths.back());  // both kinds, mostly dynamic
    }
    const auto written = [](size_t i) { return i % kWrittenEvery == 0; };
    const size_t descriptors_before = OpenDescriptors();
    const uint64_t resident_before = ResidentBytes();
    std::vector<Image> images(kImages);
    for (size_t i = 0; i < kImages; ++i) ASSERT_TRUE(Open(paths[i], 1, !written(i), &images[i]));
    const size_t descriptors_open = OpenDescriptors() - descriptors_before;
    const uint64_t resident_open = ResidentBytes() - resident_before;
    // Every image in use at once, each at a place of its own.
    for (size_t i = 0; i < kImages; ++i) {
        ASSERT_EQ(ReadSector(images[i].get(), i % kSectors), Bytes(kSector, 0)) << paths[i];
        if (!written(i)) continue;
        const Bytes stamp = Stamp(i, i % kSectors);
        ASSERT_TRUE(Succeeded(QlVhdWrite(images[i].get(), stamp.data(), (i % kSectors) * kSector, kSector), "writing"));
    }
    const uint64_t resident_used = ResidentBytes() - resident_before;
    for (size_t i = 0; i < kImages; i += kWrittenEvery) {
        ASSERT_EQ(ReadSector(images[i].get(), i % kSectors), Stamp(i, i % kSectors)) << paths[i];
    }
    EXPECT_EQ(descriptors_open, kImages) << "one descriptor per open image";
    images.clear();
    EXPECT_EQ(OpenDescriptors(), descriptors_before) << "closing gives every descriptor back";
    for (size_t i = 0; i < kImages; i += 7 * kWrittenEvery) {
        Image image;
        ASSERT_TRUE(Open(paths[i], 1, true, &image));
        EXPECT_EQ(ReadSector(image.get(), i % kSectors), Stamp(i, i % kSectors)) << paths[i];
    }
    std::printf("figures: %zu images open at once (%zu read-write), %zu descriptors, %.1f KiB resident per open "
                "image, %.1f KiB per image once each was read and every tenth written\n",
                kImages, kImages / kWrittenEvery, descriptors_open, static_cast<double>(resident_open) / kImages / 1024,
                static_cast<double>(resident_used) / kImages / 1024);
}

// Depth 1 is the base; each child over it adds one. Layer i writes sector i,
// and every layer writes sector 0, so reading the top shows every layer.
void MakeChain(const qltest::TempDir &dir, unsigned depth, std::vector<std::string> *paths) {
    constexpr uint64_t kSectors = 2048;
    for (unsigned layer = 0; layer < depth; ++layer) {
        paths->push_back(dir.file("layer-" + std::to_string(layer) + ".vhd"));
        const char *parent = layer == 0 ? nullptr : (*paths)[layer - 1].c_str();
        const QlVhdCreateParams params =
            CreateParams(layer == 0 ? kVhdDiskDynamic : kVhdDiskDifferencing, kSectors, 64, parent);
        ASSERT_TRUE(Succeeded(QlVhdCreate(paths->back().c_str(), &params), "creating " + paths->back()));
        Image image;
        ASSERT_TRUE(Open(paths->back(), 1, false, &image));
        for (const uint64_t sector : {uint64_t{0}, uint64_t{layer}}) {
            const Bytes stamp = Stamp(layer, sector);
            ASSERT_TRUE(Succeeded(QlVhdWrite(image.get(), stamp.data(), sector * kSector, kSector), "writing"));
        }
    }
}

TEST(Limits, AChainOfTheDeepestDepthReadsEndToEnd) {
    ASSERT_TRUE(RaiseDescriptorLimit(kQlVhdMaxChainDepth + 256));
    const qltest::TempDir dir(FastFolder());
    std::vector<std::string> paths;
    MakeChain(dir, kQlVhdMaxChainDepth, &paths);
    ASSERT_EQ(paths.size(), kQlVhdMaxChainDepth);
    const size_t descriptors_before = OpenDescriptors();
    Image top;
    ASSERT_TRUE(Open(paths.back(), 1, true, &top));
    EXPECT_EQ(OpenDescriptors() - descriptors_before, kQlVhdMaxChainDepth) << "one descriptor per layer";
    const Bytes disk = qltest::ReadWholeDisk(top.get());
    ASSERT_EQ(disk.size(), 2048u * kSector);
    const auto sector = [&](uint64_t n) { return Bytes(disk.begin() + n * kSector, disk.begin() + (n + 1) * kSector); };
    EXPECT_EQ(sector(0), Stamp(kQlVhdMaxChainDepth - 1, 0)) << "the top's own write";
    for (unsigned layer = 1; layer < kQlVhdMaxChainDepth; ++layer) {
        ASSERT_EQ(sector(layer), Stamp(layer, layer)) << "sector written by layer " << layer;
    }
    EXPECT_EQ(sector(kQlVhdMaxChainDepth), Bytes(kSector, 0)) << "written by no layer";
    // One layer more could never be opened, so it is not made.
    const std::string deeper = dir.file("one-too-deep.vhd");
    const QlVhdCreateParams params = CreateParams(kVhdDiskDifferencing, 2048, 64, paths.back().c_str());
    EXPECT_EQ(QlVhdCreate(deeper.c_str(), &params).code, -87) << "a child of the deepest chain";
    EXPECT_FALSE(std::filesystem::exists(deeper));
    std::printf("figures: chain of %u images opened and read end to end (%zu bytes), one more refused\n",
                kQlVhdMaxChainDepth, disk.size());
}

// Whether the folder's file system holds a sparse file of `bytes`.
bool HoldsSparseFile(const std::string &folder, uint64_t bytes) {
    const std::string probe = folder + "/sparse-probe";
    std::FILE *file = std::fopen(probe.c_str(), "wb");
    if (file == nullptr) return false;
    const bool held = ftruncate(fileno(file), static_cast<off_t>(bytes)) == 0;
    std::fclose(file);
    std::remove(probe.c_str());
    return held;
}

struct LargestDisk {
    const char *name;
    uint32_t disk_type;
    uint64_t sectors;
};

class LargestDisks : public testing::TestWithParam<LargestDisk> {};

TEST_P(LargestDisks, AreWrittenAndReadAtTheirLastSector) {
    const LargestDisk &c = GetParam();
    qltest::TempDir dir;
    const uint64_t file_bytes = c.sectors * kSector + kSector;
    if (!HoldsSparseFile(dir.path().string(), file_bytes)) {
        GTEST_SKIP() << "the file system under " << dir.path() << " cannot hold a sparse file of " << file_bytes
                     << " bytes";
    }
    struct statvfs volume {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &volume), 0);
    if (static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize < (uint64_t{64} << 20)) {
        GTEST_SKIP() << "less than 64 MiB free under " << dir.path();
    }
    const std::string path = dir.file(std::string(c.name) + ".vhd");
    const QlVhdCreateParams params = CreateParams(c.disk_type, c.sectors, 4096);
    ASSERT_TRUE(Succeeded(QlVhdCreate(path.c_str(), &params), "creating"));
    const uint64_t last = c.sectors - 1;
    const Bytes stamp = Stamp(c.disk_type, last);
    {
        Image image;
        ASSERT_TRUE(Open(path, 1, false, &image));
        QlVhdGeometry geometry{};
        ASSERT_TRUE(Succeeded(QlVhdGetSize(image.get(), &geometry), "size"));
        ASSERT_EQ(geometry.total_sectors, c.sectors);
        EXPECT_EQ(ReadSector(image.get(), last), Bytes(kSector, 0)) << "a fresh disk reads zeros";
        ASSERT_TRUE(Succeeded(QlVhdWrite(image.get(), stamp.data(), last * kSector, kSector), "writing"));
        // Past the end nothing is written.
        EXPECT_NE(QlVhdWrite(image.get(), stamp.data(), c.sectors * kSector, kSector).code, 0);
    }
    Image image;
    ASSERT_TRUE(Open(path, 1, false, &image));
    EXPECT_EQ(ReadSector(image.get(), last), stamp) << "the last sector after reopening";
    EXPECT_EQ(ReadSector(image.get(), last - 1), Bytes(kSector, 0)) << "its neighbour";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{64} << 20) << "the image stays sparse";
    std::printf("figures: %s image of %llu sectors (%.0f GiB) written and read at sector %llu; file %llu bytes, "
                "%llu bytes allocated\n",
                c.name, static_cast<unsigned long long>(c.sectors), static_cast<double>(c.sectors) * kSector / (1u << 30),
                static_cast<unsigned long long>(last), static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_blocks) * 512);
}

INSTANTIATE_TEST_SUITE_P(Limits, LargestDisks,
                         testing::Values(LargestDisk{"dynamic-2040GiB", kVhdDiskDynamic, kDynamicMaxSectors},
                                         LargestDisk{"fixed-2TiB", kVhdDiskFixed, kFixedMaxSectors}),
                         [](const testing::TestParamInfo<LargestDisk> &param) {
                             std::string name = param.param.name;
                             for (char &ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

}  // namespace

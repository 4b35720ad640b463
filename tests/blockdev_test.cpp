// Images on block devices (loop devices, 512- and 4096-byte logical
// sectors), as Xen keeps VHDs on LVM volumes: the trailing footer stays in
// the device's last sector, blocks go in the space before it, nothing is cut,
// and a full device gives -112. Every write is checked against a model of the
// disk, also through qemu-img as an independent reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_image.h"
#include "qlvhd/vhd_format.h"
#include "support/cli.h"
#include "support/disk_model.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qltest::Quote;

constexpr uint64_t kDeviceSize = 8 << 20;
constexpr uint32_t kBlockSectors = 128;  // 64 KiB blocks: a few dozen fit on the device
constexpr uint64_t kDiskSize = 16 << 20;  // larger than the device: it fills up

// A loop device over a sparse file of the temporary folder, released on every way out.
class LoopDevice {
  public:
    LoopDevice(const qltest::TempDir &dir, uint32_t sector_size, uint64_t size = kDeviceSize) {
        backing_ = dir.file("backing-" + std::to_string(sector_size) + ".img");
        const qltest::CommandResult made = qltest::RunCommand("truncate -s " + std::to_string(size) + " " +
                                                              Quote(backing_));
        if (made.exit_code != 0) return;
        const qltest::CommandResult attached = qltest::RunCommand(
            "losetup -f --show --sector-size " + std::to_string(sector_size) + " " + Quote(backing_));
        if (attached.exit_code != 0 || attached.output.rfind("/dev/loop", 0) != 0) {
            error_ = attached.output;
            return;
        }
        device_ = attached.output.substr(0, attached.output.find('\n'));
        const qltest::CommandResult sector = qltest::RunCommand("blockdev --getss " + Quote(device_));
        EXPECT_EQ(sector.output, std::to_string(sector_size) + "\n") << "the loop device's logical sector size";
    }
    ~LoopDevice() {
        if (!device_.empty()) (void)qltest::RunCommand("losetup -d " + Quote(device_));
    }
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    [[nodiscard]] const std::string &path() const { return device_; }
    [[nodiscard]] const std::string &backing() const { return backing_; }
    [[nodiscard]] const std::string &error() const { return error_; }

  private:
    std::string backing_;
    std::string device_;
    std::string error_;
};

void WriteAt(const std::string &path, uint64_t offset, const uint8_t *bytes, size_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const ssize_t put = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    ::fsync(fd);
    ::close(fd);
    ASSERT_EQ(put, static_cast<ssize_t>(length));
}

Bytes ReadAt(const std::string &path, uint64_t offset, size_t length) {
    Bytes bytes(length);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return {};
    const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    EXPECT_EQ(got, static_cast<ssize_t>(length));
    return bytes;
}

enum class Kind { kFixed, kDynamic, kDifferencing };

struct Case {
    const char *name;
    Kind kind;
    uint32_t sector_size;  // logical sector size of the loop device
};

constexpr Case kCases[] = {
    {"fixed_512", Kind::kFixed, 512},           {"dynamic_512", Kind::kDynamic, 512},
    {"differencing_512", Kind::kDifferencing, 512}, {"fixed_4096", Kind::kFixed, 4096},
    {"dynamic_4096", Kind::kDynamic, 4096},     {"differencing_4096", Kind::kDifferencing, 4096},
};

class BlockDevice : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || !qltest::HaveProgram("losetup")) {
            GTEST_SKIP() << "loop devices need root and losetup (util-mount); not available here";
        }
        device_.emplace(dir_, GetParam().sector_size);
        if (device_->path().empty()) {
            GTEST_SKIP() << "no loop device could be made here (losetup: " << device_->error() << ")";
        }
        ASSERT_NO_FATAL_FAILURE(LayImage());
    }

    // Creates the image in a file and lays it on the device: the metadata
    // from offset 0, the footer in the device's last sector.
    void LayImage() {
        const std::string file = dir_.file("image.vhd");
        const Kind kind = GetParam().kind;
        if (kind == Kind::kFixed) {
            const QlVhdCreateParams params = qltest::CreateParams(2, (kDeviceSize - 512) / 512);
            ASSERT_EQ(QlVhdCreate(file.c_str(), &params).code, 0);
            model_.assign(kDeviceSize - 512, 0);
        } else if (kind == Kind::kDynamic) {
            const QlVhdCreateParams params = qltest::CreateParams(3, kDiskSize / 512, kBlockSectors);
            ASSERT_EQ(QlVhdCreate(file.c_str(), &params).code, 0);
            model_.assign(kDiskSize, 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(MakeParent());
            const QlVhdCreateParams params = qltest::CreateParams(4, 0, kBlockSectors, parent_.c_str());
            ASSERT_EQ(QlVhdCreate(file.c_str(), &params).code, 0);
        }
        const Bytes bytes = qltest::ReadFile(file);
        ASSERT_LE(bytes.size(), kDeviceSize);
        laid_footer_.assign(bytes.end() - 512, bytes.end());
        if (kind == Kind::kFixed) {
            ASSERT_NO_FATAL_FAILURE(WriteAt(device_->path(), 0, bytes.data(), bytes.size()));
            return;
        }
        ASSERT_NO_FATAL_FAILURE(WriteAt(device_->path(), 0, bytes.data(), bytes.size() - 512));
        ASSERT_NO_FATAL_FAILURE(WriteAt(device_->path(), kDeviceSize - 512, bytes.data() + bytes.size() - 512, 512));
    }

    // A dynamic parent in a file, every other 64 KiB of it written.
    void MakeParent() {
        parent_ = dir_.file("parent.vhd");
        const QlVhdCreateParams params = qltest::CreateParams(3, kDiskSize / 512, kBlockSectors);
        ASSERT_EQ(QlVhdCreate(parent_.c_str(), &params).code, 0);
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(4);
        ASSERT_EQ(QlVhdOpen(parent_.c_str(), &options, &image).code, 0);
        model_.assign(kDiskSize, 0);
        std::mt19937_64 rng(3);
        for (uint64_t at = 0; at < kDiskSize; at += 2 * 65536) {
            const Bytes bytes = qltest::RandomBytes(rng, 65536);
            ASSERT_EQ(QlVhdWrite(image, bytes.data(), at, 65536).code, 0);
            std::copy(bytes.begin(), bytes.end(), model_.begin() + static_cast<std::ptrdiff_t>(at));
        }
        QlVhdClose(image);
    }

    [[nodiscard]] QlVhdOpenOptions DeviceOptions(bool read_only) const {
        // A 4096-byte device is used unbuffered, so that every transfer must be aligned to it.
        return qltest::Options(4, read_only, GetParam().sector_size == 4096);
    }

    void ExpectDiskIsModel() {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = DeviceOptions(true);
        ASSERT_EQ(QlVhdOpen(device_->path().c_str(), &options, &image).code, 0);
        const Bytes disk = qltest::ReadWholeDisk(image);
        QlVhdClose(image);
        ASSERT_EQ(disk.size(), model_.size());
        EXPECT_TRUE(disk == model_) << "the image on the device does not hold what was written";
    }

    // The device's last sector is a valid footer, the one that the copy at 0 is (sparse images).
    void ExpectFooterInLastSector() {
        const Bytes last = ReadAt(device_->path(), kDeviceSize - 512, 512);
        ASSERT_EQ(last.size(), 512u);
        EXPECT_TRUE(VhdFooterValid(last.data())) << "no valid footer in the device's last sector";
        if (GetParam().kind == Kind::kFixed) return;
        const Bytes copy = ReadAt(device_->path(), 0, 512);
        EXPECT_TRUE(copy == last) << "footer copy and trailing footer differ";
    }

    qltest::TempDir dir_;
    std::optional<LoopDevice> device_;
    std::string parent_;
    Bytes model_;
    Bytes laid_footer_;  // the footer as the image was laid on the device
};

TEST_P(BlockDevice, WritesFlushesAndReopens) {
    std::mt19937_64 rng(GetParam().sector_size + static_cast<unsigned>(GetParam().kind));
    QlVhdImage *image = nullptr;
    QlVhdOpenOptions options = DeviceOptions(false);
    QlStatus status = QlVhdOpen(device_->path().c_str(), &options, &image);
    ASSERT_EQ(status.code, 0) << "open of the device";
    // A few blocks, some partly written, some rewritten, with flushes between.
    for (int i = 0; i < 24; ++i) {
        const uint64_t sectors = 1 + rng() % (3 * kBlockSectors);
        const uint64_t offset = (rng() % (4 << 20) / 512) * 512;
        const Bytes bytes = qltest::RandomBytes(rng, sectors * 512);
        status = QlVhdWrite(image, bytes.data(), offset, static_cast<uint32_t>(bytes.size()));
        ASSERT_EQ(status.code, 0) << "write " << i << " at " << offset << ": line " << status.line;
        std::copy(bytes.begin(), bytes.end(), model_.begin() + static_cast<std::ptrdiff_t>(offset));
        if (i % 5 == 4) {
            status = QlVhdFlush(image);
            ASSERT_EQ(status.code, 0) << "flush on the device: line " << status.line << " " << status.file;
        }
    }
    QlVhdClose(image);
    EXPECT_EQ(qltest::ReadFile(device_->backing()).size(), kDeviceSize) << "the device's backing changed size";
    ASSERT_NO_FATAL_FAILURE(ExpectFooterInLastSector());
    // The close stamped the footer anew (a later Time Stamp), also where transfers are 4096 bytes.
    EXPECT_TRUE(ReadAt(device_->path(), kDeviceSize - 512, 512) != laid_footer_) << "the footer was not rewritten";
    ASSERT_NO_FATAL_FAILURE(ExpectDiskIsModel());
    // qemu-img reads no differencing images.
    if (GetParam().kind != Kind::kDifferencing && qltest::HaveProgram("qemu-img")) {
        // An independent reader of the same device.
        const std::string raw = dir_.file("disk.raw");
        const qltest::CommandResult converted = qltest::RunCommand(
            "qemu-img convert --image-opts driver=vpc,force_size_calc=current_size,file.driver=host_device,"
            "file.filename=" + device_->path() + " -O raw " + Quote(raw));
        ASSERT_EQ(converted.exit_code, 0) << converted.output;
        EXPECT_TRUE(qltest::ReadFile(raw) == model_) << "qemu-img reads other data from the device";
    }
}

TEST_P(BlockDevice, FullDeviceGivesDiskFullAndKeepsTheImage) {
    if (GetParam().kind == Kind::kFixed) GTEST_SKIP() << "a fixed image has all its sectors from the start";
    std::mt19937_64 rng(11);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = DeviceOptions(false);
    ASSERT_EQ(QlVhdOpen(device_->path().c_str(), &options, &image).code, 0);
    const uint32_t block = kBlockSectors * 512;
    QlStatus status{};
    uint64_t written = 0;
    for (uint64_t at = 0; at + block <= kDiskSize; at += block) {
        const Bytes bytes = qltest::RandomBytes(rng, block);
        status = QlVhdWrite(image, bytes.data(), at, block);
        if (status.code != 0) break;
        std::copy(bytes.begin(), bytes.end(), model_.begin() + static_cast<std::ptrdiff_t>(at));
        written += block;
    }
    EXPECT_EQ(status.code, -112) << "the device never filled up, or failed otherwise: line " << status.line;
    // No block reached the footer's sector, even for a moment.
    ASSERT_NO_FATAL_FAILURE(ExpectFooterInLastSector());
    // Nearly the whole device holds blocks: only the metadata and the footer's unit are not.
    EXPECT_GT(written, kDeviceSize - 2 * (block + 512) - 256 * 1024);
    EXPECT_EQ(QlVhdFlush(image).code, 0);
    // A write into a block that exists still goes in.
    const Bytes again = qltest::RandomBytes(rng, 4096);
    ASSERT_EQ(QlVhdWrite(image, again.data(), 0, 4096).code, 0);
    std::copy(again.begin(), again.end(), model_.begin());
    QlVhdClose(image);
    ASSERT_NO_FATAL_FAILURE(ExpectFooterInLastSector());
    ASSERT_NO_FATAL_FAILURE(ExpectDiskIsModel());
}

// What the tool does to an image on a device: check finds the room in front
// of the pinned footer free, and repair, compact and resize keep the footer
// in the device's last sector, never cutting the device.
TEST_P(BlockDevice, ToolOperationsKeepTheFooterPinned) {
    const std::string device = Quote(device_->path());
    std::mt19937_64 rng(GetParam().sector_size * 3 + static_cast<unsigned>(GetParam().kind));
    const uint32_t block = kBlockSectors * 512;
    {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = DeviceOptions(false);
        ASSERT_EQ(QlVhdOpen(device_->path().c_str(), &options, &image).code, 0);
        // Blocks 0 to 5, block 2 all zeros: compaction frees it and moves the ones behind it down.
        for (uint64_t b = 0; b < 6; ++b) {
            const Bytes bytes = b == 2 ? Bytes(block, 0) : qltest::RandomBytes(rng, block);
            ASSERT_EQ(QlVhdWrite(image, bytes.data(), b * block, block).code, 0);
            std::copy(bytes.begin(), bytes.end(), model_.begin() + static_cast<std::ptrdiff_t>(b * block));
        }
        QlVhdClose(image);
    }
    const auto expect_intact = [&](const std::string &after, bool check = true) {
        SCOPED_TRACE("after " + after);
        EXPECT_EQ(qltest::ReadFile(device_->backing()).size(), kDeviceSize) << "the device's backing changed size";
        ASSERT_NO_FATAL_FAILURE(ExpectFooterInLastSector());
        ASSERT_NO_FATAL_FAILURE(ExpectDiskIsModel());
        if (!check) return;
        const qltest::CommandResult checked = qltest::cli::Tool("check " + device);
        EXPECT_EQ(checked.exit_code, 0) << checked.output;
    };
    ASSERT_NO_FATAL_FAILURE(expect_intact("writing"));
    const qltest::CommandResult repaired = qltest::cli::Tool("repair " + device);
    EXPECT_EQ(repaired.exit_code, 0) << repaired.output;
    ASSERT_NO_FATAL_FAILURE(expect_intact("repair"));
    if (GetParam().kind != Kind::kFixed) {
        // A damaged trailing footer is rebuilt where it is pinned, from the copy at offset 0.
        const Bytes zeros(512, 0);
        ASSERT_NO_FATAL_FAILURE(WriteAt(device_->path(), kDeviceSize - 512, zeros.data(), zeros.size()));
        const qltest::CommandResult mended = qltest::cli::Tool("repair " + device);
        EXPECT_EQ(mended.exit_code, 0) << mended.output;
        ASSERT_NO_FATAL_FAILURE(expect_intact("repair of the trailing footer"));
    }
    // A discarded block in the middle stays (a hole there is no room on a device), the last one is freed.
    for (const uint64_t b : {uint64_t{1}, uint64_t{5}}) {
        const qltest::CommandResult discarded =
            qltest::cli::Tool("discard " + device + " " + std::to_string(b * block) + " " + std::to_string(block));
        EXPECT_EQ(discarded.exit_code, 0) << discarded.output;
        std::fill_n(model_.begin() + static_cast<std::ptrdiff_t>(b * block), block, uint8_t{0});
    }
    ASSERT_NO_FATAL_FAILURE(expect_intact("discard"));
    const qltest::CommandResult compacted = qltest::cli::Tool("compact " + device);
    if (GetParam().kind == Kind::kFixed) {
        // Fixed images are preallocated: compact refuses them and changes nothing.
        EXPECT_EQ(compacted.exit_code, 1) << compacted.output;
        EXPECT_NE(compacted.output.find("preallocated by design"), std::string::npos) << compacted.output;
    } else {
        EXPECT_EQ(compacted.exit_code, 0) << compacted.output;
    }
    ASSERT_NO_FATAL_FAILURE(expect_intact("compact"));
    if (GetParam().kind == Kind::kFixed) {
        // A fixed image fills its device: it cannot grow, and the tool says how far the device goes.
        const qltest::CommandResult grown = qltest::cli::Tool("resize " + device + " " + std::to_string(kDeviceSize));
        EXPECT_NE(grown.exit_code, 0);
        EXPECT_NE(grown.output.find(std::to_string(kDeviceSize - 512)), std::string::npos) << grown.output;
        ASSERT_NO_FATAL_FAILURE(expect_intact("a refused resize"));
        return;
    }
    // A block table for 1 TiB does not fit on the device: refused before anything is written, and said so.
    const qltest::CommandResult too_large = qltest::cli::Tool("resize " + device + " 1T");
    EXPECT_NE(too_large.exit_code, 0);
    EXPECT_NE(too_large.output.find("the block device holds 8 MiB"), std::string::npos) << too_large.output;
    ASSERT_NO_FATAL_FAILURE(expect_intact("a refused resize"));
    const qltest::CommandResult grown = qltest::cli::Tool("resize " + device + " " + std::to_string(2 * kDiskSize));
    EXPECT_EQ(grown.exit_code, 0) << grown.output;
    model_.resize(2 * kDiskSize, 0);
    // A differencing image's larger BAT moves past its locator data and leaves space behind, on
    // any file alike (resize's own matter): the check is not asked here.
    ASSERT_NO_FATAL_FAILURE(expect_intact("resize"));
    {
        // A block of zeros past the old end, laid ahead of a new block of data: shrinking back frees
        // it, and the blocks behind move into its room in front of the pinned footer.
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = DeviceOptions(false);
        ASSERT_EQ(QlVhdOpen(device_->path().c_str(), &options, &image).code, 0);
        const Bytes zeros(block, 0);
        ASSERT_EQ(QlVhdWrite(image, zeros.data(), kDiskSize + block, block).code, 0);
        const Bytes bytes = qltest::RandomBytes(rng, block);
        ASSERT_EQ(QlVhdWrite(image, bytes.data(), 7 * block, block).code, 0);
        std::copy(bytes.begin(), bytes.end(), model_.begin() + static_cast<std::ptrdiff_t>(7 * block));
        QlVhdClose(image);
    }
    const qltest::CommandResult shrunk = qltest::cli::Tool("resize --shrink " + device + " " + std::to_string(kDiskSize));
    EXPECT_EQ(shrunk.exit_code, 0) << shrunk.output;
    model_.resize(kDiskSize);
    ASSERT_NO_FATAL_FAILURE(expect_intact("a shrink freeing a block in the middle"));
}

// Blocks that lie a little behind their place after compaction move by way
// of a bounce place: on a device that is room in front of the pinned footer.
TEST(DeviceCompaction, MovesThroughTheRoomInFrontOfThePinnedFooter) {
    if (::geteuid() != 0 || !qltest::HaveProgram("losetup")) GTEST_SKIP() << "loop devices need root and losetup";
    const qltest::TempDir dir;
    const LoopDevice device(dir, 512);
    if (device.path().empty()) GTEST_SKIP() << "no loop device could be made here (losetup: " << device.error() << ")";
    std::mt19937_64 rng(5);
    qltest::DiskModel model(kDiskSize);
    for (uint64_t b = 0; b < 8; ++b) {
        const Bytes bytes = qltest::RandomBytes(rng, 65536);
        model.Write(b * 65536, bytes);
    }
    qltest::VhdSpec spec = qltest::ZrkSpec(3, kDiskSize, kBlockSectors, 512);
    spec.block_gap = 1024;  // every block lies 1 KiB behind where compaction puts it
    const std::string file = dir.file("gaps.vhd");
    (void)qltest::WriteImage(file, spec, model.own_data(), model.own_sectors());
    const Bytes bytes = qltest::ReadFile(file);
    ASSERT_NO_FATAL_FAILURE(WriteAt(device.path(), 0, bytes.data(), bytes.size() - 512));
    ASSERT_NO_FATAL_FAILURE(WriteAt(device.path(), kDeviceSize - 512, bytes.data() + bytes.size() - 512, 512));
    const qltest::CommandResult compacted = qltest::cli::Tool("compact " + Quote(device.path()));
    ASSERT_EQ(compacted.exit_code, 0) << compacted.output;
    EXPECT_EQ(qltest::ReadFile(device.backing()).size(), kDeviceSize) << "the device's backing changed size";
    const Bytes last = ReadAt(device.path(), kDeviceSize - 512, 512);
    EXPECT_TRUE(last == Bytes(bytes.end() - 512, bytes.end())) << "the pinned footer changed";
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(4, true);
    ASSERT_EQ(QlVhdOpen(device.path().c_str(), &options, &image).code, 0);
    EXPECT_TRUE(qltest::ReadWholeDisk(image) == model.Contents()) << "compaction changed what the disk reads";
    // The blocks now lie one behind the other from the metadata on.
    EXPECT_EQ(image->cache.append_offset, image->meta_size + 8 * uint64_t{image->bitmap_size + image->block_size});
    QlVhdClose(image);
    const qltest::CommandResult checked = qltest::cli::Tool("check " + Quote(device.path()));
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
}

// The disk of the image on the device, read by the library.
Bytes DeviceDisk(const std::string &device) {
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(4, true);
    const QlStatus opened = QlVhdOpen(device.c_str(), &options, &image);
    EXPECT_EQ(opened.code, 0) << "open of the device: line " << opened.line << " of " << opened.file;
    if (opened.code != 0) return {};
    Bytes disk = qltest::ReadWholeDisk(image);
    QlVhdClose(image);
    return disk;
}

// create and convert lay a new image on a device: its footer in the last
// sector, over a device that holds nothing, or with --force over one that
// holds a file system or an image.
TEST(DeviceCreation, CreateAndConvertLayImagesOnDevices) {
    if (::geteuid() != 0 || !qltest::HaveProgram("losetup")) GTEST_SKIP() << "loop devices need root and losetup";
    for (const uint32_t sector_size : {512u, 4096u}) {
        SCOPED_TRACE("sector size " + std::to_string(sector_size));
        const qltest::TempDir dir;
        const LoopDevice device(dir, sector_size);
        if (device.path().empty()) GTEST_SKIP() << "no loop device could be made here (losetup: " << device.error() << ")";
        const std::string dev = Quote(device.path());
        const auto expect_laid = [&](const std::string &what, uint64_t disk_size) {
            SCOPED_TRACE(what);
            EXPECT_EQ(qltest::ReadFile(device.backing()).size(), kDeviceSize) << "the device's backing changed size";
            const Bytes last = ReadAt(device.path(), kDeviceSize - 512, 512);
            EXPECT_TRUE(VhdFooterValid(last.data())) << "no valid footer in the device's last sector";
            EXPECT_EQ(DeviceDisk(device.path()).size(), disk_size);
            const qltest::CommandResult checked = qltest::cli::Tool("check " + dev);
            EXPECT_EQ(checked.exit_code, 0) << checked.output;
        };

        // An empty device takes a dynamic image without --force.
        const qltest::CommandResult dynamic = qltest::cli::Tool("create " + dev + " 32M --block-size 64K");
        ASSERT_EQ(dynamic.exit_code, 0) << dynamic.output;
        ASSERT_NO_FATAL_FAILURE(expect_laid("create dynamic", 32 << 20));
        std::mt19937_64 rng(sector_size);
        const std::string raw = dir.file("source.raw");
        qltest::WriteFile(raw, qltest::RandomBytes(rng, (3 << 20) + 512));
        ASSERT_EQ(qltest::cli::Tool("write " + dev + " 0 < " + Quote(raw)).exit_code, 0);

        // Now it holds a VHD: a new image needs --force.
        const qltest::CommandResult refused = qltest::cli::Tool("create " + dev + " 4M --type fixed");
        EXPECT_NE(refused.exit_code, 0);
        EXPECT_NE(refused.output.find("holds a VHD image"), std::string::npos) << refused.output;
        EXPECT_NE(refused.output.find("--force"), std::string::npos) << refused.output;
        ASSERT_NO_FATAL_FAILURE(expect_laid("a refused create", 32 << 20));
        // A fixed disk larger than the device is refused before anything is written.
        const qltest::CommandResult too_large = qltest::cli::Tool("create " + dev + " 8M --type fixed --force");
        EXPECT_NE(too_large.exit_code, 0);
        EXPECT_NE(too_large.output.find("disk full"), std::string::npos) << too_large.output;
        ASSERT_NO_FATAL_FAILURE(expect_laid("a create that does not fit", 32 << 20));
        // The fixed disk reads zeros, whatever the device held.
        const qltest::CommandResult fixed = qltest::cli::Tool("create " + dev + " 4M --type fixed --force");
        ASSERT_EQ(fixed.exit_code, 0) << fixed.output;
        ASSERT_NO_FATAL_FAILURE(expect_laid("create fixed", 4 << 20));
        EXPECT_TRUE(DeviceDisk(device.path()) == Bytes(4 << 20, 0)) << "the new fixed disk shows what the device held";

        // convert lays a dynamic image that reads as the source.
        const std::string convert = "convert " + Quote(raw) + " " + dev + " --type dynamic --block-size 64K";
        const qltest::CommandResult unforced = qltest::cli::Tool(convert);
        EXPECT_NE(unforced.exit_code, 0);
        EXPECT_NE(unforced.output.find("holds a VHD image"), std::string::npos) << unforced.output;
        const qltest::CommandResult converted = qltest::cli::Tool(convert + " --force");
        ASSERT_EQ(converted.exit_code, 0) << converted.output;
        ASSERT_NO_FATAL_FAILURE(expect_laid("convert", (3 << 20) + 512));
        EXPECT_TRUE(DeviceDisk(device.path()) == qltest::ReadFile(raw)) << "the converted image reads otherwise";

        // File systems and swap space are recognised by their signatures.
        const struct {
            const char *program;
            std::string command;
            const char *found;
        } formats[] = {{"mkfs.ext4", "mkfs.ext4 -q -F " + dev, "ext2/3/4 file system"},
                       {"mkswap", "mkswap " + dev, "Linux swap space"}};
        for (const auto &format : formats) {
            if (!qltest::HaveProgram(format.program)) continue;
            ASSERT_EQ(qltest::RunCommand(format.command).exit_code, 0) << format.command;
            const qltest::CommandResult over = qltest::cli::Tool("create " + dev + " 4M");
            EXPECT_NE(over.exit_code, 0);
            EXPECT_NE(over.output.find(format.found), std::string::npos) << over.output;
        }
    }
}

// An ext4 file system made on a loop device, mounted in the temporary folder.
class MountedFileSystem {
  public:
    MountedFileSystem(const qltest::TempDir &dir, const LoopDevice &device) : mount_point_(dir.file("mnt")) {
        if (qltest::RunCommand("mkfs.ext4 -q -F " + Quote(device.path())).exit_code != 0 ||
            qltest::RunCommand("mkdir -p " + Quote(mount_point_)).exit_code != 0) {
            return;
        }
        const qltest::CommandResult mounted = qltest::RunCommand("mount " + Quote(device.path()) + " " + Quote(mount_point_));
        mounted_ = mounted.exit_code == 0;
        error_ = mounted.output;
    }
    ~MountedFileSystem() {
        // Lazily where something still holds a file there: the mount never outlives the test.
        if (mounted_ && qltest::RunCommand("umount " + Quote(mount_point_)).exit_code != 0) {
            (void)qltest::RunCommand("umount -l " + Quote(mount_point_));
        }
    }
    MountedFileSystem(const MountedFileSystem &) = delete;
    MountedFileSystem &operator=(const MountedFileSystem &) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::string &error() const { return error_; }
    [[nodiscard]] std::string file(const std::string &name) const { return mount_point_ + "/" + name; }

  private:
    std::string mount_point_;
    bool mounted_ = false;
    std::string error_;
};

// Random whole-sector writes and reads of an image opened unbuffered, against the model.
struct ImageCloser {
    void operator()(QlVhdImage *image) const { QlVhdClose(image); }
};
using ScopedImage = std::unique_ptr<QlVhdImage, ImageCloser>;

void ExerciseUnbuffered(const std::string &path, qltest::DiskModel &model, std::mt19937_64 &rng, bool expect_direct) {
    QlVhdImage *opened_image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, false, true);
    const QlStatus opened = QlVhdOpen(path.c_str(), &options, &opened_image);
    ScopedImage image(opened_image);  // closed on every way out, so that the file system unmounts
    ASSERT_EQ(opened.code, 0) << "open: line " << opened.line << " of " << opened.file;
    EXPECT_EQ(image->file.direct, expect_direct);
    const uint64_t sectors = model.size() / 512;
    for (int i = 0; i < 60; ++i) {
        const uint64_t count = 1 + rng() % 200;
        const uint64_t offset = rng() % (sectors - count + 1) * 512;
        const Bytes data = qltest::RandomBytes(rng, count * 512);
        const QlStatus st = QlVhdWrite(image.get(), data.data(), offset, static_cast<uint32_t>(data.size()));
        ASSERT_EQ(st.code, 0) << "write " << i << " at " << offset << ": line " << st.line << " of " << st.file;
        model.Write(offset, data);
    }
    image.reset();
    const QlVhdOpenOptions read_options = qltest::Options(2, true, true);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &read_options, &opened_image).code, 0);
    image.reset(opened_image);
    EXPECT_TRUE(qltest::ReadWholeDisk(image.get()) == model.Contents()) << "the image does not hold what was written";
}

// A file system over 4096-byte sectors, as the system reports it: a fresh
// fixed image opens unbuffered, and an image whose blocks lie off the
// 4096-byte grid takes unbuffered writes (used buffered).
TEST(FileSystemOn4096Sectors, ImagesOpenUnbufferedAndTakeEveryWrite) {
    if (::geteuid() != 0 || !qltest::HaveProgram("losetup") || !qltest::HaveProgram("mkfs.ext4")) {
        GTEST_SKIP() << "a file system on a loop device needs root, losetup and mkfs.ext4";
    }
    const qltest::TempDir dir;
    const LoopDevice device(dir, 4096, 32 << 20);
    if (device.path().empty()) GTEST_SKIP() << "no loop device could be made here (losetup: " << device.error() << ")";
    const MountedFileSystem fs(dir, device);
    if (!fs.mounted()) GTEST_SKIP() << "the loop device's file system could not be mounted: " << fs.error();
    std::mt19937_64 rng(4096);

    const std::string fixed = fs.file("fixed.vhd");
    const QlVhdCreateParams params = qltest::CreateParams(2, 4096 + 3);
    ASSERT_EQ(QlVhdCreate(fixed.c_str(), &params).code, 0);
    qltest::DiskModel fixed_model((4096 + 3) * 512);
    ASSERT_NO_FATAL_FAILURE(ExerciseUnbuffered(fixed, fixed_model, rng, false));

    const struct {
        const char *name;
        uint32_t gap;
        bool direct;  // kept: every block on the grid
    } layouts[] = {{"on the grid", 0, true}, {"off the grid", 1536, false}};
    for (const auto &layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string path = fs.file(std::string("gaps-") + std::to_string(layout.gap) + ".vhd");
        qltest::DiskModel model(1 << 20);
        model.Scatter(rng, 0.3);
        qltest::VhdSpec spec = qltest::ZrkSpec(3, 1 << 20, 8, 4096);
        spec.block_gap = layout.gap;
        (void)qltest::WriteImage(path, spec, model.own_data(), model.own_sectors());
        ASSERT_NO_FATAL_FAILURE(ExerciseUnbuffered(path, model, rng, layout.direct));
    }

    // A device in use (this one holds the mounted file system) never gets an image laid on it, even forced.
    const Bytes first = ReadAt(device.path(), 0, 65536);
    const qltest::CommandResult forced = qltest::cli::Tool("create " + Quote(device.path()) + " 4M --force");
    EXPECT_NE(forced.exit_code, 0);
    EXPECT_NE(forced.output.find("busy"), std::string::npos) << forced.output;
    EXPECT_TRUE(ReadAt(device.path(), 0, 65536) == first) << "the mounted device was written";
}

INSTANTIATE_TEST_SUITE_P(Devices, BlockDevice, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

}  // namespace

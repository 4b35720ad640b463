// The I/O alignment of an image on a volume of 4096-byte sectors (emulated
// through the system-call table): decided once at open from what the file
// system reports and from the image's layout; where the layout cannot keep
// aligned transfers the image is used buffered, and no request fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_image.h"
#include "support/disk_model.h"
#include "support/fake_syscalls.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kSector = 512;

// Random whole-sector runs written and read back against the model; every
// request must succeed, none may reach the volume out of line.
void ExerciseAgainstModel(QlVhdImage *image, qltest::DiskModel &model, std::mt19937_64 &rng, int operations) {
    const uint64_t sectors = model.size() / kSector;
    for (int i = 0; i < operations; ++i) {
        const uint64_t count = 1 + rng() % std::min<uint64_t>(sectors, 300);
        const uint64_t first = rng() % (sectors - count + 1);
        const uint64_t offset = first * kSector;
        const auto length = static_cast<uint32_t>(count * kSector);
        if (rng() % 2 == 0) {
            const Bytes data = qltest::RandomBytes(rng, length);
            const QlStatus st = QlVhdWrite(image, data.data(), offset, length);
            ASSERT_EQ(st.code, 0) << "write " << i << " at " << offset << " of " << length << ": line " << st.line
                                  << " of " << st.file;
            model.Write(offset, data);
        } else {
            Bytes back(length + 1);
            const QlStatus st = QlVhdRead(image, back.data() + 1, offset, length);  // memory off alignment
            ASSERT_EQ(st.code, 0) << "read " << i << " at " << offset << ": line " << st.line << " of " << st.file;
            ASSERT_TRUE(std::equal(back.begin() + 1, back.end(), model.Read(offset, length).begin()))
                << "read " << i << " at " << offset << " of " << length << " differs from the model";
        }
        if (rng() % 16 == 0) {
            ASSERT_EQ(QlVhdFlush(image).code, 0) << "flush after " << i;
        }
    }
}

QlVhdImage *OpenImage(const std::string &path, bool read_only) {
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, read_only, true);
    const QlStatus st = QlVhdOpen(path.c_str(), &options, &image);
    EXPECT_EQ(st.code, 0) << "open: line " << st.line << " of " << st.file;
    return st.code == 0 ? image : nullptr;
}

void ExpectDiskIsModel(const std::string &path, const qltest::DiskModel &model) {
    QlVhdImage *image = OpenImage(path, true);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(qltest::ReadWholeDisk(image) == model.Contents()) << "the image does not hold what was written";
    QlVhdClose(image);
}

// A fresh fixed image is mostly a hole; the file system takes a small direct
// read there, so only what it reports can tell the footer's alignment.
TEST(Alignment, FreshFixedImageOpensUnbufferedOnA4096Volume) {
    for (const uint64_t sectors : {uint64_t{8192}, uint64_t{8192 + 3}}) {
        SCOPED_TRACE("sectors " + std::to_string(sectors));
        const qltest::TempDir dir;
        const std::string path = dir.file("fixed.vhd");
        const QlVhdCreateParams params = qltest::CreateParams(2, sectors);
        ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
        qltest::Emulate4096Volume volume(qltest::Emulate4096Volume::kHolesTakeAnyRead);
        qltest::DiskModel model(sectors * kSector);
        std::mt19937_64 rng(sectors);
        QlVhdImage *image = OpenImage(path, false);
        ASSERT_NE(image, nullptr);
        ASSERT_NO_FATAL_FAILURE(ExerciseAgainstModel(image, model, rng, 200));
        QlVhdClose(image);
        ASSERT_NO_FATAL_FAILURE(ExpectDiskIsModel(path, model));
        EXPECT_EQ(volume.refused(), 0u) << "a transfer was not aligned to 4096";
    }
}

int g_reported_alignment = 0;

int LargeSectorStatx(int dirfd, const char *path, int flags, unsigned mask, struct statx *buf) {
    if (QlOsDefaultSyscalls().statx(dirfd, path, flags, mask, buf) != 0) return -1;
    buf->stx_mask |= STATX_DIOALIGN;
    buf->stx_dio_mem_align = 512;
    buf->stx_dio_offset_align = static_cast<uint32_t>(g_reported_alignment);
    return 0;
}

// A file system whose direct transfers need more than 4096 bytes: the image
// is used buffered, whatever its kind, and serves every request.
TEST(Alignment, LargerAlignmentsThanAnImageKeepsAreUsedBuffered) {
    g_reported_alignment = 65536;
    for (const uint32_t disk_type : {2u, 3u}) {
        SCOPED_TRACE("disk type " + std::to_string(disk_type));
        const qltest::TempDir dir;
        const std::string path = dir.file("large.vhd");
        const QlVhdCreateParams params = qltest::CreateParams(disk_type, 4096, 64);
        ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
        qltest::ScopedSyscalls syscalls;
        syscalls.table().statx = LargeSectorStatx;
        qltest::DiskModel model(4096 * kSector);
        std::mt19937_64 rng(disk_type);
        QlVhdImage *image = OpenImage(path, false);
        ASSERT_NE(image, nullptr);
        EXPECT_FALSE(image->file.direct);
        EXPECT_EQ(image->sector_align, 512u);
        ASSERT_NO_FATAL_FAILURE(ExerciseAgainstModel(image, model, rng, 100));
        QlVhdClose(image);
        ASSERT_NO_FATAL_FAILURE(ExpectDiskIsModel(path, model));
    }
}

struct LayoutDraw {
    uint32_t block_sectors;
    uint32_t gap;       // bytes in front of every block
    bool reverse;
    bool differencing;  // over a dynamic parent laid out alike
    uint32_t align;     // of the metadata region and the trailing footer's unit, as the image was written
};

// Lays out one image of the draw (differencing over `parent`, when given).
void WriteDrawn(const std::string &path, const LayoutDraw &draw, const qltest::DiskModel &model, uint64_t disk_size,
                const std::string &parent) {
    qltest::VhdSpec spec = qltest::ZrkSpec(parent.empty() ? 3 : 4, disk_size, draw.block_sectors, draw.align);
    spec.block_gap = draw.gap;
    spec.reverse_block_order = draw.reverse;
    if (!parent.empty()) qltest::LinkToParent(spec, parent, "parent.vhd");
    (void)qltest::WriteImage(path, spec, model.own_data(), model.own_sectors());
}

// Images of this library (their metadata aligned to 4096) whose blocks lie
// with gaps between them, as a repair or another writer may leave them.
TEST(Alignment, RandomLayoutsTakeUnbufferedWritesOnA4096Volume) {
    constexpr uint32_t kBlockSizes[] = {1, 3, 8, 16, 64, 128, 1024};
    std::mt19937_64 rng(20270102);
    int buffered = 0;
    int aligned = 0;
    for (int layout = 0; layout < 42; ++layout) {
        const LayoutDraw draw{kBlockSizes[layout % std::size(kBlockSizes)],
                              static_cast<uint32_t>(rng() % 3 == 0 ? 4096 : (rng() % 17) * 512), rng() % 2 == 0,
                              layout % 3 == 2, rng() % 4 == 0 ? 512u : 4096u};
        SCOPED_TRACE("layout " + std::to_string(layout) + ": blocks of " + std::to_string(draw.block_sectors) +
                     " sectors, gap " + std::to_string(draw.gap) + (draw.reverse ? ", reversed" : "") +
                     (draw.differencing ? ", differencing" : "") + ", written with alignment " +
                     std::to_string(draw.align));
        const qltest::TempDir dir;
        const std::string path = dir.file("gaps.vhd");
        const uint64_t disk_size = draw.block_sectors == 1024 ? (3 << 20) : (1 << 20);
        qltest::DiskModel parent_model(disk_size);
        if (draw.differencing) {
            parent_model.Scatter(rng, 0.3);
            WriteDrawn(dir.file("parent.vhd"), draw, parent_model, disk_size, "");
        }
        qltest::DiskModel model(disk_size, draw.differencing ? &parent_model : nullptr);
        model.Scatter(rng, 0.3);
        WriteDrawn(path, draw, model, disk_size, draw.differencing ? dir.file("parent.vhd") : "");
        const Bytes parent_bytes = draw.differencing ? qltest::ReadFile(dir.file("parent.vhd")) : Bytes{};
        qltest::Emulate4096Volume volume;
        QlVhdImage *image = OpenImage(path, false);
        ASSERT_NE(image, nullptr);
        (image->file.direct ? aligned : buffered) += 1;
        if (image->file.direct) {
            EXPECT_EQ(image->sector_align, 4096u);
        }
        ASSERT_NO_FATAL_FAILURE(ExerciseAgainstModel(image, model, rng, 120));
        QlVhdClose(image);
        ASSERT_NO_FATAL_FAILURE(ExpectDiskIsModel(path, model));
        EXPECT_EQ(volume.refused(), 0u) << "a transfer was not aligned to 4096";
        if (draw.differencing) {
            EXPECT_TRUE(qltest::ReadFile(dir.file("parent.vhd")) == parent_bytes) << "the parent was written";
        }
    }
    // Both ways are taken: layouts on the grid keep direct transfers.
    EXPECT_GT(aligned, 0);
    EXPECT_GT(buffered, 0);
}

}  // namespace

// QlVhdDiscard and zero writes: seeded sequences of writes, discards, reads,
// flushes and reopens over fixed, dynamic and differencing images against a
// model of the disk (the structure check clean at the end); what discard
// gives back (freed blocks, the cut behind a freed last block, punched
// pages, holes in fixed images); zero writes that allocate nothing; power
// loss at every cut point of a discard; every system call failed in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qlvhd/qlvhd_image.h"
#include "qlvhd/qlvhd_ops.h"
#include "support/disks.h"
#include "support/fake_syscalls.h"
#include "support/image_builder.h"
#include "support/mem_io.h"
#include "support/op_harness.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qltest::CreateParams;
using qltest::Describe;
using qltest::SameDisk;

constexpr uint64_t kSector = 512;
constexpr uint32_t kZero = QLVHD_DISCARD_ZERO;
constexpr uint32_t kFree = QLVHD_DISCARD_FREE;

struct ImageCloser {
    void operator()(QlVhdImage *image) const { QlVhdClose(image); }
};
using Image = std::unique_ptr<QlVhdImage, ImageCloser>;

Image OpenImage(const std::string &path, uint32_t cache_units = 4, bool unbuffered = false, uint32_t flags = 0) {
    const QlVhdOpenOptions options = qltest::Options(cache_units, false, unbuffered);
    const QlVhdOpenExtras extras{sizeof(QlVhdOpenExtras), flags, 0};
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpenWith(path.c_str(), &options, &extras, &image);
    EXPECT_EQ(status.code, 0) << Describe(status);
    return Image(image);
}

// The check's summary; *texts (may be null) gets its findings, one a line.
QlVhdCheckSummary Check(const std::string &path, std::string *texts = nullptr) {
    QlVhdCheckSummary summary{};
    std::string local;
    const QlStatus status = QlVhdCheck(
        path.c_str(),
        [](void *context, const QlVhdFinding *finding) { *static_cast<std::string *>(context) += std::string(finding->text) + "\n"; },
        texts != nullptr ? texts : &local, &summary);
    EXPECT_EQ(status.code, 0) << Describe(status);
    return summary;
}

// Corruptions that the check finds, but for the footer copies apart in their
// Time Stamp, which a cut between the two writes of any metadata write-back
// leaves (open serves the copy at offset 0; the next write-back rewrites both).
std::string CorruptionsBeyondStamps(const std::string &path) {
    std::string texts;
    const auto collect = [](void *context, const QlVhdFinding *finding) {
        const bool stamp = finding->code == QLVHD_FOUND_FOOTERS_DIFFER &&
                           std::string(finding->text).find("Time Stamp") != std::string::npos;
        if (finding->kind == QLVHD_FINDING_CORRUPTION && !stamp) *static_cast<std::string *>(context) += finding->text;
    };
    QlVhdCheckSummary summary{};
    EXPECT_EQ(QlVhdCheck(path.c_str(), collect, &texts, &summary).code, 0);
    return texts;
}

uint64_t FileSize(const std::string &path) { return std::filesystem::file_size(path); }

// True when the range of the disk holds data in some image of the chain.
bool Held(QlVhdImage *image, uint64_t offset, uint64_t length) {
    uint64_t run = 0;
    uint8_t allocated = 0;
    EXPECT_EQ(QlVhdQueryAllocation(image, offset, length, &run, &allocated).code, 0);
    return allocated != 0 || run < length;
}

// Every sector of `actual` is the one of `before` or zeros.
::testing::AssertionResult OldOrZeros(const Bytes &actual, const Bytes &before, uint64_t first_offset) {
    if (actual.size() != before.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (size_t at = 0; at < actual.size(); at += kSector) {
        const auto sector = actual.begin() + static_cast<ptrdiff_t>(at);
        const bool old = std::equal(sector, sector + kSector, before.begin() + static_cast<ptrdiff_t>(at));
        const bool zeros = std::all_of(sector, sector + kSector, [](uint8_t b) { return b == 0; });
        if (!old && !zeros) {
            return ::testing::AssertionFailure() << "the sector at " << first_offset + at << " is neither old nor zeros";
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- the model sequences -----------------------------------------------------------
// One image of the chain under test: the base first, the image written last.
struct Level {
    uint32_t disk_type;
    uint32_t block_sectors;
};

struct ModelCase {
    const char *name;
    std::vector<Level> chain;
    uint64_t sectors;
    uint32_t cache_units;
    bool sector4096;  // on the emulated 4096-byte-sector volume, opened unbuffered
    int operations;
};

const ModelCase kCases[] = {
    {"fixed", {{2, 0}}, 4096, 4, false, 300},
    {"dynamic-8-sector-blocks", {{3, 8}}, 2048, 2, false, 400},
    {"dynamic-64K-blocks", {{3, 128}}, 4096, 0, false, 400},
    {"dynamic-2MiB-blocks", {{3, 4096}}, 5 * 4096 + 9, 2, false, 250},
    {"diff-over-dynamic", {{3, 128}, {4, 128}}, 4096, 2, false, 400},
    {"diff-over-fixed", {{2, 0}, {4, 64}}, 4096, 1, false, 400},
    {"chain-3-other-blocks", {{3, 4096}, {4, 16}, {4, 256}}, 8192, 2, false, 300},
    {"zrk4096-dynamic-64K-blocks", {{3, 128}}, 4096, 2, true, 300},
    {"zrk4096-diff-over-dynamic", {{3, 64}, {4, 128}}, 4096, 2, true, 300},
};

class Sequence {
  public:
    Sequence(const ModelCase &c, uint64_t seed) : case_(c), rng_(seed) {}

    void Run() {
        std::optional<qltest::Emulate4096Volume> volume;
        if (case_.sector4096) volume.emplace();
        ASSERT_NO_FATAL_FAILURE(Build());
        ASSERT_NO_FATAL_FAILURE(Open());
        if (case_.sector4096 && case_.chain.back().disk_type != 2) {
            ASSERT_EQ(image_->sector_align, 4096u);
        }
        for (int i = 0; i < case_.operations && !::testing::Test::HasFatalFailure(); ++i) {
            SCOPED_TRACE("operation " + std::to_string(i));
            Step();
        }
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        image_.reset();
        std::string findings;
        const QlVhdCheckSummary summary = Check(paths_.back(), &findings);
        EXPECT_EQ(summary.result, QLVHD_CHECK_CLEAN) << findings;
        EXPECT_TRUE(SameDisk(qltest::LibraryDisk(paths_.back()), model_)) << "after the last close";
        for (size_t i = 0; i + 1 < paths_.size(); ++i) {
            EXPECT_EQ(qltest::ReadFile(paths_[i]), parents_[i]) << "parent " << i << " was written";
        }
    }

  private:
    // Levels made by the library, or on the 4096-byte-sector volume laid out
    // as this library lays out images there; then filled through the library.
    void Build() {
        model_.assign(case_.sectors * kSector, 0);
        for (size_t i = 0; i < case_.chain.size(); ++i) {
            const Level &level = case_.chain[i];
            paths_.push_back(dir_.file("level" + std::to_string(i) + ".vhd"));
            if (case_.sector4096) {
                qltest::VhdSpec spec = qltest::ZrkSpec(level.disk_type, case_.sectors * kSector, level.block_sectors, 4096);
                spec.unique_id = qltest::RandomId(rng_);
                if (i > 0) qltest::LinkToParent(spec, paths_[i - 1], "level" + std::to_string(i - 1) + ".vhd");
                (void)qltest::WriteImage(paths_[i], spec, Bytes(case_.sectors * kSector, 0));
            } else {
                const QlVhdCreateParams params = CreateParams(level.disk_type, case_.sectors, level.block_sectors,
                                                              i == 0 ? nullptr : paths_[i - 1].c_str());
                ASSERT_EQ(QlVhdCreate(paths_[i].c_str(), &params).code, 0);
            }
            ASSERT_NO_FATAL_FAILURE(Fill(paths_[i], i == 0 ? 12 : 8));
        }
        for (size_t i = 0; i + 1 < paths_.size(); ++i) parents_.push_back(qltest::ReadFile(paths_[i]));
    }

    // Random writes of whole 8-sector granules, opened as the sequence opens the image.
    void Fill(const std::string &path, int writes) {
        Image image = OpenImage(path, case_.cache_units, case_.sector4096);
        ASSERT_NE(image, nullptr);
        const uint64_t granules = case_.sectors / 8;
        for (int i = 0; i < writes; ++i) {
            const uint64_t count = 1 + rng_() % std::min<uint64_t>(granules, 40);
            const uint64_t offset = (rng_() % (granules - count + 1)) * 8 * kSector;
            const Bytes data = qltest::RandomBytes(rng_, count * 8 * kSector);
            ASSERT_EQ(QlVhdWrite(image.get(), data.data(), offset, static_cast<uint32_t>(data.size())).code, 0);
            std::copy(data.begin(), data.end(), model_.begin() + static_cast<ptrdiff_t>(offset));
        }
    }

    void Open() {
        image_ = OpenImage(paths_.back(), case_.cache_units, case_.sector4096);
        ASSERT_NE(image_, nullptr);
    }

    [[nodiscard]] bool Differencing() const { return case_.chain.back().disk_type == 4; }
    [[nodiscard]] uint64_t BlockSectors() const {
        return case_.chain.back().disk_type == 2 ? 128 : case_.chain.back().block_sectors;
    }

    // A run of whole sectors; often whole blocks, often crossing their boundaries.
    std::pair<uint64_t, uint64_t> RandomRun() {
        const uint64_t block = BlockSectors();
        const uint64_t sectors = case_.sectors;
        uint64_t count = std::min<uint64_t>(1 + rng_() % std::min<uint64_t>(3 * block + 9, 2048), sectors);
        uint64_t first = rng_() % (sectors - count + 1);
        if (rng_() % 3 == 0) {  // whole blocks
            first = first / block * block;
            count = std::min<uint64_t>(std::max<uint64_t>(1, count / block) * block, sectors - first);
        }
        return {first * kSector, count * kSector};
    }

    void Step() {
        const uint64_t pick = rng_() % 100;
        if (pick < 35) return Write();
        if (pick < 62) return Discard();
        if (pick < 88) return Read();
        if (pick < 94) return Flush();
        return Reopen();
    }

    void Write() {
        const auto [offset, length] = RandomRun();
        const Bytes data = rng_() % 4 == 0 ? Bytes(length, 0) : qltest::RandomBytes(rng_, length);
        const QlStatus status = QlVhdWrite(image_.get(), data.data(), offset, static_cast<uint32_t>(length));
        ASSERT_EQ(status.code, 0) << Describe(status);
        std::copy(data.begin(), data.end(), model_.begin() + static_cast<ptrdiff_t>(offset));
    }

    void Discard() {
        const auto [offset, length] = RandomRun();
        static constexpr uint32_t kFlagChoices[] = {kZero, kFree, kZero | kFree, kZero | QLVHD_DISCARD_NO_WRITE,
                                                    kZero | kFree | QLVHD_DISCARD_NO_WRITE};
        const uint32_t flags = kFlagChoices[rng_() % std::size(kFlagChoices)];
        SCOPED_TRACE("discard at " + std::to_string(offset) + " of " + std::to_string(length) + ", flags " +
                     std::to_string(flags));
        const Bytes before(model_.begin() + static_cast<ptrdiff_t>(offset),
                           model_.begin() + static_cast<ptrdiff_t>(offset + length));
        const QlStatus status = QlVhdDiscard(image_.get(), offset, length, flags);
        const Bytes after = ReadRange(offset, length);
        if (status.code == -50 && (flags & QLVHD_DISCARD_NO_WRITE) != 0) {
            ASSERT_EQ(after, before) << "a refused discard changed the disk";
            return;
        }
        ASSERT_EQ(status.code, 0) << Describe(status);
        if ((flags & kZero) != 0 || Differencing()) {
            ASSERT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0; })) << "not zeros";
        } else {
            ASSERT_TRUE(OldOrZeros(after, before, offset));
        }
        std::copy(after.begin(), after.end(), model_.begin() + static_cast<ptrdiff_t>(offset));
    }

    Bytes ReadRange(uint64_t offset, uint64_t length) {
        Bytes buffer(length);
        const QlStatus status = QlVhdRead(image_.get(), buffer.data(), offset, static_cast<uint32_t>(length));
        EXPECT_EQ(status.code, 0) << Describe(status);
        return buffer;
    }

    void Read() {
        const auto [offset, length] = RandomRun();
        ASSERT_TRUE(std::equal(model_.begin() + static_cast<ptrdiff_t>(offset),
                               model_.begin() + static_cast<ptrdiff_t>(offset + length), ReadRange(offset, length).begin()))
            << "read at " << offset << " of " << length << " differs from the model";
    }

    void Flush() { ASSERT_EQ(QlVhdFlush(image_.get()).code, 0); }

    void Reopen() {
        image_.reset();
        ASSERT_NO_FATAL_FAILURE(Open());
        ASSERT_TRUE(SameDisk(qltest::ReadWholeDisk(image_.get()), model_)) << "after reopen";
    }

    const ModelCase &case_;
    std::mt19937_64 rng_;
    qltest::TempDir dir_;
    std::vector<std::string> paths_;
    std::vector<Bytes> parents_;
    Bytes model_;
    Image image_;
};

class DiscardModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(DiscardModel, SequencesMatchTheModel) {
    for (const uint64_t seed : {1, 2}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Sequence(GetParam(), seed).Run();
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiscardModel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ModelCase> &param) {
                             std::string name = param.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// ---- what a discard gives back ------------------------------------------------------
constexpr uint64_t kBlock = 2 << 20;
constexpr uint64_t kUnit = kBlock + kSector;

// A dynamic image of 2 MiB blocks with `blocks` blocks of random data; the content in *model.
std::string FilledDynamic(const qltest::TempDir &dir, uint64_t blocks, Bytes *model, const char *name = "dynamic.vhd") {
    const std::string path = dir.file(name);
    const QlVhdCreateParams params = CreateParams(3, 16 * kBlock / kSector, 4096);
    EXPECT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    std::mt19937_64 rng(blocks);
    model->assign(16 * kBlock, 0);
    Image image = OpenImage(path);
    for (uint64_t b = 0; b < blocks; ++b) {
        const Bytes data = qltest::RandomBytes(rng, kBlock);
        EXPECT_EQ(QlVhdWrite(image.get(), data.data(), b * kBlock, kBlock).code, 0);
        std::copy(data.begin(), data.end(), model->begin() + static_cast<ptrdiff_t>(b * kBlock));
    }
    return path;
}

void ZeroModel(Bytes *model, uint64_t offset, uint64_t length) {
    std::fill_n(model->begin() + static_cast<ptrdiff_t>(offset), length, uint8_t{0});
}

TEST(Discard, WholeBlocksAreFreedAndTheLastIsCutAway) {
    qltest::TempDir dir;
    Bytes model;
    const std::string path = FilledDynamic(dir, 8, &model);
    const uint64_t size = FileSize(path);
    const uint64_t allocated = qltest::AllocatedBytes(path);
    {
        Image image = OpenImage(path);
        ASSERT_EQ(QlVhdDiscard(image.get(), 2 * kBlock, 2 * kBlock, kFree).code, 0);  // in the middle
        ZeroModel(&model, 2 * kBlock, 2 * kBlock);
        EXPECT_FALSE(Held(image.get(), 2 * kBlock, 2 * kBlock));
        EXPECT_TRUE(SameDisk(qltest::ReadWholeDisk(image.get()), model));
        EXPECT_EQ(FileSize(path), size) << "a block in the middle is punched out, not moved";
        EXPECT_LE(qltest::AllocatedBytes(path) + 2 * kBlock - 2 * 4096, allocated) << "the space is still held";
    }
    EXPECT_EQ(Check(path).result, QLVHD_CHECK_CLEAN) << "a punched-out block is free space, not a leak";
    {
        Image image = OpenImage(path);
        ASSERT_EQ(QlVhdDiscard(image.get(), 7 * kBlock, kBlock, kFree | kZero).code, 0);  // the last one
        ZeroModel(&model, 7 * kBlock, kBlock);
        EXPECT_EQ(FileSize(path), size - kUnit) << "the file is not cut behind the last block left";
        // The next block goes where the freed one was.
        const Bytes data(kBlock, 0x5C);
        ASSERT_EQ(QlVhdWrite(image.get(), data.data(), 12 * kBlock, kBlock).code, 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(12 * kBlock));
    }
    EXPECT_EQ(FileSize(path), size);
    EXPECT_EQ(Check(path).result, QLVHD_CHECK_CLEAN);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), model));
    qltest::TempDir peer;
    EXPECT_TRUE(SameDisk(qltest::QemuDisk(peer, path, true), model)) << "qemu-img";
}

TEST(Discard, FreeingTheLastBlocksCutsBehindTheLastThatStays) {
    qltest::TempDir dir;
    Bytes model;
    const std::string path = FilledDynamic(dir, 6, &model);
    const uint64_t size = FileSize(path);
    {
        Image image = OpenImage(path);
        ASSERT_EQ(QlVhdDiscard(image.get(), 2 * kBlock, kBlock, kFree).code, 0);  // punched: a gap
        ASSERT_EQ(QlVhdDiscard(image.get(), 3 * kBlock, 3 * kBlock, kFree).code, 0);  // the tail, gap included
    }
    ZeroModel(&model, 2 * kBlock, 4 * kBlock);
    EXPECT_EQ(FileSize(path), size - 4 * kUnit);
    EXPECT_EQ(Check(path).result, QLVHD_CHECK_CLEAN);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), model));
}

TEST(Discard, PartOfABlockClearsItsBitsAndPunchesItsPages) {
    qltest::TempDir dir;
    Bytes model;
    const std::string path = FilledDynamic(dir, 3, &model);
    const uint64_t allocated = qltest::AllocatedBytes(path);
    const uint64_t offset = kBlock + 3 * kSector;  // not on a page of the file
    const uint64_t length = kBlock / 2;
    {
        Image image = OpenImage(path);
        ASSERT_EQ(QlVhdDiscard(image.get(), offset, length, kFree | kZero).code, 0);
        EXPECT_TRUE(Held(image.get(), kBlock, kBlock)) << "the block keeps the rest of its data";
    }
    ZeroModel(&model, offset, length);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), model));
    EXPECT_LE(qltest::AllocatedBytes(path) + length - 2 * 4096, allocated);
    QlVhdInspection *inspection = nullptr;
    ASSERT_EQ(QlVhdInspect(path.c_str(), &inspection).code, 0);
    uint32_t run = 0;
    uint32_t present = 1;
    // Sectors in whole pages lose their bits; the ones at either side got zeros written.
    ASSERT_EQ(QlVhdInspectSectorRun(inspection, 1, 16, 4096, &run, &present).code, 0);
    EXPECT_EQ(present, 0u);
    EXPECT_GE(run, length / kSector - 32);
    QlVhdInspectClose(inspection);
    EXPECT_EQ(Check(path).result, QLVHD_CHECK_CLEAN);
}

TEST(Discard, WithoutZeroOnlyWholePagesChange) {
    qltest::TempDir dir;
    Bytes model;
    const std::string path = FilledDynamic(dir, 2, &model);
    const uint64_t offset = 5 * kSector;
    const uint64_t length = 40 * kSector;
    Image image = OpenImage(path);
    ASSERT_EQ(QlVhdDiscard(image.get(), offset, length, kFree).code, 0);
    const Bytes after = qltest::ReadWholeDisk(image.get());
    const Bytes before(model.begin() + offset, model.begin() + offset + length);
    EXPECT_TRUE(OldOrZeros(Bytes(after.begin() + offset, after.begin() + offset + length), before, offset));
    EXPECT_NE(Bytes(after.begin() + offset, after.begin() + offset + kSector), Bytes(kSector, 0))
        << "the sectors in front of the first whole page keep their data";
    EXPECT_TRUE(std::equal(after.begin() + offset + length, after.end(), model.begin() + offset + length));
}

TEST(Discard, ZeroWritesIntoAbsentDynamicBlocksAllocateNothing) {
    qltest::TempDir dir;
    Bytes model;
    const std::string path = FilledDynamic(dir, 1, &model);
    const uint64_t size = FileSize(path);
    Image image = OpenImage(path);
    const Bytes zeros(kBlock, 0);
    ASSERT_EQ(QlVhdWrite(image.get(), zeros.data(), 4 * kBlock, kBlock).code, 0);
    ASSERT_EQ(QlVhdWrite(image.get(), zeros.data(), 5 * kBlock + 7 * kSector, 9 * kSector).code, 0);
    ASSERT_EQ(QlVhdDiscard(image.get(), 6 * kBlock, 2 * kBlock, kZero).code, 0);
    ASSERT_EQ(QlVhdFlush(image.get()).code, 0);
    EXPECT_FALSE(Held(image.get(), 4 * kBlock, 4 * kBlock));
    EXPECT_EQ(FileSize(path), size);
    // Zeros into an allocated block are written there: it stays.
    ASSERT_EQ(QlVhdWrite(image.get(), zeros.data(), 0, 64 * kSector).code, 0);
    ASSERT_EQ(QlVhdDiscard(image.get(), kBlock / 2, kBlock / 2, kZero).code, 0);
    ZeroModel(&model, 0, 64 * kSector);
    ZeroModel(&model, kBlock / 2, kBlock / 2);
    EXPECT_TRUE(Held(image.get(), 0, kBlock));
    EXPECT_TRUE(SameDisk(qltest::ReadWholeDisk(image.get()), model));
    // ZERO without FREE must write there: refused with NO_WRITE, nothing changed.
    EXPECT_EQ(QlVhdDiscard(image.get(), 0, kBlock, kZero | QLVHD_DISCARD_NO_WRITE).code, -50);
    EXPECT_TRUE(SameDisk(qltest::ReadWholeDisk(image.get()), model));
    // Nothing to write where no block is.
    EXPECT_EQ(QlVhdDiscard(image.get(), 9 * kBlock, kBlock, kZero | QLVHD_DISCARD_NO_WRITE).code, 0);
}

// A differencing image: zeros hide the parent, whatever the flags.
TEST(Discard, DifferencingImagesKeepHidingTheParent) {
    qltest::TempDir dir;
    Bytes model;
    const std::string base = FilledDynamic(dir, 4, &model, "base.vhd");
    const std::string child = dir.file("child.vhd");
    const QlVhdCreateParams params = CreateParams(4, 16 * kBlock / kSector, 4096, base.c_str());
    ASSERT_EQ(QlVhdCreate(child.c_str(), &params).code, 0);
    const Bytes base_bytes = qltest::ReadFile(base);
    Image image = OpenImage(child);
    const Bytes data(kBlock, 0x77);
    ASSERT_EQ(QlVhdWrite(image.get(), data.data(), 8 * kBlock, kBlock).code, 0);  // over zeros of the parent
    ASSERT_EQ(QlVhdWrite(image.get(), data.data(), kBlock, kBlock).code, 0);      // over the parent's data
    ASSERT_EQ(QlVhdFlush(image.get()).code, 0);
    const uint64_t size = FileSize(child);
    for (const uint32_t flags : {kFree, kZero, kZero | kFree}) {
        ASSERT_EQ(QlVhdDiscard(image.get(), 0, kBlock / 2, flags).code, 0);  // the parent's data below
    }
    ASSERT_EQ(QlVhdDiscard(image.get(), kBlock, kBlock, kFree).code, 0);
    ASSERT_EQ(QlVhdDiscard(image.get(), 8 * kBlock, kBlock, kFree).code, 0);  // parent zeros: the block goes
    ZeroModel(&model, 0, kBlock / 2);
    ZeroModel(&model, kBlock, kBlock);
    EXPECT_TRUE(SameDisk(qltest::ReadWholeDisk(image.get()), model));
    EXPECT_FALSE(Held(image.get(), 8 * kBlock, kBlock));
    EXPECT_EQ(QlVhdDiscard(image.get(), 3 * kBlock, kBlock, kZero | QLVHD_DISCARD_NO_WRITE).code, -50)
        << "hiding the parent's data takes a write";
    image.reset();
    EXPECT_EQ(FileSize(child), size + kUnit) << "only the zeros over the parent's data take a block";
    EXPECT_EQ(Check(child).result, QLVHD_CHECK_CLEAN);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(child), model));
    EXPECT_EQ(qltest::ReadFile(base), base_bytes);
}

TEST(Discard, FixedImagesGetHolesAndKeepTheirLength) {
    qltest::TempDir dir;
    const std::string path = dir.file("fixed.vhd");
    const QlVhdCreateParams params = CreateParams(2, 8 * kBlock / kSector, 0);
    ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    std::mt19937_64 rng(3);
    Bytes model = qltest::RandomBytes(rng, 8 * kBlock);
    Image image = OpenImage(path);
    ASSERT_EQ(QlVhdWrite(image.get(), model.data(), 0, 8 * kBlock).code, 0);
    ASSERT_EQ(QlVhdFlush(image.get()).code, 0);
    const uint64_t size = FileSize(path);
    const uint64_t allocated = qltest::AllocatedBytes(path);
    ASSERT_EQ(QlVhdDiscard(image.get(), kBlock + kSector, 3 * kBlock, kFree).code, 0);
    ZeroModel(&model, kBlock + kSector, 3 * kBlock);
    ASSERT_EQ(QlVhdDiscard(image.get(), 6 * kBlock, 100 * kSector, kZero).code, 0);  // written: stays allocated
    ZeroModel(&model, 6 * kBlock, 100 * kSector);
    EXPECT_EQ(QlVhdDiscard(image.get(), 0, kSector, kZero | QLVHD_DISCARD_NO_WRITE).code, -50);
    EXPECT_TRUE(SameDisk(qltest::ReadWholeDisk(image.get()), model));
    image.reset();
    EXPECT_EQ(FileSize(path), size);
    EXPECT_LE(qltest::AllocatedBytes(path) + 3 * kBlock - 4096, allocated);
    EXPECT_EQ(Check(path).result, QLVHD_CHECK_CLEAN);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), model));
}

TEST(Discard, RequestsThatCannotBeServedAreRefused) {
    qltest::TempDir dir;
    Bytes model;
    const std::string path = FilledDynamic(dir, 1, &model);
    const uint64_t size = FileSize(path);
    {
        Image image = OpenImage(path);
        const uint64_t disk = 16 * kBlock;
        EXPECT_EQ(QlVhdDiscard(nullptr, 0, kSector, kFree).code, -87);
        EXPECT_EQ(QlVhdDiscard(image.get(), 1, kSector, kFree).code, -87);
        EXPECT_EQ(QlVhdDiscard(image.get(), 0, kSector + 1, kFree).code, -87);
        EXPECT_EQ(QlVhdDiscard(image.get(), disk - kSector, 2 * kSector, kFree).code, -87);
        EXPECT_EQ(QlVhdDiscard(image.get(), UINT64_MAX - 511, 1024, kFree).code, -87);
        EXPECT_EQ(QlVhdDiscard(image.get(), 0, kSector, 0).code, -87) << "neither zero nor free";
        EXPECT_EQ(QlVhdDiscard(image.get(), 0, kSector, QLVHD_DISCARD_NO_WRITE).code, -87);
        EXPECT_EQ(QlVhdDiscard(image.get(), 0, kSector, 8).code, -87);
        EXPECT_EQ(QlVhdDiscard(image.get(), disk, 0, kFree).code, 0);
    }
    QlVhdImage *read_only = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2, true);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &read_only).code, 0);
    EXPECT_EQ(QlVhdDiscard(read_only, 0, kBlock, kFree).code, -5);
    QlVhdClose(read_only);
    EXPECT_EQ(FileSize(path), size);
    EXPECT_TRUE(SameDisk(qltest::LibraryDisk(path), model));
}

// Writers and discards side by side on an image opened for concurrent use.
TEST(Discard, RunsAmongConcurrentWriters) {
    qltest::TempDir dir;
    Bytes model;
    const std::string path = FilledDynamic(dir, 8, &model);
    Image image = OpenImage(path, 4, false, QLVHD_OPEN_CONCURRENT);
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (uint64_t t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            const Bytes data(64 * kSector, static_cast<uint8_t>(0x10 + t));
            for (int round = 0; round < 40; ++round) {
                const uint64_t offset = (8 + t) * kBlock + (round % 32) * 64 * kSector;
                if (QlVhdWrite(image.get(), data.data(), offset, 64 * kSector).code != 0) ++failures;
            }
        });
    }
    for (uint64_t b = 0; b < 8; ++b) {
        if (QlVhdDiscard(image.get(), b * kBlock, kBlock, b % 2 == 0 ? kFree : kFree | kZero).code != 0) ++failures;
    }
    for (std::thread &writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    ZeroModel(&model, 0, 8 * kBlock);
    for (uint64_t t = 0; t < 3; ++t) {
        std::fill_n(model.begin() + static_cast<ptrdiff_t>((8 + t) * kBlock), 32 * 64 * kSector, uint8_t(0x10 + t));
    }
    EXPECT_TRUE(SameDisk(qltest::ReadWholeDisk(image.get()), model));
    image.reset();
    EXPECT_EQ(Check(path).result, QLVHD_CHECK_CLEAN);
}

// ---- what a discard writes ---------------------------------------------------------------
// A host's file that records the writes and flushes it gets while `logging`.
struct LoggedFile {
    QlVhdIo next{};
    bool logging = false;
    struct Call {
        bool flush = false;
        uint64_t offset = 0;
        uint32_t length = 0;
    };
    std::vector<Call> calls;
};

QlVhdIo LoggingTable(LoggedFile *file) {
    QlVhdIo io = file->next;
    io.context = file;
    io.read = [](void *context, uint64_t offset, void *buffer, uint32_t length, uint32_t *count) {
        const QlVhdIo &next = static_cast<LoggedFile *>(context)->next;
        return next.read(next.context, offset, buffer, length, count);
    };
    io.write = [](void *context, uint64_t offset, const void *buffer, uint32_t length) {
        auto *logged = static_cast<LoggedFile *>(context);
        if (logged->logging) logged->calls.push_back({false, offset, length});
        return logged->next.write(logged->next.context, offset, buffer, length);
    };
    io.get_size = [](void *context, uint64_t *size) {
        const QlVhdIo &next = static_cast<LoggedFile *>(context)->next;
        return next.get_size(next.context, size);
    };
    io.flush = [](void *context) {
        auto *logged = static_cast<LoggedFile *>(context);
        if (logged->logging) logged->calls.push_back({true, 0, 0});
        return logged->next.flush(logged->next.context);
    };
    io.set_size = [](void *context, uint64_t size) {
        const QlVhdIo &next = static_cast<LoggedFile *>(context)->next;
        return next.set_size(next.context, size);
    };
    io.close = [](void *context) {
        const QlVhdIo &next = static_cast<LoggedFile *>(context)->next;
        next.close(next.context);
    };
    return io;
}

// Freeing a block only gives space up: with nothing written before it, the
// discard needs no device flush in front of its metadata, and of a large BAT
// it writes only the sector that changed (with the footer copy and the
// trailing footer); then one flush before the space goes.
TEST(Discard, FreeingABlockWritesOnlyItsBatSectorAndFlushesOnce) {
    qltest::TempDir dir;
    constexpr uint32_t kBlockSectors = 128;
    constexpr uint64_t kSmallBlock = kBlockSectors * kSector;
    constexpr uint64_t kBlocks = 32768;  // a BAT of 128 KiB
    const std::string path = dir.file("wide.vhd");
    const QlVhdCreateParams params = CreateParams(3, kBlocks * kBlockSectors, kBlockSectors);
    ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    const uint64_t kept[] = {3, 30000};
    constexpr uint64_t kFreed = 20000;
    {
        Image image = OpenImage(path);
        for (const uint64_t block : {kept[0], kFreed, kept[1]}) {
            const Bytes data(kSmallBlock, static_cast<uint8_t>(block % 251 + 1));
            ASSERT_EQ(QlVhdWrite(image.get(), data.data(), block * kSmallBlock, kSmallBlock).code, 0);
        }
    }
    qltest::MemIoSet files;
    files.Load({path});
    LoggedFile logged;
    logged.next = files.Table(path);
    const QlVhdIo io = LoggingTable(&logged);
    const QlVhdOpenOptions options = qltest::Options(4);
    QlVhdImage *opened = nullptr;
    ASSERT_EQ(QlVhdOpenIo(&io, path.c_str(), &options, nullptr, nullptr, &opened).code, 0);
    Image image(opened);
    const uint64_t table = load_be64(image->header + vhd_header::kTableOffset);
    logged.logging = true;
    ASSERT_EQ(QlVhdDiscard(image.get(), kFreed * kSmallBlock, kSmallBlock, kFree).code, 0);
    logged.logging = false;

    ASSERT_FALSE(logged.calls.empty());
    EXPECT_FALSE(logged.calls.front().flush) << "a device flush in front of the metadata";
    EXPECT_TRUE(logged.calls.back().flush) << "the metadata is not durable on return";
    uint64_t written = 0;
    uint32_t flushes = 0;
    const uint64_t entry_sector = (table + kFreed * 4) / kSector * kSector;
    for (const LoggedFile::Call &call : logged.calls) {
        flushes += call.flush ? 1 : 0;
        written += call.length;
        const bool bat = call.offset + call.length > table && call.offset < table + kBlocks * 4;
        if (!call.flush && bat) {
            EXPECT_EQ(call.offset, entry_sector) << "BAT sectors that did not change are written";
            EXPECT_EQ(call.length, kSector);
        }
    }
    EXPECT_EQ(flushes, 1u);
    EXPECT_EQ(written, 3 * kSector) << "the footer copy, the entry's sector and the trailing footer";

    EXPECT_FALSE(Held(image.get(), kFreed * kSmallBlock, kSmallBlock));
    image.reset();
    files.Store();
    Image reopened = OpenImage(path);
    for (const uint64_t block : {kept[0], kFreed, kept[1]}) {
        Bytes data(kSmallBlock);
        ASSERT_EQ(QlVhdRead(reopened.get(), data.data(), block * kSmallBlock, kSmallBlock).code, 0);
        const uint8_t fill = block == kFreed ? 0 : static_cast<uint8_t>(block % 251 + 1);
        EXPECT_EQ(data, Bytes(kSmallBlock, fill)) << "block " << block;
    }
}

// ---- adversarial ------------------------------------------------------------------------
// A small dynamic image whose discard frees blocks in the middle and at the
// end, clears bits and punches pages of a kept one, and writes zeros.
struct Scenario {
    std::string path;
    std::vector<std::string> files;
    Bytes before;
    uint64_t offset;
    uint64_t length;
    uint32_t flags;
    Bytes prelude;                // written by the same open image just before the discard, if any
    uint64_t prelude_offset = 0;  // outside the discarded range
};

// The scenario with half a block of new data written in front of the discard,
// into a block outside the range that no image holds yet: the discard makes it
// durable first, then gives space up.
Scenario WithPrelude(Scenario s, uint64_t block_bytes, uint64_t block) {
    std::mt19937_64 rng(11);
    s.prelude = qltest::RandomBytes(rng, block_bytes / 2);
    s.prelude_offset = block * block_bytes;
    return s;
}

Scenario DynamicScenario(const qltest::TempDir &dir) {
    Scenario s;
    const uint32_t block_sectors = 128;
    const uint64_t block = block_sectors * kSector;
    s.path = dir.file("small.vhd");
    const QlVhdCreateParams params = CreateParams(3, 16 * block_sectors, block_sectors);
    EXPECT_EQ(QlVhdCreate(s.path.c_str(), &params).code, 0);
    std::mt19937_64 rng(9);
    s.before.assign(16 * block, 0);
    Image image = OpenImage(s.path, 2);
    for (uint64_t b = 0; b < 6; ++b) {
        const Bytes data = qltest::RandomBytes(rng, block);
        EXPECT_EQ(QlVhdWrite(image.get(), data.data(), b * block, static_cast<uint32_t>(block)).code, 0);
        std::copy(data.begin(), data.end(), s.before.begin() + static_cast<ptrdiff_t>(b * block));
    }
    s.files = {s.path};
    s.offset = block + 8 * kSector;  // part of block 1, blocks 2 to 5 (the last) whole
    s.length = 5 * block - 8 * kSector;
    s.flags = kZero | kFree;
    return s;
}

Scenario DifferencingScenario(const qltest::TempDir &dir) {
    Scenario s;
    const uint32_t block_sectors = 64;
    const uint64_t block = block_sectors * kSector;
    const std::string base = dir.file("base.vhd");
    const QlVhdCreateParams base_params = CreateParams(3, 8 * block_sectors, block_sectors);
    EXPECT_EQ(QlVhdCreate(base.c_str(), &base_params).code, 0);
    std::mt19937_64 rng(10);
    s.before.assign(8 * block, 0);
    {
        Image image = OpenImage(base, 2);
        const Bytes data = qltest::RandomBytes(rng, 2 * block);
        EXPECT_EQ(QlVhdWrite(image.get(), data.data(), 0, static_cast<uint32_t>(data.size())).code, 0);
        std::copy(data.begin(), data.end(), s.before.begin());
    }
    s.path = dir.file("child.vhd");
    const QlVhdCreateParams params = CreateParams(4, 8 * block_sectors, block_sectors, base.c_str());
    EXPECT_EQ(QlVhdCreate(s.path.c_str(), &params).code, 0);
    Image image = OpenImage(s.path, 2);
    const Bytes data = qltest::RandomBytes(rng, 3 * block);
    EXPECT_EQ(QlVhdWrite(image.get(), data.data(), block, static_cast<uint32_t>(data.size())).code, 0);
    std::copy(data.begin(), data.end(), s.before.begin() + static_cast<ptrdiff_t>(block));
    s.files = {base, s.path};
    s.offset = 8 * kSector;  // the parent's data (zeros written), blocks over the parent's zeros (freed)
    s.length = 4 * block - 8 * kSector;
    s.flags = kFree;
    return s;
}

// After an interrupted discard: the discarded range reads old or zeros, the rest as before, no corruption.
void ExpectInterruptedDiscard(const Scenario &s, bool allow_repair) {
    bool repaired = false;
    Bytes disk = qltest::DiskOrRepaired(s.path, s.files, &repaired);
    ASSERT_EQ(disk.size(), s.before.size()) << "the image does not open";
    // Each sector of the prelude reads new or as before: counted as before below.
    for (size_t at = 0; at < s.prelude.size(); at += kSector) {
        const auto sector = disk.begin() + static_cast<ptrdiff_t>(s.prelude_offset + at);
        if (std::equal(sector, sector + kSector, s.prelude.begin() + static_cast<ptrdiff_t>(at))) {
            std::copy_n(s.before.begin() + static_cast<ptrdiff_t>(s.prelude_offset + at), kSector, sector);
        }
    }
    EXPECT_TRUE(allow_repair || !repaired);
    const auto at = [&](uint64_t offset) { return static_cast<ptrdiff_t>(offset); };
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + at(s.offset), s.before.begin())) << "in front of the range";
    EXPECT_TRUE(std::equal(disk.begin() + at(s.offset + s.length), disk.end(), s.before.begin() + at(s.offset + s.length)))
        << "behind the range";
    EXPECT_TRUE(OldOrZeros(Bytes(disk.begin() + at(s.offset), disk.begin() + at(s.offset + s.length)),
                           Bytes(s.before.begin() + at(s.offset), s.before.begin() + at(s.offset + s.length)), s.offset));
    EXPECT_EQ(CorruptionsBeyondStamps(s.path), "");
}

QlStatus RunDiscard(const Scenario &s) {
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2);
    const QlStatus opened = QlVhdOpen(s.path.c_str(), &options, &image);
    if (opened.code != 0) {
        QlVhdClose(image);  // what a failed open hands out is closed all the same
        return opened;
    }
    QlStatus status{};
    if (!s.prelude.empty()) {
        status = QlVhdWrite(image, s.prelude.data(), s.prelude_offset, static_cast<uint32_t>(s.prelude.size()));
    }
    if (status.code == 0) status = QlVhdDiscard(image, s.offset, s.length, s.flags);
    QlVhdClose(image);
    return status;
}

class DiscardAdversarial : public ::testing::TestWithParam<bool> {
  protected:
    Scenario Make(const qltest::TempDir &dir) const { return GetParam() ? DifferencingScenario(dir) : DynamicScenario(dir); }
    Scenario MakeWithPrelude(const qltest::TempDir &dir) const {
        return GetParam() ? WithPrelude(DifferencingScenario(dir), 64 * kSector, 6)
                          : WithPrelude(DynamicScenario(dir), 128 * kSector, 7);
    }
};

void CutEveryPointOf(const Scenario &s) {
    const qltest::Snapshot snapshot(s.files);
    uint64_t runs = 0;
    qltest::CutAtEveryPoint(snapshot, [&] { return RunDiscard(s); }, 400, [&](uint64_t, qltest::Survival) {
        ++runs;
        ExpectInterruptedDiscard(s, true);
    });
    EXPECT_GT(runs, 8u);
}

TEST_P(DiscardAdversarial, PowerLossAtEveryCutPoint) {
    qltest::TempDir dir;
    CutEveryPointOf(Make(dir));
}

// The commit in front of the discard, then the discard's own without a barrier ahead.
TEST_P(DiscardAdversarial, PowerLossAtEveryCutPointAfterAWrite) {
    qltest::TempDir dir;
    CutEveryPointOf(MakeWithPrelude(dir));
}

void FailEveryCallOf(const Scenario &s) {
    const qltest::Snapshot snapshot(s.files);
    qltest::FailEveryCall(snapshot, [&] { return RunDiscard(s); }, [&](const qltest::Fault &, uint64_t, const QlStatus &status) {
        if (status.code != 0) {
            EXPECT_TRUE(qltest::WellFormedFailure(status));
        }
        ExpectInterruptedDiscard(s, false);
    });
}

TEST_P(DiscardAdversarial, EveryCallFailedInTurn) {
    qltest::TempDir dir;
    FailEveryCallOf(Make(dir));
}

TEST_P(DiscardAdversarial, EveryCallFailedInTurnAfterAWrite) {
    qltest::TempDir dir;
    FailEveryCallOf(MakeWithPrelude(dir));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiscardAdversarial, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) { return param.param ? "differencing" : "dynamic"; });

}  // namespace

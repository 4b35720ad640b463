// Model-based random test of the image engine: seeded sequences of writes,
// reads, flushes and close-plus-reopen on fixed, dynamic and differencing
// images, every read checked against a plain in-memory model of the disk.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_image.h"
#include "support/disk_model.h"
#include "support/image_builder.h"
#include "support/fake_syscalls.h"
#include "support/mem_io.h"
#include "support/test_support.h"

namespace {

using qltest::DiskModel;

constexpr uint64_t kSector = 512;

// One level of a chain; the first is the base (2 fixed or 3 dynamic), the others differencing.
struct Level {
    uint32_t disk_type;
    // 0 for a fixed image, which has no blocks.
    uint32_t block_sectors;
};

// The same row drives the image files, the open options and the models, so all levels of a chain
// share one disk size while each has its own block size.
struct ModelCase {
    const char *name;
    std::vector<Level> chain;  // base first; the last level is the image under test
    uint64_t disk_size;
    uint32_t cache_units;
    bool sector4096;           // ZRK images on the emulated 4096-byte-sector volume, opened unbuffered
    int operations;            // per seed
};

// Several disks end inside a block: 1 MiB is 2048 sectors, so blocks of 3 leave 2 sectors for the
// last one, and 5 MiB plus 7 sectors uses only part of its third 2 MiB block.
const ModelCase kCases[] = {
    {"fixed", {{2, 0}}, 2 << 20, 16, false, 700},
    {"dynamic-3-sector-blocks-cache-0", {{3, 3}}, 1 << 20, 0, false, 700},
    {"dynamic-8-sector-blocks-cache-1", {{3, 8}}, 1 << 20, 1, false, 700},
    {"dynamic-128-sector-blocks-cache-2", {{3, 128}}, 3 << 20, 2, false, 700},
    {"dynamic-2MiB-blocks-cache-8", {{3, 4096}}, 6 << 20, 8, false, 500},
    {"dynamic-2MiB-blocks-cache-1", {{3, 4096}}, (5 << 20) + 7 * 512, 1, false, 400},
    {"diff-over-fixed", {{2, 0}, {4, 64}}, 2 << 20, 2, false, 700},
    {"diff-over-dynamic-same-blocks", {{3, 64}, {4, 64}}, 2 << 20, 8, false, 700},
    {"diff-over-dynamic-other-blocks", {{3, 128}, {4, 3}}, 1 << 20, 16, false, 700},
    {"chain-3-over-dynamic", {{3, 4096}, {4, 8}, {4, 4096}}, 4 << 20, 0, false, 500},
    {"chain-4-over-fixed", {{2, 0}, {4, 16}, {4, 7}, {4, 64}}, (2 << 20) + 3 * 512, 1, false, 600},
    {"chain-4-over-dynamic", {{3, 3}, {4, 64}, {4, 64}, {4, 128}}, 1 << 20, 8, false, 600},
    // Chain reads resolve the layers that share the block size at once, up to 16 at a time.
    {"chain-9-over-dynamic-same-blocks", {{3, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}},
     1 << 20, 4, false, 500},
    {"chain-9-other-blocks-between",
     {{3, 128}, {4, 128}, {4, 128}, {4, 128}, {4, 32}, {4, 128}, {4, 128}, {4, 128}, {4, 128}}, 1 << 20, 2, false, 500},
    {"chain-4-2MiB-blocks", {{3, 4096}, {4, 4096}, {4, 4096}, {4, 4096}}, 4 << 20, 2, false, 400},
    {"chain-20-over-dynamic-same-blocks",
     {{3, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64},
      {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}, {4, 64}},
     1 << 20, 1, false, 300},
    {"zrk4096-dynamic-8-sector-blocks-cache-1", {{3, 8}}, 1 << 20, 1, true, 600},
    {"zrk4096-dynamic-3-sector-blocks-cache-0", {{3, 3}}, 1 << 20, 0, true, 600},
    {"zrk4096-dynamic-2MiB-blocks-cache-2", {{3, 4096}}, 5 << 20, 2, true, 400},
    {"zrk4096-dynamic-2MiB-blocks-cache-16", {{3, 4096}}, 4 << 20, 16, true, 400},
    {"zrk4096-diff-over-dynamic", {{3, 128}, {4, 8}}, 2 << 20, 8, true, 600},
    {"zrk4096-chain-3-over-fixed", {{2, 0}, {4, 4096}, {4, 16}}, 3 << 20, 2, true, 500},
};

constexpr uint64_t kSeeds[] = {1, 2, 3};

struct Chain {
    // Each model is built with a pointer to the one below it; unique_ptr keeps that address fixed
    // while the vector grows.
    std::vector<std::unique_ptr<DiskModel>> models;  // base first
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> parent_bytes;  // files below the top, as written
};

// Draws the id and the time stamp from the sequence's generator, so adding or reordering draws
// here changes every random choice that follows for a seed.
qltest::VhdSpec SpecFor(const ModelCase &c, const Level &level, std::mt19937_64 &rng) {
    qltest::VhdSpec spec = c.sector4096 ? qltest::ZrkSpec(level.disk_type, c.disk_size, level.block_sectors, 4096)
                                        : qltest::VhdSpec{};
    spec.disk_type = level.disk_type;
    spec.disk_size = c.disk_size;
    spec.block_sectors = level.block_sectors;
    spec.unique_id = qltest::RandomId(rng);
    spec.time_stamp = static_cast<uint32_t>(rng());
    return spec;
}

// Works upwards from the base because each level needs the model and the path of the one below.
// The model is filled first and the file is then written from the sectors that this level itself
// holds.
Chain BuildChain(const ModelCase &c, const qltest::TempDir &dir, std::mt19937_64 &rng) {
    Chain chain;
    for (size_t i = 0; i < c.chain.size(); ++i) {
        const DiskModel *below = i == 0 ? nullptr : chain.models.back().get();
        auto model = std::make_unique<DiskModel>(c.disk_size, below);
        model->Scatter(rng, i == 0 ? 0.4 : 0.15);
        qltest::VhdSpec spec = SpecFor(c, c.chain[i], rng);
        const std::string name = "level" + std::to_string(i) + ".vhd";
        // The link goes into the spec before the image is written from it; level 2, for example,
        // names level1.vhd.
        if (i > 0) qltest::LinkToParent(spec, chain.paths.back(), "level" + std::to_string(i - 1) + ".vhd");
        chain.paths.push_back(dir.file(name));
        (void)qltest::WriteImage(chain.paths.back(), spec, model->own_data(), model->own_sectors());
        chain.models.push_back(std::move(model));
    }
    // The top level is left out, as the sequence writes to it. A chain of one level therefore has
    // no parent bytes to compare.
    for (size_t i = 0; i + 1 < chain.paths.size(); ++i) chain.parent_bytes.push_back(qltest::ReadFile(chain.paths[i]));
    return chain;
}

// Runs one seeded sequence against one image chain.
class Sequence {
  public:
    // host_io: the chain is held in memory and served through QlVhdIo.
    Sequence(const ModelCase &c, uint64_t seed, const qltest::Emulate4096Volume *volume, bool host_io = false)
        : case_(c), rng_(seed), volume_(volume), host_io_(host_io) {}

    void Run() {
        chain_ = BuildChain(case_, dir_, rng_);
        if (host_io_) memory_.Load(chain_.paths);
        model_ = chain_.models.back().get();
        refused_base_ = Refused();
        ASSERT_NO_FATAL_FAILURE(Open(false));
        for (int i = 0; i < case_.operations && !::testing::Test::HasFatalFailure(); ++i) {
            SCOPED_TRACE("operation " + std::to_string(i));
            Step();
            ASSERT_EQ(Refused() - refused_base_, 0u) << "a transfer was not aligned to 4096";
        }
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        QlVhdClose(image_);
        image_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(Open(true));
        EXPECT_EQ(qltest::ReadWholeDisk(image_), model_->Contents()) << "after the last close";
        QlVhdClose(image_);
        image_ = nullptr;
        EXPECT_EQ(Refused() - refused_base_, 0u) << "a transfer was not aligned to 4096";
        if (host_io_) {
            EXPECT_GT(memory_.calls(), 0u) << "the chain was not read through the host's tables";
            EXPECT_EQ(memory_.OpenTables(), 0u) << "a table the library was handed was not closed";
            memory_.Store();
        }
        for (size_t i = 0; i < chain_.parent_bytes.size(); ++i) {
            EXPECT_EQ(qltest::ReadFile(chain_.paths[i]), chain_.parent_bytes[i]) << "parent " << i << " was written";
        }
    }

    // Closes the image when an assertion ended Run early. The body runs before the members are
    // destroyed, so the image is closed while dir_ still exists.
    ~Sequence() { QlVhdClose(image_); }

  private:
    [[nodiscard]] uint64_t Refused() const { return volume_ == nullptr ? 0 : volume_->refused(); }

    void Open(bool read_only) {
        const QlVhdOpenOptions options = qltest::Options(case_.cache_units, read_only, case_.sector4096);
        const QlStatus st = host_io_ ? memory_.Open(chain_.paths.back(), options, &image_)
                                     : QlVhdOpen(chain_.paths.back().c_str(), &options, &image_);
        ASSERT_EQ(st.code, 0) << "open failed at line " << st.line << " of " << st.file;
        if (case_.sector4096 && !QlVhdIsFixed(image_)) {
            ASSERT_EQ(image_->sector_align, 4096u);
        }
    }

    [[nodiscard]] uint64_t Sectors() const { return model_->size() / kSector; }
    // The table gives 0 for a fixed image; 128 gives RandomRun boundaries to aim at and keeps it
    // from dividing by zero.
    [[nodiscard]] uint32_t BlockSectors() const {
        return case_.chain.back().disk_type == 2 ? 128 : case_.chain.back().block_sectors;
    }

    // A run of whole sectors, often crossing block boundaries.
    std::pair<uint64_t, uint64_t> RandomRun() {
        const uint64_t block = BlockSectors();
        // Seven runs in ten have at most two blocks and two sectors. With blocks of 8 that is 18
        // sectors, which can touch four blocks: the last sector of one, two whole ones and the
        // first of the next. The cap of 512 keeps runs on 2 MiB blocks to 256 KiB.
        const uint64_t longest = rng_() % 10 < 7 ? std::min<uint64_t>(2 * block + 2, 512) : 512;
        const uint64_t count = std::min<uint64_t>(1 + rng_() % longest, Sectors());
        // The + 1 makes the last possible start reachable; a run as long as the disk gives modulus
        // 1 and so starts at 0.
        uint64_t first = rng_() % (Sectors() - count + 1);
        if (rng_() % 2 == 0) {  // start just before a block boundary
            // The boundary may lie past the disk end: 2048 sectors in blocks of 3 give multiples
            // up to 2049. The outer min then pulls the run back inside the disk, and the inner one
            // keeps the subtraction from going below zero. With blocks of 8, boundary 16 and a
            // step back of 2, the run starts at sector 14.
            const uint64_t boundary = (1 + rng_() % (Sectors() / block + 1)) * block;
            first = std::min(boundary - std::min<uint64_t>(boundary, rng_() % 4), Sectors() - count);
        }
        return {first * kSector, count * kSector};
    }

    // Of 100 picks, 45 write, 35 read, 5 flush, 3 reopen, 4 send empty requests and 8 go past the
    // end; a pick of 87, for example, reopens.
    void Step() {
        const uint64_t pick = rng_() % 100;
        if (pick < 45) return Write();
        if (pick < 80) return Read();
        if (pick < 85) return Flush();
        if (pick < 88) return Reopen();
        if (pick < 92) return ZeroLength();
        return OutOfRange();
    }

    void Write() {
        const auto [offset, length] = RandomRun();
        // One write in eight sends the bytes the model already has there, which may come from a
        // level below; the contents must then stay as they are.
        const std::vector<uint8_t> data = rng_() % 8 == 0 ? model_->Read(offset, length) :  // rewrite what is there
                                              qltest::RandomBytes(rng_, length);
        const QlStatus st = QlVhdWrite(image_, data.data(), offset, static_cast<uint32_t>(length));
        ASSERT_EQ(st.code, 0) << "write at " << offset << " of " << length << " failed, line " << st.line << " of "
                              << st.file;
        // Reached only after a successful write, so the model never runs ahead of the image.
        model_->Write(offset, data);
    }

    void Read() {
        const auto [offset, length] = RandomRun();
        std::vector<uint8_t> buffer(length + 1, 0xA5);  // one byte off alignment, on purpose
        const QlStatus st = QlVhdRead(image_, buffer.data() + 1, offset, static_cast<uint32_t>(length));
        ASSERT_EQ(st.code, 0) << "read at " << offset << " of " << length << " failed, line " << st.line << " of "
                              << st.file;
        ASSERT_TRUE(std::equal(buffer.begin() + 1, buffer.end(), model_->Read(offset, length).begin()))
            << "read at " << offset << " of " << length << " differs from the model";
    }

    void Flush() {
        const QlStatus st = QlVhdFlush(image_);
        ASSERT_EQ(st.code, 0) << "flush failed, line " << st.line << " of " << st.file;
    }

    // Drops whatever the image held in memory, then compares the whole disk, so a block that never
    // reached its file shows here and not in some later read.
    void Reopen() {
        QlVhdClose(image_);
        image_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(Open(false));
        ASSERT_EQ(qltest::ReadWholeDisk(image_), model_->Contents()) << "after reopen";
    }

    // Zero-length requests succeed and allocate nothing, wherever they point.
    void ZeroLength() {
        // The range includes the disk end itself: a disk of 2048 sectors gives starts 0 to 2048.
        const uint64_t offset = (rng_() % (Sectors() + 1)) * kSector;
        // Unchanged after both calls if no block was appended to the file.
        const uint64_t append_before = image_->cache.append_offset;
        uint8_t byte = 0x5A;
        EXPECT_EQ(QlVhdWrite(image_, &byte, offset, 0).code, 0) << "zero-length write at " << offset;
        EXPECT_EQ(QlVhdRead(image_, &byte, offset, 0).code, 0) << "zero-length read at " << offset;
        EXPECT_EQ(byte, 0x5A) << "a zero-length read stored into the buffer";
        EXPECT_EQ(image_->cache.append_offset, append_before) << "a zero-length write allocated a block";
    }

    // Requests ending exactly at the disk end succeed; past it they are refused whole.
    void OutOfRange() {
        // The buffer is one sector longer than the tail: with a tail of 3, four sectors start
        // three before the end, so only the last one lies outside. The disk must have at least 8
        // sectors.
        const uint64_t tail = 1 + rng_() % 8;
        const uint64_t size = model_->size();
        std::vector<uint8_t> buffer((tail + 1) * kSector, 0x3C);
        const auto over = static_cast<uint32_t>(buffer.size());
        // The model is not told of this write. The read of the same tail further down would show
        // any sector that was stored in spite of the refusal.
        EXPECT_EQ(QlVhdWrite(image_, buffer.data(), size - tail * kSector, over).code, -87);
        EXPECT_EQ(QlVhdRead(image_, buffer.data(), size - tail * kSector, over).code, -87);
        // Starts at the disk end or one or two sectors past it, so no part of the request lies on
        // the disk.
        EXPECT_EQ(QlVhdRead(image_, buffer.data(), size + kSector * (rng_() % 3), kSector).code, -87);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x3C; }))
            << "a refused read stored into the buffer";
        const auto exact = static_cast<uint32_t>(tail * kSector);
        ASSERT_EQ(QlVhdRead(image_, buffer.data(), size - exact, exact).code, 0) << "read ending at the disk end";
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + exact, model_->Read(size - exact, exact).begin()));
    }

    const ModelCase &case_;
    std::mt19937_64 rng_;
    const qltest::Emulate4096Volume *volume_;
    bool host_io_;
    qltest::MemIoSet memory_;
    uint64_t refused_base_ = 0;  // the volume reports its alignment: open probes nothing
    qltest::TempDir dir_;
    Chain chain_;
    // Points at the top model inside chain_, which must not change once Run has built it.
    DiskModel *model_ = nullptr;
    QlVhdImage *image_ = nullptr;
};

class EngineModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(EngineModel, RandomSequencesMatchTheModel) {
    const ModelCase &c = GetParam();
    std::unique_ptr<qltest::Emulate4096Volume> volume;
    // Created only for the 4096 rows and kept for all seeds of the case; otherwise get() passes
    // null.
    if (c.sector4096) volume = std::make_unique<qltest::Emulate4096Volume>();
    for (const uint64_t seed : kSeeds) {
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
        // The temporary ends with this statement, so its image is closed before the next seed
        // starts.
        Sequence(c, seed, volume.get()).Run();
        if (HasFatalFailure()) return;
    }
}

// The same sequences with the chain in memory, served through a host's QlVhdIo
// tables and its parent resolver (the emulated 4096-byte volume is a file system's).
TEST_P(EngineModel, RandomSequencesMatchTheModelThroughHostIo) {
    const ModelCase &c = GetParam();
    if (c.sector4096) GTEST_SKIP() << "alignment is a property of local files";
    for (const uint64_t seed : kSeeds) {
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
        Sequence(c, seed, nullptr, true).Run();
        if (HasFatalFailure()) return;
    }
}

// Runs of sectors that a layer lacks for most of a 64-sector word of its
// bitmap, held again just behind it, while the layer above lacks a longer
// run: every start within a word and every length up to two words must take
// each sector from the topmost layer that holds it.
TEST(EngineChainRead, RunsEndingJustBehindAWordOfBits) {
    const qltest::TempDir dir;
    std::mt19937_64 rng(7);
    // Only the chain, disk size, cache units and sector flag are used, as no Sequence runs. The
    // disk is a single block of 256 sectors, whose bitmap fills four 64-bit words.
    const ModelCase c{"runs", {{3, 256}, {4, 256}, {4, 256}}, 256 * kSector, 4, false, 0};
    std::vector<std::unique_ptr<DiskModel>> models;
    std::vector<std::string> paths;
    // Base: every sector. Middle: sectors 64 to 66 and 130. Top: sector 67 and 140.
    const std::vector<std::vector<std::pair<uint64_t, uint64_t>>> held = {{{0, 256}}, {{64, 3}, {130, 1}}, {{67, 1}, {140, 1}}};
    for (size_t i = 0; i < c.chain.size(); ++i) {
        models.push_back(std::make_unique<DiskModel>(c.disk_size, i == 0 ? nullptr : models.back().get()));
        // Each layer gets its own random bytes, so a sector taken from the wrong layer does not
        // compare equal.
        for (const auto &[first, count] : held[i]) models.back()->Write(first * kSector, qltest::RandomBytes(rng, count * kSector));
        qltest::VhdSpec spec = SpecFor(c, c.chain[i], rng);
        if (i > 0) qltest::LinkToParent(spec, paths.back(), "level" + std::to_string(i - 1) + ".vhd");
        paths.push_back(dir.file("level" + std::to_string(i) + ".vhd"));
        (void)qltest::WriteImage(paths.back(), spec, models.back()->own_data(), models.back()->own_sectors());
    }
    const QlVhdOpenOptions options = qltest::Options(c.cache_units, true, false);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(QlVhdOpen(paths.back().c_str(), &options, &image).code, 0);
    // Starts 0 to 71 cover each bit of the first word and go past the held sectors 64 to 67. Start
    // 60 with count 10 takes 60 to 63 from the base, 64 to 66 from the middle, 67 from the top,
    // and 68 and 69 from the base again.
    for (uint64_t first = 0; first < 72; ++first) {
        for (uint64_t count = 1; count <= 128 && first + count <= 256; ++count) {
            std::vector<uint8_t> buffer(count * kSector);
            ASSERT_EQ(QlVhdRead(image, buffer.data(), first * kSector, static_cast<uint32_t>(buffer.size())).code, 0);
            ASSERT_EQ(buffer, models.back()->Read(first * kSector, count * kSector)) << "sectors " << first << " + " << count;
        }
    }
    QlVhdClose(image);
}

// GoogleTest takes only letters, digits and underscores in these names, so diff-over-fixed becomes
// diff_over_fixed. Two rows must still differ after that change.
std::string CaseName(const ::testing::TestParamInfo<ModelCase> &param) {
    std::string name = param.param.name;
    for (char &ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineModel, ::testing::ValuesIn(kCases), CaseName);

}  // namespace

// Power loss at every write, truncation and fsync of seeded write/flush
// sequences on dynamic and differencing images, with none, all or a random
// subset of the unflushed sectors surviving, or only the truncations.
// Afterwards the image opens as
// it lies, holds every byte written before the last successful flush, and
// every sector written after it holds its old or its new content; the
// structure check finds no corruption (blocks written back but not yet named
// by a BAT may remain as unused space).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_image.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/fake_syscalls.h"
#include "support/mem_io.h"
#include "support/powerloss.h"
#include "support/test_support.h"

namespace {

using qltest::PowerLoss;
using qltest::Survival;

constexpr uint32_t kSector = 512;
constexpr Survival kSurvivals[] = {Survival::kNone, Survival::kAll, Survival::kRandomSectors,
                                   Survival::kTruncationsOnly};

struct Config {
    const char *name;
    bool differencing;
    uint64_t disk_sectors;
    uint32_t block_sectors;
    uint32_t parent_block_sectors;  // differencing only
    uint32_t cache_units;
    unsigned operations;
    uint64_t seed;
    uint32_t write_sectors = 0;  // longest write; 0: two blocks and a sector
    unsigned flush_one_in = 5;   // a flush in place of about one operation in this many
    bool prefill_child = false;  // the child starts with the first sector of every block written
    bool pairs = false;          // every write is followed by one more into the same block
    uint32_t junk_tail = 0;      // bytes of data that no BAT names between the last block and the trailing footer
    bool revisit = false;        // the write after a flush goes into the block written last, which the window may hold
    bool sector4096 = false;     // opened unbuffered on an emulated volume of 4096-byte sectors
};

struct Operation {
    bool flush = false;
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

// A write of the host, kept from the last successful flush on.
struct Written {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

struct Tally {
    unsigned cuts = 0;
    unsigned opened = 0;
    unsigned leaked = 0;        // opened, with unused space that check reports
    unsigned stamps_apart = 0;  // opened, footer copies apart in their Time Stamp only
    unsigned torn = 0;  // sectors written after the flush that hold none of their versions
};

std::string Describe(const QlStatus &status) {
    return "code " + std::to_string(status.code) + " os_error " + std::to_string(status.os_error) + " at " +
           status.file + ":" + std::to_string(status.line);
}

void Create(const std::string &path, uint32_t type, uint64_t sectors, uint32_t block_sectors, const char *parent) {
    const QlVhdCreateParams params{0, 1, sectors, type, block_sectors, parent, 0};
    const QlStatus status = QlVhdCreate(path.c_str(), &params);
    ASSERT_EQ(status.code, 0) << "create " << path << ": " << Describe(status);
}

std::vector<Operation> MakeSequence(const Config &config) {
    std::mt19937_64 rng(config.seed);
    std::vector<Operation> sequence;
    uint64_t last_block = 0;
    for (unsigned i = 0; i < config.operations; ++i) {
        if (config.revisit && !sequence.empty() && sequence.back().flush) {
            // New bits in a block that the flush made the file's BAT name, set while the window holds it.
            const uint64_t sectors = std::min<uint64_t>(config.block_sectors, config.disk_sectors - last_block);
            Operation again;
            again.offset = (last_block + rng() % sectors) * kSector;
            again.bytes = qltest::RandomBytes(rng, kSector);
            sequence.push_back(std::move(again));
        }
        Operation op;
        op.flush = rng() % config.flush_one_in == 0;
        if (!op.flush) {
            const uint64_t longest = config.write_sectors != 0 ? config.write_sectors : 2 * config.block_sectors + 1;
            const uint64_t sectors = 1 + rng() % longest;
            const uint64_t count = std::min(sectors, config.disk_sectors);
            op.offset = rng() % (config.disk_sectors - count + 1) * kSector;
            op.bytes = qltest::RandomBytes(rng, count * kSector);
        }
        const bool pair = config.pairs && !op.flush;
        const uint64_t block_start = op.offset / kSector / config.block_sectors * config.block_sectors;
        if (!op.flush) last_block = block_start;
        sequence.push_back(std::move(op));
        if (!pair) continue;
        // The second write of a block takes the window, over bits that the first left waiting.
        Operation second;
        const uint64_t sectors = std::min<uint64_t>(config.block_sectors, config.disk_sectors - block_start);
        second.offset = (block_start + rng() % sectors) * kSector;
        second.bytes = qltest::RandomBytes(rng, kSector);
        sequence.push_back(std::move(second));
    }
    return sequence;
}

void Apply(std::vector<uint8_t> &disk, uint64_t offset, const std::vector<uint8_t> &bytes) {
    std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(offset));
}

class PowerLossTest : public ::testing::TestWithParam<Config> {
  protected:
    void SetUp() override {
        const Config &config = GetParam();
        image_ = dir_.file("image.vhd");
        if (config.differencing) {
            const std::string parent = dir_.file("parent.vhd");
            ASSERT_NO_FATAL_FAILURE(Create(parent, 3, config.disk_sectors, config.parent_block_sectors, nullptr));
            base_disk_.assign(config.disk_sectors * kSector, 0);
            ASSERT_NO_FATAL_FAILURE(FillStripes(parent, 16, 32));
            ASSERT_NO_FATAL_FAILURE(Create(image_, 4, 0, config.block_sectors, parent.c_str()));
            if (config.prefill_child) {
                ASSERT_NO_FATAL_FAILURE(FillStripes(image_, 1, config.block_sectors));
            }
        } else {
            ASSERT_NO_FATAL_FAILURE(Create(image_, 3, config.disk_sectors, config.block_sectors, nullptr));
            base_disk_.assign(config.disk_sectors * kSector, 0);
        }
        base_file_ = qltest::ReadFile(image_);
        if (config.junk_tail != 0) {
            // As a cut leaves it: blocks written back but never named; the next write-back of the metadata shortens the file.
            std::mt19937_64 rng(config.seed);
            const std::vector<uint8_t> junk = qltest::RandomBytes(rng, config.junk_tail);
            base_file_.insert(base_file_.end() - kSector, junk.begin(), junk.end());
        }
        sequence_ = MakeSequence(config);
        if (config.sector4096) volume_ = std::make_unique<qltest::Emulate4096Volume>();
    }

    // Writes `sectors` sectors of data every `stride` sectors: in the parent,
    // so that a child's unwritten sectors are not all zero; in the child, so
    // that the sequence writes into blocks that its BAT already names.
    void FillStripes(const std::string &path, uint32_t sectors, uint32_t stride) {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(4);
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        std::mt19937_64 rng(GetParam().seed ^ 0x5EED ^ stride);
        for (uint64_t at = 0; at < base_disk_.size(); at += uint64_t{stride} * kSector) {
            const auto length = static_cast<uint32_t>(std::min<uint64_t>(sectors * kSector, base_disk_.size() - at));
            const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, length);
            ASSERT_EQ(QlVhdWrite(image, bytes.data(), at, length).code, 0);
            std::copy(bytes.begin(), bytes.end(), base_disk_.begin() + static_cast<std::ptrdiff_t>(at));
        }
        QlVhdClose(image);
    }

    // Runs the sequence and the close under a power loss at cut_point.
    // Returns the number of points passed.
    uint64_t RunCut(uint64_t cut_point, Survival survival) {
        qltest::WriteFile(image_, base_file_);
        flushed_ = base_disk_;
        std::vector<uint8_t> model = base_disk_;
        since_flush_.clear();
        PowerLoss power(cut_point, survival, GetParam().seed * 1000003 + cut_point);
        qltest::MemIoSet memory;  // host_io_: the image and its parent in memory, served through QlVhdIo
        if (host_io_) {
            memory.Load({image_});
            if (GetParam().differencing) memory.Load({dir_.file("parent.vhd")});
            memory.Power(image_, &power);
        }
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(GetParam().cache_units, false, GetParam().sector4096);
        const QlStatus opened = host_io_ ? memory.Open(image_, options, &image)
                                         : QlVhdOpen(image_.c_str(), &options, &image);
        EXPECT_EQ(opened.code, 0) << Describe(opened);
        if (opened.code == 0 && GetParam().sector4096) {
            EXPECT_EQ(image->sector_align, 4096u);
        }
        bool alive = opened.code == 0;
        for (const Operation &op : sequence_) {
            if (!alive) break;
            if (op.flush) {
                alive = QlVhdFlush(image).code == 0;
                if (alive) {
                    flushed_ = model;
                    since_flush_.clear();
                }
                continue;
            }
            since_flush_.push_back({op.offset, op.bytes});
            alive = QlVhdWrite(image, op.bytes.data(), op.offset, static_cast<uint32_t>(op.bytes.size())).code == 0;
            if (alive) Apply(model, op.offset, op.bytes);
        }
        EXPECT_EQ(alive, !power.power_failed()) << "a call failed while the power was on, or succeeded without it";
        QlVhdClose(image);
        EXPECT_EQ(memory.OpenTables(), 0u) << "a table the library was handed was not closed";
        if (!power.power_failed()) {
            flushed_ = model;
            since_flush_.clear();
        }
        const uint64_t points = power.points();
        power.Settle();
        return points;
    }

    // Opens the settled image as it lies and checks every sector against the flushed model.
    void Verify(Tally &tally) {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2, true);
        // A failed check reports the error pending on the thread: the EIO of the power loss is not the point here.
        QlOsSetLastError(0);
        QlStatus status = QlVhdOpen(image_.c_str(), &options, &image);
        if (status.code != 0) QlVhdClose(image);
        ASSERT_EQ(status.code, 0) << "the image does not open after the cut: " << Describe(status);
        ++tally.opened;
        std::vector<uint8_t> disk(flushed_.size());
        status = QlVhdRead(image, disk.data(), 0, static_cast<uint32_t>(disk.size()));
        QlVhdClose(image);
        ASSERT_EQ(status.code, 0) << Describe(status);
        CompareSectors(disk, tally);
        ASSERT_NO_FATAL_FAILURE(CheckStructure(tally));
    }

    // The structure check finds no corruption. A cut between the metadata and
    // the trailing footer leaves the two footer copies apart in their Time
    // Stamp (open serves the copy at offset 0; the next write-back rewrites
    // both); blocks written back but named by no BAT yet are unused space.
    void CheckStructure(Tally &tally) {
        struct Seen {
            std::vector<std::string> corruptions;
            bool stamps_apart = false;
        } seen;
        QlVhdCheckSummary check{};
        const auto collect = [](void *context, const QlVhdFinding *finding) {
            auto &s = *static_cast<Seen *>(context);
            if (finding->kind != QLVHD_FINDING_CORRUPTION) return;
            const bool stamp = finding->code == QLVHD_FOUND_FOOTERS_DIFFER &&
                               std::string(finding->text).find("Time Stamp") != std::string::npos;
            if (stamp) {
                s.stamps_apart = true;
            } else {
                s.corruptions.push_back(finding->text);
            }
        };
        ASSERT_EQ(QlVhdCheck(image_.c_str(), collect, &seen, &check).code, 0);
        EXPECT_TRUE(seen.corruptions.empty()) << "corruption after the cut: " << seen.corruptions.front();
        if (seen.stamps_apart) ++tally.stamps_apart;
        if (check.leaks > 0) ++tally.leaked;
    }

    void CompareSectors(const std::vector<uint8_t> &disk, Tally &tally) {
        for (uint64_t at = 0; at < disk.size(); at += kSector) {
            const auto sector = [&](const std::vector<uint8_t> &bytes, uint64_t offset) {
                return std::memcmp(disk.data() + at, bytes.data() + offset, kSector) == 0;
            };
            if (sector(flushed_, at)) continue;
            bool rewritten = false;
            bool matches = false;
            for (const Written &w : since_flush_) {
                if (at < w.offset || at >= w.offset + w.bytes.size()) continue;
                rewritten = true;
                matches = matches || sector(w.bytes, at - w.offset);
            }
            ASSERT_TRUE(rewritten) << "flushed sector " << at / kSector << " lost";
            if (!matches) ++tally.torn;
        }
    }

    // Runs every cut point under every survival.
    void EveryCut() {
        const uint64_t points = RunCut(PowerLoss::kNever, Survival::kNone);
        Tally uncut;
        ASSERT_NO_FATAL_FAILURE(Verify(uncut));
        ASSERT_EQ(uncut.opened, 1u) << "without a power loss the closed image must open as it is";
        ASSERT_GT(points, 0u);
        for (const Survival survival : kSurvivals) {
            Tally tally;
            for (const uint64_t cut : qltest::SpreadEvenly(0, points - 1, qltest::EnvCap("QLVHD_TEST_CUTS", points))) {
                RunCut(cut, survival);
                ++tally.cuts;
                ASSERT_NO_FATAL_FAILURE(Verify(tally)) << "cut at point " << cut << " of " << points << ", survival "
                                                       << SurvivalName(survival) << ", seed " << GetParam().seed;
            }
            std::printf("[ powerloss ] %-22s%s survival %-14s cut points %4u: opened as they lie %4u (unused space "
                        "%u, stamps apart %u), torn sectors %u\n",
                        GetParam().name, host_io_ ? " (host I/O)" : "", SurvivalName(survival), tally.cuts,
                        tally.opened, tally.leaked, tally.stamps_apart, tally.torn);
            EXPECT_EQ(tally.opened, tally.cuts) << "every outcome opens";
            EXPECT_EQ(tally.torn, 0u) << "sectors written after the last flush read neither their old nor their new content";
        }
    }

    bool host_io_ = false;
    qltest::TempDir dir_;
    std::unique_ptr<qltest::Emulate4096Volume> volume_;  // under the power loss: it sees what reaches the file
    std::string image_;
    std::vector<uint8_t> base_file_;
    std::vector<uint8_t> base_disk_;
    std::vector<Operation> sequence_;
    std::vector<uint8_t> flushed_;
    std::vector<Written> since_flush_;
};

TEST_P(PowerLossTest, EveryCutKeepsFlushedData) { EveryCut(); }

// The same through a host's QlVhdIo table: its flush is the only barrier.
TEST_P(PowerLossTest, EveryCutKeepsFlushedDataThroughHostIo) {
    if (GetParam().sector4096) GTEST_SKIP() << "alignment is a property of local files";
    host_io_ = true;
    EveryCut();
}

// Small blocks and windows make write-backs frequent; odd block sizes leave
// units that do not line up with the alignment.
const Config kConfigs[] = {
    {"dynamic-8k-window2", false, 2048, 16, 0, 2, 40, 11},
    {"dynamic-odd3-window1", false, 1024, 3, 0, 1, 40, 12},
    {"dynamic-64k-lazy", false, 4096, 128, 0, 0, 30, 13},
    {"diff-8k-over-4k", true, 2048, 16, 8, 2, 40, 14},
    {"diff-32k-over-64k", true, 2048, 64, 128, 1, 30, 15},
    // Short writes on few blocks: blocks that the BAT on the file names get
    // new bits through the window, not only through writes that bypass it.
    {"diff-64k-short-writes", true, 512, 128, 16, 2, 60, 16, 6},
    // Single sectors into hundreds of blocks that exist, rarely flushed: the
    // bits of writes that bypass the window wait, more of them than fit.
    {"diff-4k-many-bits", true, 4096, 8, 8, 1, 120, 17, 1, 400, true},
    {"diff-8k-pairs", true, 2048, 16, 16, 1, 40, 18, 2, 6, true, true},
    // A file longer than its blocks: the trailing footer moves back, and the file is cut behind it
    // (short writes: blocks go through the window, no footer lies behind them yet).
    {"dynamic-8k-junk-tail", false, 2048, 16, 0, 2, 30, 19, 6, 5, false, false, 64 * 1024},
    // Flushes, then new bits into the block that the window holds, then a
    // new block: the window moves away with new bits of a block that the
    // file's BAT names, which wait in the store for the next barrier.
    {"diff-8k-window-moves", true, 1024, 16, 16, 1, 50, 20, 4, 3, false, false, 0, true},
    // The same with 4096-byte transfers: a bitmap goes out in an alignment
    // unit shared with block data, so window moves keep their own barrier.
    {"diff-8k-window-moves-4096", true, 1024, 16, 16, 2, 40, 21, 4, 3, false, false, 0, true, true},
    // Blocks smaller than an alignment unit: the bitmap of the last one shares
    // the unit that ends with the trailing footer, where new blocks go next.
    {"diff-odd3-window-moves-4096", true, 512, 3, 8, 1, 40, 22, 2, 3, false, false, 0, true, true},
};

INSTANTIATE_TEST_SUITE_P(Sequences, PowerLossTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config> &param) {
                             std::string name = param.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace

// Differencing images laid out as other tools write them: locator data right
// behind the BAT with a small Platform Data Space, between the header and
// the BAT, or behind the last block. Each opens, reads as its parent overlaid
// by its own sectors, takes writes that allocate blocks, flushes and reopens
// with every piece of locator data intact, and pyvhdi and vhdiinfo accept it
// afterwards; a power loss at any write keeps the locator data and every
// flushed byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/ql_status.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/vhd_format.h"
#include "support/fake_syscalls.h"
#include "support/image_builder.h"
#include "support/powerloss.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qltest::LocatorPlacement;

constexpr uint64_t kHeader = vhd_header::kFileOffset;

struct LayoutCase {
    const char *name;
    LocatorPlacement placement;
    uint32_t space;
    bool with_blocks;  // the child holds sectors of its own
};

const LayoutCase kCases[] = {
    {"after-bat-512", LocatorPlacement::kAfterBat, 512, true},
    {"after-bat-512-empty", LocatorPlacement::kAfterBat, 512, false},
    {"after-bat-4096", LocatorPlacement::kAfterBat, 4096, true},
    {"before-bat", LocatorPlacement::kBeforeBat, 4096, true},
    {"before-bat-empty", LocatorPlacement::kBeforeBat, 512, false},
    {"after-blocks", LocatorPlacement::kAfterBlocks, 512, true},
    {"after-blocks-65536", LocatorPlacement::kAfterBlocks, 65536, true},
    {"after-blocks-empty", LocatorPlacement::kAfterBlocks, 512, false},
};

// A chain of a dynamic parent and a differencing child in one folder.
struct Chain {
    qltest::TempDir dir;
    std::string parent;
    std::string child;
    qltest::VhdLayout layout;  // of the child
    Bytes model;               // the child's disk
    Bytes child_file;          // as built
};

void MakeChain(Chain &chain, const LayoutCase &c, uint64_t disk_size, uint32_t block_sectors, uint64_t seed) {
    std::mt19937_64 rng(seed);
    chain.parent = chain.dir.file("base.vhd");
    chain.child = chain.dir.file("child.vhd");
    qltest::VhdSpec parent;
    parent.disk_type = kVhdDiskDynamic;
    parent.disk_size = disk_size;
    parent.block_sectors = block_sectors;
    parent.unique_id = qltest::RandomId(rng);
    chain.model = qltest::RandomBytes(rng, disk_size);
    (void)qltest::WriteImage(chain.parent, parent, chain.model);

    qltest::VhdSpec child;
    child.disk_type = kVhdDiskDifferencing;
    child.disk_size = disk_size;
    child.block_sectors = block_sectors;
    child.unique_id = qltest::RandomId(rng);
    qltest::LinkToParent(child, chain.parent, "base.vhd");
    child.locator_placement = c.placement;
    child.locator_space = c.space;
    const Bytes own = qltest::RandomBytes(rng, disk_size);
    std::vector<bool> present(disk_size / 512, false);
    if (c.with_blocks) {
        // Whole groups of 8 sectors in blocks 0 and 2 (the ones of a pyvhdi-readable layout).
        for (const uint64_t block : {0u, 2u}) {
            if ((block + 1) * block_sectors > present.size()) continue;
            for (uint64_t group = 0; group < block_sectors / 8; group += 3) {
                for (uint64_t k = 0; k < 8; ++k) present[block * block_sectors + group * 8 + k] = true;
            }
        }
    }
    chain.child_file = qltest::BuildImage(child, own, present).bytes;
    chain.layout = qltest::BuildImage(child, own, present).layout;
    qltest::WriteFile(chain.child, chain.child_file);
    for (uint64_t s = 0; s < present.size(); ++s) {
        if (present[s]) std::copy_n(own.begin() + static_cast<ptrdiff_t>(s * 512), 512, chain.model.begin() + static_cast<ptrdiff_t>(s * 512));
    }
}

struct Piece {
    uint64_t offset;
    uint64_t size;
};

std::vector<Piece> Pieces(const qltest::VhdLayout &layout) {
    return {{layout.absolute_offset, layout.absolute_space}, {layout.relative_offset, layout.relative_space}};
}

// Header locator entries and every piece of locator data as they were built;
// no block lies over a piece.
void ExpectLocatorsIntact(const Chain &chain) {
    const Bytes now = qltest::ReadFile(chain.child);
    const size_t entries = kHeader + vhd_header::kParentLocators;
    ASSERT_GE(now.size(), entries + 8 * vhd_locator::kSize);
    EXPECT_TRUE(std::equal(now.begin() + entries, now.begin() + entries + 8 * vhd_locator::kSize,
                           chain.child_file.begin() + entries))
        << "locator entries";
    const uint64_t unit = chain.layout.unit_size;
    for (const Piece &piece : Pieces(chain.layout)) {
        ASSERT_LE(piece.offset + piece.size, now.size()) << "the file was cut into locator data";
        EXPECT_TRUE(std::equal(now.begin() + static_cast<ptrdiff_t>(piece.offset),
                               now.begin() + static_cast<ptrdiff_t>(piece.offset + piece.size),
                               chain.child_file.begin() + static_cast<ptrdiff_t>(piece.offset)))
            << "locator data at " << piece.offset;
        for (uint32_t i = 0; i < chain.layout.bat.size(); ++i) {
            const uint32_t entry = qltest::PeekBe32(now, chain.layout.table_offset + 4 * uint64_t{i});
            if (entry == kVhdBatUnused) continue;
            const uint64_t start = uint64_t{entry} * 512;
            EXPECT_TRUE(start + unit <= piece.offset || start >= piece.offset + piece.size)
                << "block " << i << " at " << start << " over the locator data at " << piece.offset;
        }
    }
}

Bytes DiskOf(const std::string &path) {
    const QlVhdOpenOptions options = qltest::Options(2, true);
    QlVhdImage *image = nullptr;
    QlOsSetLastError(0);
    const QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    EXPECT_EQ(status.code, 0) << "line " << status.line;
    Bytes disk = status.code == 0 ? qltest::ReadWholeDisk(image) : Bytes{};
    QlVhdClose(image);
    return disk;
}

TEST(OtherLayouts, TheIssuesSmallestLayoutsOpen) {
    // Locator data right behind a one-sector BAT: the first block at byte
    // 3072, and without blocks a file of 3,584 bytes.
    for (const bool with_blocks : {true, false}) {
        SCOPED_TRACE(with_blocks ? "first block at 3072" : "no block, 3584 bytes");
        Chain chain;
        MakeChain(chain, {"small", LocatorPlacement::kAfterBat, 512, with_blocks}, 4 << 20, 4096, 3);
        if (with_blocks) {
            EXPECT_EQ(chain.layout.bat[0], 3072u / 512);
        } else {
            EXPECT_EQ(chain.child_file.size(), 3584u);
        }
        EXPECT_TRUE(DiskOf(chain.child) == chain.model);
    }
}

TEST(OtherLayouts, OpenReadWriteReopenWithLocatorDataIntact) {
    constexpr uint64_t kDiskSize = 8 << 20;
    constexpr uint32_t kBlockSectors = 4096;  // 2 MiB: what this pyvhdi reads right
    ASSERT_TRUE(qltest::HaveProgram("vhdiinfo"));
    for (const LayoutCase &c : kCases) {
        SCOPED_TRACE(c.name);
        Chain chain;
        MakeChain(chain, c, kDiskSize, kBlockSectors, 7);
        EXPECT_TRUE(DiskOf(chain.child) == chain.model) << "as built";

        // Opened for writing and closed without a write: only the footers' stamp changes.
        {
            const QlVhdOpenOptions options = qltest::Options(2);
            QlVhdImage *image = nullptr;
            ASSERT_EQ(QlVhdOpen(chain.child.c_str(), &options, &image).code, 0);
            QlVhdClose(image);
            EXPECT_EQ(qltest::ReadFile(chain.child).size(), chain.child_file.size());
            ASSERT_NO_FATAL_FAILURE(ExpectLocatorsIntact(chain));
        }

        const QlVhdOpenOptions options = qltest::Options(2);
        QlVhdImage *image = nullptr;
        ASSERT_EQ(QlVhdOpen(chain.child.c_str(), &options, &image).code, 0);
        std::mt19937_64 rng(11);
        // New blocks 1 and 3, and more sectors in block 0.
        for (const uint64_t at : {uint64_t{1} << 21, (uint64_t{3} << 21) + 8192, uint64_t{4096}, (uint64_t{1} << 21) + 65536}) {
            const Bytes data = qltest::RandomBytes(rng, 8192);
            ASSERT_EQ(QlVhdWrite(image, data.data(), at, static_cast<uint32_t>(data.size())).code, 0);
            std::copy(data.begin(), data.end(), chain.model.begin() + static_cast<ptrdiff_t>(at));
            if (at == 4096) {
                ASSERT_EQ(QlVhdFlush(image).code, 0);
            }
        }
        ASSERT_EQ(QlVhdFlush(image).code, 0);
        ASSERT_NO_FATAL_FAILURE(ExpectLocatorsIntact(chain)) << "after the flush";
        QlVhdClose(image);

        ASSERT_NO_FATAL_FAILURE(ExpectLocatorsIntact(chain)) << "after the close";
        const Bytes file = qltest::ReadFile(chain.child);
        EXPECT_EQ(std::memcmp(file.data(), file.data() + file.size() - 512, 512), 0) << "footer copies";
        EXPECT_TRUE(DiskOf(chain.child) == chain.model) << "after reopening";
        EXPECT_TRUE(qltest::PyvhdiDisk(chain.dir, {chain.parent, chain.child}) == chain.model) << "pyvhdi";
        const qltest::CommandResult r = qltest::RunCommand("vhdiinfo " + qltest::Quote(chain.child));
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
}

// What a repair does: the footer copy at offset 0 goes behind the last block
// and the last piece of locator data, and the file ends there.
void PutBackTrailingFooter(const Chain &chain, const std::string &path) {
    Bytes file = qltest::ReadFile(path);
    const uint64_t table = chain.layout.table_offset;
    uint64_t end = std::max({table + chain.layout.bat_size, chain.layout.absolute_offset + chain.layout.absolute_space,
                             chain.layout.relative_offset + chain.layout.relative_space});
    for (uint32_t i = 0; i < chain.layout.bat.size(); ++i) {
        const uint32_t entry = qltest::PeekBe32(file, table + 4 * uint64_t{i});
        if (entry != kVhdBatUnused) end = std::max(end, uint64_t{entry} * 512 + chain.layout.unit_size);
    }
    const Bytes footer(file.begin(), file.begin() + 512);
    file.resize(end);
    file.insert(file.end(), footer.begin(), footer.end());
    qltest::WriteFile(path, file);
}

// Power loss at every write, truncation and fsync of a session that
// allocates blocks behind locator data, flushes, writes more and closes.
TEST(OtherLayouts, PowerLossKeepsLocatorDataAndFlushedBytes) {
    constexpr uint64_t kDiskSize = 256 << 10;
    constexpr uint32_t kBlockSectors = 16;
    for (const LayoutCase &c : kCases) {
        if (!c.with_blocks) continue;
        SCOPED_TRACE(c.name);
        Chain chain;
        MakeChain(chain, c, kDiskSize, kBlockSectors, 9);
        std::mt19937_64 rng(13);
        struct Step {
            uint64_t offset;
            Bytes data;  // empty: a flush
        };
        std::vector<Step> steps;
        for (int i = 0; i < 12; ++i) {
            if (i == 5 || i == 9) steps.push_back({0, {}});
            const uint64_t sectors = 1 + rng() % 24;
            steps.push_back({rng() % (kDiskSize / 512 - sectors) * 512, qltest::RandomBytes(rng, sectors * 512)});
        }
        unsigned opened = 0;
        for (uint64_t cut = 0;; ++cut) {
            qltest::WriteFile(chain.child, chain.child_file);
            Bytes model = chain.model;
            Bytes flushed = chain.model;
            bool power_failed = false;
            {
                qltest::PowerLoss power(cut, qltest::Survival::kRandomSectors, cut + 1);
                const QlVhdOpenOptions options = qltest::Options(1);
                QlVhdImage *image = nullptr;
                bool alive = QlVhdOpen(chain.child.c_str(), &options, &image).code == 0;
                for (const Step &step : steps) {
                    if (!alive) break;
                    if (step.data.empty()) {
                        alive = QlVhdFlush(image).code == 0;
                        if (alive) flushed = model;
                        continue;
                    }
                    alive = QlVhdWrite(image, step.data.data(), step.offset, static_cast<uint32_t>(step.data.size())).code == 0;
                    if (alive) std::copy(step.data.begin(), step.data.end(), model.begin() + static_cast<ptrdiff_t>(step.offset));
                }
                QlVhdClose(image);
                power_failed = power.power_failed();
                if (!power_failed) flushed = model;
                power.Settle();
            }
            SCOPED_TRACE("cut " + std::to_string(cut));
            ASSERT_NO_FATAL_FAILURE(ExpectLocatorsIntact(chain));
            const QlVhdOpenOptions options = qltest::Options(1, true);
            QlVhdImage *image = nullptr;
            QlOsSetLastError(0);
            // Every cut leaves a file that ends in a valid footer: it opens as it lies.
            const QlStatus status = QlVhdOpen(chain.child.c_str(), &options, &image);
            if (status.code != 0) QlVhdClose(image);
            ASSERT_EQ(status.code, 0) << "the image does not open after the cut";
            ++opened;
            const Bytes disk = qltest::ReadWholeDisk(image);
            QlVhdClose(image);
            // Every flushed sector reads as flushed, or as a write made after that flush.
            for (uint64_t at = 0; at < disk.size(); at += 512) {
                if (std::memcmp(disk.data() + at, flushed.data() + at, 512) == 0) continue;
                const bool rewritten = std::any_of(steps.begin(), steps.end(), [&](const Step &step) {
                    return !step.data.empty() && at >= step.offset && at < step.offset + step.data.size();
                });
                ASSERT_TRUE(rewritten) << "flushed sector " << at / 512 << " lost";
            }
            if (!power_failed) break;
        }
        std::printf("[ powerloss ] %-20s opened as they lie %u\n", c.name, opened);
        EXPECT_GT(opened, 0u);
    }
}

// Locator entries that name places a sound image cannot have: data outside
// the file (where later blocks would come to lie) or over a block is refused;
// a reservation past the end is kept up to the trailing footer. Never a
// crash, a write outside the file's own structures or unbounded growth.
TEST(OtherLayouts, HostileLocatorEntries) {
    constexpr uint64_t kDiskSize = 256 << 10;
    constexpr uint32_t kBlockSectors = 16;
    struct HostileCase {
        const char *name;
        size_t entry;  // 0: W2ku, 1: W2ru
        size_t field;
        uint64_t value;  // 64-bit for the offset, else 32-bit
        int32_t code;
    };
    const HostileCase cases[] = {
        {"offset far past the end", 1, vhd_locator::kDataOffset, uint64_t{1} << 62, -87},
        {"offset just past the end", 1, vhd_locator::kDataOffset, 0, -87},  // value set below
        {"length past the end", 1, vhd_locator::kDataLength, 0xFFFFFFFF, -87},
        {"offset 0", 0, vhd_locator::kDataOffset, 0, -87},
        {"space past the end", 1, vhd_locator::kDataSpace, 0xFFFFFFFF, 0},
        {"data inside a block", 1, vhd_locator::kDataOffset, 1, -87},  // value set below
    };
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain;
        MakeChain(chain, {"hostile", LocatorPlacement::kAfterBlocks, 512, true}, kDiskSize, kBlockSectors, 21);
        Bytes &bytes = chain.child_file;
        const uint64_t entry = kHeader + vhd_header::kParentLocators + c.entry * vhd_locator::kSize;
        uint64_t value = c.value;
        if (std::string(c.name) == "offset just past the end") value = bytes.size();
        if (std::string(c.name) == "data inside a block") {
            value = uint64_t{chain.layout.bat[0]} * 512 + 512 + 1024;
        }
        if (c.field == vhd_locator::kDataOffset) {
            qltest::PatchBe64(bytes, entry + c.field, value);
        } else {
            qltest::PatchBe32(bytes, entry + c.field, static_cast<uint32_t>(value));
        }
        qltest::ResealHeader(bytes);
        qltest::WriteFile(chain.child, bytes);
        const QlVhdOpenOptions options = qltest::Options(1);
        QlVhdImage *image = nullptr;
        QlOsSetLastError(0);
        const QlStatus status = QlVhdOpen(chain.child.c_str(), &options, &image);
        EXPECT_EQ(status.code, c.code) << "line " << status.line;
        if (status.code != 0) {
            QlVhdClose(image);
            EXPECT_EQ(qltest::ReadFile(chain.child), bytes) << "a refused image is left as it was";
            continue;
        }
        EXPECT_TRUE(qltest::ReadWholeDisk(image) == chain.model);
        const Bytes data(4096, 0x5A);
        ASSERT_EQ(QlVhdWrite(image, data.data(), kDiskSize - 8192, 4096).code, 0);  // a new block
        QlVhdClose(image);
        EXPECT_LE(qltest::ReadFile(chain.child).size(), bytes.size() + chain.layout.unit_size + 512)
            << "the file grew by more than the new block";
        std::copy(data.begin(), data.end(), chain.model.begin() + static_cast<ptrdiff_t>(kDiskSize - 8192));
        EXPECT_TRUE(DiskOf(chain.child) == chain.model);
    }
}

// Every write, truncation, flush and read of a session that allocates blocks
// behind locator data fails once in turn: the locator data stays intact, and
// the image opens (after putting its trailing footer back where a write-back
// had covered it) with every byte flushed before the failure.
TEST(OtherLayouts, EveryFailedCallKeepsLocatorDataAndFlushedBytes) {
    constexpr uint64_t kDiskSize = 128 << 10;
    constexpr uint32_t kBlockSectors = 16;
    const qltest::Call calls[] = {qltest::Call::kPwrite, qltest::Call::kFtruncate, qltest::Call::kFsync,
                                  qltest::Call::kPread};
    for (const LayoutCase &c : kCases) {
        if (c.placement != LocatorPlacement::kAfterBlocks && c.placement != LocatorPlacement::kAfterBat) continue;
        SCOPED_TRACE(c.name);
        Chain chain;
        MakeChain(chain, c, kDiskSize, kBlockSectors, 31);
        std::mt19937_64 rng(37);
        std::vector<std::pair<uint64_t, Bytes>> writes;
        for (int i = 0; i < 6; ++i) {
            const uint64_t sectors = 1 + rng() % 20;
            writes.emplace_back(rng() % (kDiskSize / 512 - sectors) * 512, qltest::RandomBytes(rng, sectors * 512));
        }
        for (const qltest::Call call : calls) {
            uint64_t n = 1;
            for (;; ++n) {
                SCOPED_TRACE(std::string(qltest::CallName(call)) + " " + std::to_string(n));
                qltest::WriteFile(chain.child, chain.child_file);
                Bytes model = chain.model;
                Bytes flushed = chain.model;
                bool injected = false;
                {
                    qltest::FaultInjector faults;
                    faults.FailCall(call, n, EIO);
                    const QlVhdOpenOptions options = qltest::Options(1);
                    QlVhdImage *image = nullptr;
                    bool alive = QlVhdOpen(chain.child.c_str(), &options, &image).code == 0;
                    for (size_t i = 0; alive && i < writes.size(); ++i) {
                        const auto &[offset, data] = writes[i];
                        alive = QlVhdWrite(image, data.data(), offset, static_cast<uint32_t>(data.size())).code == 0;
                        if (alive) std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(offset));
                        if (alive && i == 2) {
                            alive = QlVhdFlush(image).code == 0;
                            if (alive) flushed = model;
                        }
                    }
                    if (alive && QlVhdFlush(image).code == 0) flushed = model;
                    QlVhdClose(image);
                    injected = faults.calls(call) >= n;
                }
                if (!injected) break;
                ASSERT_NO_FATAL_FAILURE(ExpectLocatorsIntact(chain));
                const QlVhdOpenOptions options = qltest::Options(1, true);
                QlVhdImage *image = nullptr;
                QlOsSetLastError(0);
                if (QlVhdOpen(chain.child.c_str(), &options, &image).code != 0) {
                    QlVhdClose(image);
                    image = nullptr;
                    PutBackTrailingFooter(chain, chain.child);
                    ASSERT_EQ(QlVhdOpen(chain.child.c_str(), &options, &image).code, 0) << "after the repair";
                }
                const Bytes disk = qltest::ReadWholeDisk(image);
                QlVhdClose(image);
                for (uint64_t at = 0; at < disk.size(); at += 512) {
                    if (std::memcmp(disk.data() + at, flushed.data() + at, 512) == 0) continue;
                    const bool rewritten = std::any_of(writes.begin(), writes.end(), [&](const auto &w) {
                        return at >= w.first && at < w.first + w.second.size();
                    });
                    ASSERT_TRUE(rewritten) << "flushed sector " << at / 512 << " lost";
                }
            }
            EXPECT_GT(n, 1u) << qltest::CallName(call) << " was never made";
        }
    }
}

}  // namespace

// Images on files that the host provides (QlVhdIo): creation of every kind,
// parents found by the host's resolver or handed over, a file whose size is
// fixed, tables the library must refuse, and a host call that fails at
// every call in turn, which must end in a clean error and give every table
// back. What the library writes through a table is checked by opening it
// again as a local file, and with the structure check.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "support/mem_io.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qltest::MemIoSet;

constexpr uint32_t kSector = 512;
constexpr uint64_t kDiskSectors = 2048;  // 1 MiB
constexpr uint32_t kBlockSectors = 64;

std::string Describe(const QlStatus &status) {
    return "code " + std::to_string(status.code) + " at " + status.file + ":" + std::to_string(status.line);
}

// Creates `name` in the set (parent: an open image or null).
QlStatus CreateIn(MemIoSet &set, const std::string &name, uint32_t disk_type, QlVhdImage *parent) {
    if (set.Find(name) == nullptr) set.Add(name, {});
    const QlVhdCreateParams params = qltest::CreateParams(disk_type, kDiskSectors, kBlockSectors);
    QlVhdIo io = set.Table(name);
    const QlStatus status = QlVhdCreateIo(&io, name.c_str(), &params, parent);
    io.close(io.context);  // borrowed only: the test gives its own table back
    return status;
}

// A dynamic base.vhd and a differencing child.vhd over it, in the set.
void MakeChain(MemIoSet &set) {
    ASSERT_EQ(CreateIn(set, "base.vhd", 3, nullptr).code, 0);
    QlVhdImage *parent = nullptr;
    ASSERT_EQ(set.Open("base.vhd", qltest::Options(2, true), &parent).code, 0);
    const QlStatus created = CreateIn(set, "child.vhd", 4, parent);
    QlVhdClose(parent);
    ASSERT_EQ(created.code, 0) << Describe(created);
}

// Writes a few runs of random data into the image and returns what the disk then reads.
Bytes WriteSome(QlVhdImage *image, Bytes disk, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 12; ++i) {
        const uint64_t sectors = 1 + rng() % (2 * kBlockSectors);
        const uint64_t first = rng() % (kDiskSectors - sectors);
        const Bytes data = qltest::RandomBytes(rng, sectors * kSector);
        EXPECT_EQ(QlVhdWrite(image, data.data(), first * kSector, static_cast<uint32_t>(data.size())).code, 0);
        std::copy(data.begin(), data.end(), disk.begin() + static_cast<std::ptrdiff_t>(first * kSector));
    }
    return disk;
}

void ExpectClean(const std::string &path) {
    QlVhdCheckSummary summary{};
    ASSERT_EQ(QlVhdCheck(path.c_str(), nullptr, nullptr, &summary).code, 0);
    EXPECT_EQ(summary.corruptions, 0u) << path;
}

// Every kind created through a table, written through one, then read as local
// files: a differencing child finds its parent on disk by the names recorded.
TEST(HostIo, CreatedChainsReadAsLocalFiles) {
    for (const uint32_t base_type : {2u, 3u}) {
        SCOPED_TRACE("base type " + std::to_string(base_type));
        const qltest::TempDir dir;
        const std::string base = dir.file("base.vhd");
        const std::string child = dir.file("child.vhd");
        MemIoSet set;
        ASSERT_EQ(CreateIn(set, base, base_type, nullptr).code, 0);
        const QlVhdOpenOptions writable = qltest::Options(2);
        QlVhdImage *image = nullptr;
        ASSERT_EQ(set.Open(base, writable, &image).code, 0);
        const Bytes base_disk = WriteSome(image, Bytes(kDiskSectors * kSector), 1);
        QlVhdClose(image);

        const QlVhdOpenOptions read_only = qltest::Options(2, true);
        QlVhdImage *parent = nullptr;
        ASSERT_EQ(set.Open(base, read_only, &parent).code, 0);
        const QlStatus created = CreateIn(set, child, 4, parent);
        QlVhdClose(parent);
        ASSERT_EQ(created.code, 0) << Describe(created);
        ASSERT_EQ(set.Open(child, writable, &image).code, 0);
        EXPECT_EQ(qltest::ReadWholeDisk(image), base_disk) << "a new child reads as its parent";
        const Bytes chain_disk = WriteSome(image, base_disk, 2);
        QlVhdClose(image);
        EXPECT_EQ(set.OpenTables(), 0u);

        set.Store();
        ASSERT_NO_FATAL_FAILURE(ExpectClean(base));
        ASSERT_NO_FATAL_FAILURE(ExpectClean(child));
        const QlStatus opened = QlVhdOpen(child.c_str(), &read_only, &image);
        ASSERT_EQ(opened.code, 0) << Describe(opened);
        EXPECT_EQ(qltest::ReadWholeDisk(image), chain_disk);
        QlVhdClose(image);
    }
}

// Images made as local files read alike through tables: the relative locator
// leads the resolver to a parent whose absolute path is not in the set.
TEST(HostIo, LocalImagesOpenThroughTables) {
    const qltest::TempDir dir;
    const std::string base = dir.file("base.vhd");
    const std::string child = dir.file("child.vhd");
    const QlVhdCreateParams base_params = qltest::CreateParams(3, kDiskSectors, kBlockSectors);
    ASSERT_EQ(QlVhdCreate(base.c_str(), &base_params).code, 0);
    const QlVhdCreateParams child_params = qltest::CreateParams(4, 0, kBlockSectors, base.c_str());
    ASSERT_EQ(QlVhdCreate(child.c_str(), &child_params).code, 0);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions writable = qltest::Options(2);
    ASSERT_EQ(QlVhdOpen(child.c_str(), &writable, &image).code, 0);
    const Bytes disk = WriteSome(image, Bytes(kDiskSectors * kSector), 3);
    QlVhdClose(image);

    MemIoSet set;
    set.Add("elsewhere/child.vhd", qltest::ReadFile(child));
    set.Add("elsewhere/base.vhd", qltest::ReadFile(base));
    const QlVhdOpenOptions read_only = qltest::Options(2, true);
    ASSERT_EQ(set.Open("elsewhere/child.vhd", read_only, &image).code, 0);
    EXPECT_EQ(qltest::ReadWholeDisk(image), disk);
    QlVhdClose(image);
    EXPECT_EQ(set.OpenTables(), 0u);
}

// A parent handed over is taken when it is the child's, and let go of otherwise.
TEST(HostIo, HandedParentIsCheckedAndTakenOver) {
    MemIoSet set;
    ASSERT_NO_FATAL_FAILURE(MakeChain(set));
    ASSERT_EQ(CreateIn(set, "other.vhd", 3, nullptr).code, 0);
    const QlVhdOpenOptions read_only = qltest::Options(2, true);
    QlVhdImage *parent = nullptr;

    struct Case {
        const char *parent;
        bool parent_read_only;
        int32_t code;
    };
    for (const Case c : {Case{"base.vhd", true, 0}, Case{"other.vhd", true, -87}, Case{"base.vhd", false, -87}}) {
        SCOPED_TRACE(std::string(c.parent) + (c.parent_read_only ? " read-only" : " writable"));
        const QlVhdOpenOptions parent_options = qltest::Options(2, c.parent_read_only);
        ASSERT_EQ(set.Open(c.parent, parent_options, &parent).code, 0);
        const QlVhdIo io = set.Table("child.vhd");
        const QlVhdIoParent given{sizeof(QlVhdIoParent), 0, parent, nullptr, nullptr};
        QlVhdImage *image = nullptr;
        EXPECT_EQ(QlVhdOpenIo(&io, "child.vhd", &read_only, nullptr, &given, &image).code, c.code);
        QlVhdClose(image);
        EXPECT_EQ(set.OpenTables(), 0u) << "the handed parent was not let go of";
    }
}

// The resolver's "not here" for every name: the open returns its record.
TEST(HostIo, ParentNotFoundGivesTheResolversRecord) {
    MemIoSet set;
    ASSERT_NO_FATAL_FAILURE(MakeChain(set));
    const QlVhdOpenOptions read_only = qltest::Options(2, true);
    MemIoSet alone;
    alone.Add("child.vhd", set.Find("child.vhd")->bytes);
    QlVhdImage *image = nullptr;
    const QlStatus status = alone.Open("child.vhd", read_only, &image);
    EXPECT_EQ(status.code, -2);
    EXPECT_STREQ(status.file, "mem_io");
    QlVhdClose(image);
    EXPECT_EQ(alone.OpenTables(), 0u);
}

// A table without set_size is a file of fixed size, as a block device is: the
// trailing footer stays in its last sector and blocks go in front of it.
TEST(HostIo, FixedSizeFileKeepsItsFooterInTheLastSector) {
    MemIoSet made;
    ASSERT_EQ(CreateIn(made, "image.vhd", 3, nullptr).code, 0);
    const Bytes fresh = made.Find("image.vhd")->bytes;
    constexpr uint64_t kRoom = 1 << 20;
    Bytes device(fresh.begin(), fresh.end() - kSector);
    device.resize(fresh.size() + kRoom - kSector);
    device.insert(device.end(), fresh.end() - kSector, fresh.end());
    MemIoSet set;
    set.Add("image.vhd", device, true);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(set.Open("image.vhd", qltest::Options(2), &image).code, 0);
    const Bytes disk = WriteSome(image, Bytes(kDiskSectors * kSector), 4);
    QlVhdClose(image);
    const Bytes &after = set.Find("image.vhd")->bytes;
    ASSERT_EQ(after.size(), device.size()) << "the size of a fixed-size file changed";
    EXPECT_EQ(std::string(after.end() - kSector, after.end() - kSector + 8), "conectix") << "the last sector is no footer";
    EXPECT_NE(Bytes(after.begin() + fresh.size() - kSector, after.begin() + fresh.size()),
              Bytes(fresh.end() - kSector, fresh.end()))
        << "no block went into the room before the footer";
    ASSERT_EQ(set.Open("image.vhd", qltest::Options(2, true), &image).code, 0);
    EXPECT_EQ(qltest::ReadWholeDisk(image), disk);
    QlVhdClose(image);
    EXPECT_EQ(set.OpenTables(), 0u);
}

// Tables the library cannot use are refused, and their close is still called once.
TEST(HostIo, UnusableTablesAreRefused) {
    MemIoSet set;
    ASSERT_EQ(CreateIn(set, "image.vhd", 3, nullptr).code, 0);
    const QlVhdOpenOptions options = qltest::Options(2);
    const auto open = [&](QlVhdIo io) {
        QlVhdImage *image = nullptr;
        const QlStatus status = QlVhdOpenIo(&io, "image.vhd", &options, nullptr, nullptr, &image);
        QlVhdClose(image);
        return status.code;
    };
    QlVhdIo no_read = set.Table("image.vhd");
    no_read.read = nullptr;
    EXPECT_EQ(open(no_read), -87);
    QlVhdIo no_flush = set.Table("image.vhd");
    no_flush.flush = nullptr;
    EXPECT_EQ(open(no_flush), -87);
    const QlVhdOpenExtras unknown{sizeof(QlVhdOpenExtras), 0x80, 0};
    const QlVhdIo io = set.Table("image.vhd");
    QlVhdImage *image = nullptr;
    EXPECT_EQ(QlVhdOpenIo(&io, "image.vhd", &options, &unknown, nullptr, &image).code, -87);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(QlVhdOpenIo(nullptr, "image.vhd", &options, nullptr, nullptr, &image).code, -87);
    EXPECT_EQ(set.OpenTables(), 0u);
    // A table of an older, smaller size: what it lacks is absent (no set_size: a fixed size; no close).
    QlVhdIo older = set.Table("image.vhd");
    older.size = static_cast<uint32_t>(offsetof(QlVhdIo, set_size));
    ASSERT_EQ(QlVhdOpenIo(&older, "image.vhd", &options, nullptr, nullptr, &image).code, 0);
    QlVhdClose(image);
    EXPECT_EQ(set.OpenTables(), 1u) << "close was called beyond the table's size";
}

// One scenario over a chain of a dynamic base and a differencing child:
// create the child, open the chain, write, flush, write, close. Failing each
// host call in turn, every step that fails returns the host's record or a
// failed check, and every table handed over is closed.
TEST(HostIo, EveryFailedHostCallGivesACleanError) {
    MemIoSet base_set;
    ASSERT_EQ(CreateIn(base_set, "base.vhd", 3, nullptr).code, 0);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(base_set.Open("base.vhd", qltest::Options(2), &image).code, 0);
    (void)WriteSome(image, Bytes(kDiskSectors * kSector), 5);
    QlVhdClose(image);
    image = nullptr;
    const Bytes base = base_set.Find("base.vhd")->bytes;

    const auto clean = [](const QlStatus &status) { return status.code == -1117 || status.code == -87; };
    uint64_t scenario_calls = 0;
    unsigned failures_seen = 0;
    for (uint64_t fail_at = 0;; ++fail_at) {
        SCOPED_TRACE("host call " + std::to_string(fail_at) + " fails");
        MemIoSet set;
        set.Add("base.vhd", base);
        set.Add("child.vhd", {});
        set.FailAt(fail_at);
        bool failed = false;
        const auto step = [&](const QlStatus &status) {
            if (status.code == 0) return true;
            EXPECT_TRUE(clean(status)) << Describe(status);
            failed = true;
            return false;
        };
        QlVhdImage *parent = nullptr;
        const QlVhdOpenOptions read_only = qltest::Options(2, true);
        if (step(set.Open("base.vhd", read_only, &parent))) {
            const QlStatus created = CreateIn(set, "child.vhd", 4, parent);
            QlVhdClose(parent);
            parent = nullptr;
            if (step(created) && step(set.Open("child.vhd", qltest::Options(1), &image))) {
                std::mt19937_64 rng(fail_at);
                const Bytes data = qltest::RandomBytes(rng, 3 * kBlockSectors * kSector);
                if (step(QlVhdWrite(image, data.data(), 0, static_cast<uint32_t>(data.size()))) &&
                    step(QlVhdFlush(image))) {
                    (void)step(QlVhdWrite(image, data.data(), 7 * kSector, kSector));
                }
            }
            QlVhdClose(image);
            image = nullptr;
        }
        QlVhdClose(parent);
        EXPECT_EQ(set.OpenTables(), 0u) << "a table was not closed";
        if (HasFailure()) return;
        if (!failed && fail_at >= set.calls()) {
            scenario_calls = set.calls();
            break;
        }
        failures_seen += failed ? 1 : 0;
    }
    std::printf("[ host io ] scenario of %u host calls: %u failed calls reached the caller, the others a close\n",
                static_cast<unsigned>(scenario_calls), failures_seen);
    EXPECT_GT(scenario_calls, 20u);
    EXPECT_GT(failures_seen, scenario_calls / 2) << "most failed calls must reach the caller";
}

}  // namespace

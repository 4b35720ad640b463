// The structure check through the library: each finding reaches the callback
// with its kind, code, file offset and text; the summary classifies as the
// tool's exit codes do; the hostile-metadata table is reported, never
// refused or crashed on; images of other tools are clean, and stay identical
// through repair (which finds nothing to do) or are mended back byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/hostile_images.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A copy of one finding. The text is held as a string of its own, so it stays valid after the
// callback has returned.
struct Found {
    uint32_t kind = 0;
    uint32_t code = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string text;
    int32_t status = 0;
};

struct Report {
    QlStatus status{};
    QlVhdCheckSummary summary{};
    std::vector<Found> findings;
    // Gives the first finding with the code, or null. The pointer refers into findings and is good
    // only as long as the report lives unchanged.
    [[nodiscard]] const Found *Find(uint32_t code) const {
        for (const Found &f : findings) {
            if (f.code == code) return &f;
        }
        return nullptr;
    }
};

// Runs the check and gathers all it says in one value. The status is returned, not asserted, so
// each test decides what it expects.
Report Check(const std::string &path) {
    Report report;
    // The lambda captures nothing, so that it converts to a plain C function pointer; the report
    // reaches it through the context argument instead.
    report.status = QlVhdCheck(
        path.c_str(),
        [](void *context, const QlVhdFinding *f) {
            // The values are matched by position, so their order must follow the fields of Found.
            static_cast<Report *>(context)->findings.push_back({f->kind, f->code, f->offset, f->length, f->text, f->status.code});
        },
        &report, &report.summary);
    return report;
}

// A dynamic image (1 MiB blocks) with its first and last blocks written.
Bytes CleanDynamic(const qltest::TempDir &dir) {
    const std::string path = dir.file("clean.vhd");
    // 8 << 11 is 16384 sectors, or 8 MiB, and 2048 sectors make a 1 MiB block, so the BAT has 8
    // entries.
    const QlVhdCreateParams params = qltest::CreateParams(3, 8 << 11, 2048);
    EXPECT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2);
    EXPECT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
    const Bytes ones(4096, 1);
    EXPECT_EQ(QlVhdWrite(image, ones.data(), 0, 4096).code, 0);
    // The last 4096 bytes of the disk lie in block 7. Blocks 1 to 6 stay unallocated, and the
    // damage cases below rely on entry 1 being free.
    EXPECT_EQ(QlVhdWrite(image, ones.data(), (8 << 20) - 4096, 4096).code, 0);
    // Closed before the file is read, so the bytes returned are those of a finished image.
    QlVhdClose(image);
    return qltest::ReadFile(path);
}

// The BAT follows the 512-byte footer copy and the 1024-byte header: 512 + 1024 = 1536.
constexpr uint64_t kBat = 1536;
// What one block takes up in the file: 1 MiB of data after a sector bitmap, whose 2048 bits need
// 256 bytes and fill one 512-byte sector.
constexpr uint64_t kUnit = (1 << 20) + 512;

TEST(OpsCheck, EachDamageIsOneFindingOfItsCodeAtItsOffset) {
    qltest::TempDir dir;
    const Bytes clean = CleanDynamic(dir);
    // BAT entries count sectors. The entry at kBat + 4 is that of block 1: 0x00F00000 points 7.5
    // GiB into a file of about 2 MiB, and 3 points at byte 1536, the BAT itself. The leaked block
    // is a run of zeros put before the trailing footer, with no entry that refers to it.
    const struct {
        const char *name;
        std::function<void(Bytes &)> damage;
        uint32_t code;
        uint32_t result;
        std::function<uint64_t(const Bytes &)> offset;
    } cases[] = {
        {"trailing footer", [](Bytes &b) { b[b.size() - 9] ^= 1; }, QLVHD_FOUND_TRAILING_FOOTER, QLVHD_CHECK_CORRUPT,
         [](const Bytes &b) { return b.size() - 512; }},
        {"footer copy", [](Bytes &b) { b[1] ^= 1; }, QLVHD_FOUND_FOOTER_COPY, QLVHD_CHECK_CORRUPT, [](const Bytes &) { return 0; }},
        {"header", [](Bytes &b) { b[512 + 900] ^= 1; }, QLVHD_FOUND_HEADER, QLVHD_CHECK_CORRUPT,
         [](const Bytes &) { return 512; }},
        {"block past the end", [](Bytes &b) { qltest::PatchBe32(b, kBat + 4, 0x00F00000); }, QLVHD_FOUND_BLOCK_PAST_END,
         QLVHD_CHECK_CORRUPT, [](const Bytes &) { return kBat + 4; }},
        {"block in the BAT", [](Bytes &b) { qltest::PatchBe32(b, kBat + 4, 3); }, QLVHD_FOUND_BLOCK_IN_METADATA,
         QLVHD_CHECK_CORRUPT, [](const Bytes &) { return kBat + 4; }},
        {"leaked block", [](Bytes &b) { b.insert(b.end() - 512, kUnit, uint8_t{0}); }, QLVHD_FOUND_UNUSED_SPACE,
         QLVHD_CHECK_LEAKED, [](const Bytes &b) { return b.size() - 512 - kUnit; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so damage does not add up.
        Bytes bytes = clean;
        c.damage(bytes);
        qltest::WriteFile(dir.file("damaged.vhd"), bytes);
        const Report report = Check(dir.file("damaged.vhd"));
        ASSERT_EQ(report.status.code, 0);
        EXPECT_EQ(report.summary.result, c.result);
        const Found *found = report.Find(c.code);
        ASSERT_NE(found, nullptr);
        // The offset is worked out from the damaged bytes, since the leak case makes the file
        // longer and moves its footer.
        EXPECT_EQ(found->offset, c.offset(bytes));
        EXPECT_FALSE(found->text.empty());
        EXPECT_EQ(found->kind, c.result == QLVHD_CHECK_LEAKED ? QLVHD_FINDING_LEAK : QLVHD_FINDING_CORRUPTION);
        // The summary must agree with what the callback received: each finding is counted either
        // as a leak or as a corruption.
        uint32_t leaks = 0;
        for (const Found &f : report.findings) leaks += f.kind == QLVHD_FINDING_LEAK ? 1 : 0;
        EXPECT_EQ(report.summary.leaks, leaks);
        EXPECT_EQ(report.summary.corruptions, report.findings.size() - leaks);
        if (c.code == QLVHD_FOUND_UNUSED_SPACE) {
            EXPECT_EQ(found->length, kUnit);
            EXPECT_EQ(report.summary.leaked_bytes, kUnit);
        }
        // A refused open carries the engine's record.
        const Found *open = report.Find(QLVHD_FOUND_DOES_NOT_OPEN);
        if (open != nullptr) {
            EXPECT_EQ(open->status, -87);
        }
    }
    // The undamaged image goes through the same check, to show that the findings above come from
    // the damage alone.
    qltest::WriteFile(dir.file("damaged.vhd"), clean);
    const Report report = Check(dir.file("damaged.vhd"));
    EXPECT_EQ(report.summary.result, QLVHD_CHECK_CLEAN);
    EXPECT_TRUE(report.findings.empty());
}

// A check that cannot run says so in its returned status: -2 for a missing file, -87 for a null
// path.
TEST(OpsCheck, AMissingFileFailsTheCheckItself) {
    qltest::TempDir dir;
    QlVhdCheckSummary summary{};
    EXPECT_EQ(QlVhdCheck(dir.file("missing.vhd").c_str(), nullptr, nullptr, &summary).code, -2);
    EXPECT_EQ(QlVhdCheck(nullptr, nullptr, nullptr, &summary).code, -87);
}

TEST(OpsCheck, HostileImagesAreReportedNotRefused) {
    for (const qltest::HostileCase &c : qltest::HostileCases()) {
        SCOPED_TRACE(c.name);
        qltest::TempDir dir;
        const std::string path = qltest::MakeHostileImage(dir, c);
        // A fatal failure inside the helper ends only the helper, so the test has to stop by
        // itself.
        if (HasFatalFailure()) return;
        const Bytes before = qltest::ReadFile(path);
        const Report report = Check(path);
        ASSERT_EQ(report.status.code, 0);
        EXPECT_EQ(report.summary.result, QLVHD_CHECK_CORRUPT);
        EXPECT_NE(report.Find(QLVHD_FOUND_DOES_NOT_OPEN), nullptr) << "open refuses every image of the table";
        // The check only reads: even an image that does not open keeps its bytes.
        EXPECT_EQ(qltest::ReadFile(path), before);
    }
}

// Images of other tools, Windows' with gaps between blocks among them.
TEST(OpsCheck, ForeignImagesAreCleanAndRepairLeavesThemAlone) {
    for (const char *fixture : {"windows-dynamic-512m.vhd.gz", "windows-fixed-10m.vhd.gz", "qemu-dynamic-ext2-4m.vhd.gz"}) {
        SCOPED_TRACE(fixture);
        qltest::TempDir dir;
        const std::string path = qltest::UnpackFixture(dir, fixture);
        const Bytes original = qltest::ReadFile(path);
        EXPECT_EQ(Check(path).summary.result, QLVHD_CHECK_CLEAN);
        QlVhdRepairSummary repair{};
        ASSERT_EQ(QlVhdRepair(path.c_str(), 0, nullptr, nullptr, &repair).code, 0);
        EXPECT_EQ(repair.actions, 0u);
        EXPECT_EQ(qltest::ReadFile(path), original);
        // A fixed image has a single footer and no copy at its start, so there is nothing to
        // rebuild a damaged one from.
        if (std::string(fixture).find("fixed") != std::string::npos) continue;
        // A lost trailing footer comes back as it was.
        Bytes damaged = original;
        // Flips one bit within the last 512 bytes, the trailing footer. The copy at the start of
        // the file is untouched, and repair needs one action to restore the original bytes.
        damaged[damaged.size() - 3] ^= 0x40;
        qltest::WriteFile(path, damaged);
        ASSERT_EQ(QlVhdRepair(path.c_str(), 0, nullptr, nullptr, &repair).code, 0);
        EXPECT_EQ(repair.actions, 1u);
        EXPECT_EQ(qltest::ReadFile(path), original);
    }
}

TEST(OpsInspect, DescribesFootersHeaderBatAndLocators) {
    qltest::TempDir dir;
    const std::string parent = dir.file("parent.vhd");
    qltest::WriteFile(parent, CleanDynamic(dir));
    const std::string child = dir.file("child.vhd");
    // Size 0 lets the child take its size from the parent, which is why 8 MiB is expected below.
    const QlVhdCreateParams params = qltest::CreateParams(4, 0, 2048, parent.c_str());
    ASSERT_EQ(QlVhdCreate(child.c_str(), &params).code, 0);
    QlVhdInspection *inspection = nullptr;
    ASSERT_EQ(QlVhdInspect(child.c_str(), &inspection).code, 0);
    // A reference to what the inspection holds, so it is used only before QlVhdInspectClose.
    const QlVhdFileInfo &info = *QlVhdInspectInfo(inspection);
    EXPECT_EQ(info.disk_type, QLVHD_DISK_DIFFERENCING);
    EXPECT_EQ(info.current_size, uint64_t{8} << 20);
    EXPECT_TRUE(info.trailing.valid && info.head.valid && info.header.valid);
    EXPECT_EQ(info.header.block_size, 1u << 20);
    EXPECT_EQ(info.bat_entries, 8u);
    EXPECT_EQ(info.blocks_allocated, 0u);
    ASSERT_EQ(info.locator_count, 2u);
    QlVhdLocatorInfo locator{};
    ASSERT_EQ(QlVhdInspectLocator(inspection, 1, &locator).code, 0);
    // The platform code is four characters without a terminator, so the length is given.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(locator.platform_code), 4), "W2ru");
    EXPECT_STREQ(locator.path, ".\\parent.vhd");
    ASSERT_NE(QlVhdInspectParentCandidate(inspection, 0), nullptr);
    // Valid indexes end at the count minus one; the count itself gives null.
    EXPECT_EQ(QlVhdInspectParentCandidate(inspection, info.parent_candidate_count), nullptr);
    EXPECT_STREQ(QlVhdInspectUnusable(inspection), "");
    uint32_t entries[8] = {};
    ASSERT_EQ(QlVhdInspectBat(inspection, 0, 8, entries).code, 0);
    for (const uint32_t e : entries) EXPECT_EQ(e, QLVHD_BAT_UNUSED);
    // Entries 4 to 8 would be needed, but the last is 7, so the whole request is refused.
    EXPECT_EQ(QlVhdInspectBat(inspection, 4, 5, entries).code, -87);
    QlVhdInspectClose(inspection);

    const Bytes bytes = qltest::ReadFile(parent);
    ASSERT_EQ(QlVhdInspect(parent.c_str(), &inspection).code, 0);
    uint32_t run = 0;
    uint32_t present = 0;
    ASSERT_EQ(QlVhdInspectSectorRun(inspection, 0, 0, 2048, &run, &present).code, 0);
    EXPECT_EQ(present, 1u);
    EXPECT_EQ(run, 8u);  // the 4096 bytes written
    // From sector 8 on nothing was written to block 0, so the rest of its 2048 sectors is one
    // absent run: 2048 - 8 = 2040.
    ASSERT_EQ(QlVhdInspectSectorRun(inspection, 0, 8, 2040, &run, &present).code, 0);
    EXPECT_EQ(present, 0u);
    EXPECT_EQ(run, 2040u);
    EXPECT_EQ(QlVhdInspectSectorRun(inspection, 3, 0, 1, &run, &present).code, -87) << "block 3 is not allocated";
    QlVhdInspectClose(inspection);
}

}  // namespace

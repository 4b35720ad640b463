// The helpers every whole-image operation builds on: the exclusive open, the
// progress report that cancels with -1223, durability of what an operation
// wrote through the engine, and the image query of the public header.
#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.h"
#include "vhd_ops/vhd_ops.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The disk holds 2048 sectors in blocks of 128, so its BAT has 2048 / 128 = 16 entries. A failed
// create is reported with EXPECT because ASSERT needs a function that returns void.
std::string MakeDynamic(const qltest::TempDir &dir) {
    const std::string path = dir.file("image.vhd");
    const QlVhdCreateParams params = qltest::CreateParams(3, 2048, 128);
    EXPECT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
    return path;
}

// Both directions of the exclusion are tried: a shared holder keeps the exclusive open out, and an
// exclusive holder keeps a shared open out. Each refusal is -32.
TEST(OpsHelpers, ExclusiveOpenRefusesAnImageInUse) {
    qltest::TempDir dir;
    const std::string path = MakeDynamic(dir);
    VhdOpsImage reader;
    ASSERT_EQ(VhdOpsOpenShared(path.c_str(), 1, &reader).code, 0);
    VhdOpsImage writer;
    EXPECT_EQ(VhdOpsOpenExclusive(path.c_str(), 1, &writer).code, -32);
    EXPECT_EQ(writer.get(), nullptr) << "nothing is handed out after a refusal";
    // The reader has to let go here, or the next exclusive open would be refused just like the
    // first.
    reader.reset();
    ASSERT_EQ(VhdOpsOpenExclusive(path.c_str(), 1, &writer).code, 0);
    VhdOpsImage second;
    EXPECT_EQ(VhdOpsOpenShared(path.c_str(), 1, &second).code, -32);
}

TEST(OpsHelpers, ProgressCancelsWithItsCode) {
    struct Calls {
        uint64_t done = 0;
        uint64_t total = 0;
        int answer = 0;
    } calls;
    // The lambda captures nothing so that it can convert to a plain function pointer; its state
    // travels through the context pointer instead.
    const auto callback = [](void *context, uint64_t done, uint64_t total) {
        auto *c = static_cast<Calls *>(context);
        c->done = done;
        c->total = total;
        return c->answer;
    };
    const VhdOpsProgress progress(callback, &calls, 1000);
    EXPECT_EQ(progress.Report(10).code, 0);
    EXPECT_EQ(calls.done, 10u);
    EXPECT_EQ(calls.total, 1000u);
    // A nonzero answer from the callback is what turns the next Report into a cancellation.
    calls.answer = 1;
    const QlStatus cancelled = progress.Report(20);
    EXPECT_EQ(cancelled.code, kQlCancelled);
    EXPECT_STREQ(cancelled.file, "vhd_ops.cpp");
    EXPECT_EQ(VhdOpsProgress(nullptr, nullptr, 5).Report(5).code, 0) << "no callback, no cancel";
}

// What MakeDurable returns for is on the file: the block, the BAT entry and
// both footers, read by another open while the operation still holds the image.
TEST(OpsHelpers, MakeDurableWritesTheMetadataBack) {
    qltest::TempDir dir;
    const std::string path = MakeDynamic(dir);
    VhdOpsImage image;
    ASSERT_EQ(VhdOpsOpenExclusive(path.c_str(), 1, &image).code, 0);
    const Bytes data(4096, 0x6C);
    // Offset 65536 * 3 is the first byte of block 3, so this write allocates that block, whose BAT
    // entry lies at 1536 + 4 * 3 = 1548.
    ASSERT_EQ(QlVhdWrite(image.get(), data.data(), 65536 * 3, 4096).code, 0);
    EXPECT_EQ(load_be32(qltest::ReadFile(path).data() + 1536 + 4 * 3), kVhdBatUnused) << "not yet written back";
    ASSERT_EQ(VhdOpsMakeDurable(image.get()).code, 0);
    const Bytes file = qltest::ReadFile(path);
    EXPECT_NE(load_be32(file.data() + 1536 + 4 * 3), kVhdBatUnused);
    EXPECT_TRUE(VhdFooterValid(file.data()));
    EXPECT_TRUE(VhdFooterValid(file.data() + file.size() - 512));
    // This holder is never opened, so get() hands over null, which must be refused as a bad
    // argument.
    VhdOpsImage shared;
    EXPECT_EQ(VhdOpsMakeDurable(shared.get()).code, -87);
}

TEST(OpsHelpers, ImageInfoDescribesTheOpenImage) {
    qltest::TempDir dir;
    const std::string path = MakeDynamic(dir);
    const std::string child = dir.file("child.vhd");
    // The size is passed as 0 for a child; the image info below shows the parent's 2048 sectors.
    const QlVhdCreateParams params = qltest::CreateParams(4, 0, 128, path.c_str());
    ASSERT_EQ(QlVhdCreate(child.c_str(), &params).code, 0);
    VhdOpsImage image;
    ASSERT_EQ(VhdOpsOpenShared(child.c_str(), 1, &image).code, 0);
    QlVhdImageInfo info{};
    ASSERT_EQ(QlVhdGetImageInfo(image.get(), &info).code, 0);
    EXPECT_EQ(info.disk_type, QLVHD_DISK_DIFFERENCING);
    EXPECT_EQ(info.current_size, 2048u * 512);
    EXPECT_EQ(info.block_size, 128u * 512);
    // 2048 sectors / 128 sectors per block = 16 entries.
    EXPECT_EQ(info.max_table_entries, 16u);
    EXPECT_EQ(info.read_only, 1u);
    // The child and its parent both count.
    EXPECT_EQ(info.chain_length, 2u);
    EXPECT_EQ(QlVhdGetImageInfo(nullptr, &info).code, -87);
    EXPECT_EQ(QlVhdGetImageInfo(image.get(), nullptr).code, -87);
}

}  // namespace

// The text forms that findings and hosts print, at the edges of their fields.
TEST(OpsHelpers, TextForms) {
    // The bytes are printed in stored order, with no swapping in the first three groups, which the
    // ascending pattern makes visible.
    const uint8_t uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // 32 hex digits, 4 hyphens and the terminating NUL make 37.
    char id[37];
    QlVhdFormatUuid(uuid, id);
    EXPECT_STREQ(id, "00112233-4455-6677-8899-aabbccddeeff");
    const struct {
        uint32_t stamp;
        const char *plain;
        const char *iso;
    } kStamps[] = {
        {0, "2000-01-01 00:00:00 UTC", "2000-01-01T00:00:00Z"},
        {851373362, "2026-12-23 20:36:02 UTC", "2026-12-23T20:36:02Z"},
        {UINT32_MAX, "2136-02-07 06:28:15 UTC", "2136-02-07T06:28:15Z"},
    };
    // The stamps count seconds from the start of 2000, so 0 and UINT32_MAX are the two ends of the
    // field.
    for (const auto &s : kStamps) {
        char plain[32];
        // The ISO form fills this buffer exactly: 20 characters and the NUL.
        char iso[21];
        QlVhdFormatTimeStamp(s.stamp, plain);
        QlVhdFormatTimeStampIso(s.stamp, iso);
        EXPECT_STREQ(plain, s.plain);
        EXPECT_STREQ(iso, s.iso);
    }
    const struct {
        uint8_t code[4];
        const char *text;
    } kCodes[] = {{{'w', 'i', 'n', ' '}, "win "}, {{0x00, 0x1f, 0x7f, 0xff}, "\\x00\\x1f\\x7f\\xff"}, {{'Z', 0x09, 'K', ' '}, "Z\\x09K "}};
    for (const auto &c : kCodes) {
        // The longest text has all four bytes escaped as \xNN: 4 * 4 characters and the NUL make
        // 17.
        char text[17];
        QlVhdFormatFourCc(c.code, text);
        EXPECT_STREQ(text, c.text);
    }
}

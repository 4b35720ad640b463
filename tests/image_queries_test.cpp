// The host queries of qlvhd_ops.h: an open image's unique id, parent and
// path, and the reset of the thread's pending system error.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "qlvhd/qlvhd_ops.h"
#include "support/test_support.h"

namespace {

// Deleter behind Handle, which owns the image. unique_ptr skips the deleter for a null pointer, so
// an open that yields no image closes nothing.
struct Closer {
    void operator()(QlVhdImage *image) const { QlVhdClose(image); }
};
using Handle = std::unique_ptr<QlVhdImage, Closer>;

// Opens read-only with 4 cache units. Whatever pointer the open leaves behind goes into the
// Handle, even when status reports a failure, so a partly opened image is closed too.
Handle Open(const std::string &path, QlStatus *status) {
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(4, true);
    *status = QlVhdOpen(path.c_str(), &options, &image);
    return Handle(image);
}

TEST(ImageQueries, ChainOfThree) {
    qltest::TempDir dir;
    const std::string base = dir.file("base.vhd"), middle = dir.file("middle.vhd"), top = dir.file("top.vhd");
    const QlVhdCreateParams base_params = qltest::CreateParams(3, 2048);
    ASSERT_EQ(QlVhdCreate(base.c_str(), &base_params).code, 0);
    const QlVhdCreateParams middle_params = qltest::CreateParams(4, 0, 4096, base.c_str());
    ASSERT_EQ(QlVhdCreate(middle.c_str(), &middle_params).code, 0);
    const QlVhdCreateParams top_params = qltest::CreateParams(4, 0, 4096, middle.c_str());
    ASSERT_EQ(QlVhdCreate(top.c_str(), &top_params).code, 0);
    QlStatus status{};
    const Handle image = Open(top, &status);
    ASSERT_EQ(status.code, 0);
    const std::string names[] = {top, middle, base};
    // A borrowed pointer that walks from the top to the base. Only the top's Handle is closed; the
    // parents are reached through it and must not be closed here.
    QlVhdImage *layer = image.get();
    for (const std::string &name : names) {
        ASSERT_NE(layer, nullptr);
        ASSERT_NE(QlVhdGetPath(layer), nullptr);
        // Compares the files themselves rather than the text of the paths, since a parent's path
        // may be spelled differently from the one given at creation.
        EXPECT_TRUE(std::filesystem::equivalent(QlVhdGetPath(layer), name)) << QlVhdGetPath(layer);
        uint8_t id[16] = {};
        ASSERT_EQ(QlVhdGetUniqueId(layer, id).code, 0);
        // The id is checked against the raw file: in a file of 4096 bytes it is compared with
        // bytes 3652 to 3667.
        const std::vector<uint8_t> file = qltest::ReadFile(name);
        EXPECT_EQ(std::memcmp(id, file.data() + file.size() - 512 + 68, 16), 0);  // the trailing footer's Unique Id
        layer = QlVhdGetParent(layer);
    }
    EXPECT_EQ(layer, nullptr);  // the base has no parent
    EXPECT_EQ(std::string(QlVhdGetPath(image.get())), top);  // as opened
}

TEST(ImageQueries, NullAndFailedOpens) {
    EXPECT_EQ(QlVhdGetParent(nullptr), nullptr);
    EXPECT_EQ(QlVhdGetPath(nullptr), nullptr);
    uint8_t id[16];
    EXPECT_EQ(QlVhdGetUniqueId(nullptr, id).code, -87);
    qltest::TempDir dir;
    const std::string raw = dir.file("raw.img");
    qltest::WriteFile(raw, std::vector<uint8_t>(4096, 0));
    QlStatus status{};
    const Handle failed = Open(raw, &status);
    EXPECT_EQ(status.code, -87);
    // A failed open may or may not hand out an image, and both are accepted. If it does, the id
    // query must refuse it just as it refuses null.
    if (failed) {
        EXPECT_EQ(QlVhdGetUniqueId(failed.get(), id).code, -87);  // not a complete open
    }
}

// The order of the opens matters. The missing file leaves ENOENT pending on the thread, so the
// zero-filled file first reports -2, and reports -87 only after the pending error is cleared.
TEST(ImageQueries, ClearedErrorLeavesAFailedCheckItsOwnCode) {
    qltest::TempDir dir;
    const std::string raw = dir.file("raw.img");
    qltest::WriteFile(raw, std::vector<uint8_t>(4096, 0));
    QlStatus status{};
    (void)Open(dir.file("missing.vhd"), &status);
    ASSERT_EQ(status.code, -2);
    (void)Open(raw, &status);  // the footer check fails with the error the thread still holds
    EXPECT_EQ(status.code, -2);
    QlVhdClearLastError();
    (void)Open(raw, &status);
    EXPECT_EQ(status.code, -87);
    EXPECT_EQ(status.has_os_error, 0u);
}

}  // namespace

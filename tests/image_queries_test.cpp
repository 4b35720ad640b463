// The host queries of qlvhd_ops.h: an open image's unique id, parent and
// path, and the reset of the thread's pending system error.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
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

// The record of an open whose image is closed at once.
QlStatus OpenStatus(const std::string &path) {
    QlStatus status{};
    (void)Open(path, &status);
    return status;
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

TEST(ImageQueries, ClearedErrorLeavesAFailedCheckItsOwnCode) {
    qltest::TempDir dir;
    const std::string raw = dir.file("raw.img");
    qltest::WriteFile(raw, std::vector<uint8_t>(4096, 0));
    QlStatus status{};
    (void)Open(dir.file("missing.vhd"), &status);
    ASSERT_EQ(status.code, -2);
    (void)Open(raw, &status);  // the footer check speaks of this call only
    EXPECT_EQ(status.code, -87);
    QlVhdClearLastError();
    (void)Open(raw, &status);
    EXPECT_EQ(status.code, -87);
    EXPECT_EQ(status.has_os_error, 0u);
}

// Every exported operation starts with a clean thread error: after earlier
// failed calls on the same thread (a missing file, a folder), an operation on
// a damaged or foreign file returns the very record that it returns on a
// fresh thread, and a failed check gives -87 with no system error.
TEST(ImageQueries, EarlierFailuresNeverColourALaterRecord) {
    qltest::TempDir dir;
    const std::string base = dir.file("base.vhd");
    const QlVhdCreateParams base_params = qltest::CreateParams(3, 2048, 64);
    ASSERT_EQ(QlVhdCreate(base.c_str(), &base_params).code, 0);
    std::vector<uint8_t> bad_footer = qltest::ReadFile(base);
    bad_footer[bad_footer.size() - 512 + vhd_footer::kChecksum] ^= 1;
    struct Damage {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const Damage damages[] = {{"not a VHD", std::vector<uint8_t>(4096, 0x5A)}, {"bad trailing footer", bad_footer}};
    const std::string target = dir.file("damaged.vhd");
    const std::string child = dir.file("child.vhd");
    using Operation = std::function<QlStatus()>;
    const std::pair<const char *, Operation> operations[] = {
        {"open", [&] { return OpenStatus(target); }},
        {"open with", [&] {
             const QlVhdOpenOptions options = qltest::Options(4, true);
             QlVhdImage *image = nullptr;
             const QlStatus status = QlVhdOpenWith(target.c_str(), &options, nullptr, &image);
             QlVhdClose(image);
             return status;
         }},
        {"create over it", [&] {
             const QlVhdCreateParams params = qltest::CreateParams(4, 0, 64, target.c_str());
             return QlVhdCreate(child.c_str(), &params);
         }},
        {"inspect", [&] {
             QlVhdInspection *inspection = nullptr;
             const QlStatus status = QlVhdInspect(target.c_str(), &inspection);
             QlVhdInspectClose(inspection);
             return status;
         }},
        {"check", [&] { return QlVhdCheck(target.c_str(), nullptr, nullptr, nullptr); }},
        {"repair, dry run", [&] { return QlVhdRepair(target.c_str(), QLVHD_REPAIR_DRY_RUN, nullptr, nullptr, nullptr); }},
        {"resize", [&] { return QlVhdResize(target.c_str(), 4 << 20, 0, nullptr, nullptr, nullptr); }},
        {"compact", [&] { return QlVhdCompact(target.c_str(), nullptr, nullptr, nullptr); }},
        {"commit", [&] { return QlVhdCommit(target.c_str(), 0, nullptr, nullptr); }},
        {"set-parent", [&] { return QlVhdSetParent(target.c_str(), base.c_str(), 0, nullptr); }},
        {"explain parent", [&] {
             char text[512];
             return QlVhdExplainParent(target.c_str(), text, sizeof text);
         }},
        {"find parent", [&] {
             char text[512];
             return QlVhdFindParent(target.c_str(), text, sizeof text);
         }},
    };
    const std::pair<const char *, std::function<void()>> earlier[] = {
        {"a missing file", [&] { ASSERT_EQ(OpenStatus(dir.file("missing.vhd")).code, -2); }},
        {"a folder", [&] { ASSERT_NE(OpenStatus(dir.path().string()).has_os_error, 0u); }},
    };
    for (const Damage &damage : damages) {
        for (const auto &[name, operation] : operations) {
            SCOPED_TRACE(std::string(damage.name) + ", " + name);
            qltest::WriteFile(target, damage.bytes);
            QlVhdClearLastError();
            const QlStatus fresh = operation();  // inspect, check and repair report damage as findings
            if (std::string(name).starts_with("open")) {
                EXPECT_EQ(fresh.code, -87) << "a failed check with nothing pending";
                EXPECT_EQ(fresh.has_os_error, 0u);
            }
            for (const auto &[what, fail] : earlier) {
                SCOPED_TRACE(std::string("after ") + what);
                qltest::WriteFile(target, damage.bytes);
                fail();
                const QlStatus later = operation();
                EXPECT_EQ(later.code, fresh.code) << "line " << later.line << " of " << later.file;
                EXPECT_EQ(std::memcmp(&later, &fresh, sizeof later), 0) << "the whole record";
            }
        }
    }
}

}  // namespace

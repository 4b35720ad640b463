// A creation that reports success has made the image durable: its bytes
// (a power cut right after the call keeps an image that opens) and its name
// (the folder that holds it is synced after the file's last write).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "support/fake_syscalls.h"
#include "support/powerloss.h"
#include "support/test_support.h"

namespace {

// 2048 sectors of 512 bytes make a 1 MiB disk, which the 64-sector blocks used below split into 32
// blocks.
constexpr uint64_t kSectors = 2048;

struct Kind {
    const char *name;
    uint32_t disk_type;
};

// The names become test name suffixes, so they must be unique and hold only letters, digits or
// underscores. Type 4 is the one the fixture tests for to decide whether a parent is needed.
constexpr Kind kKinds[] = {{"fixed", 2}, {"dynamic", 3}, {"differencing", 4}};

using Events = std::vector<qltest::CallRecorder::Event>;

class CreateDurability : public ::testing::TestWithParam<Kind> {
  protected:
    // Only a differencing image needs a parent. It is filled with 0x5A, not zeros, so that a child
    // that lost its link to the parent cannot pass for one that reads through it. All of this
    // happens before a test body installs its power cut or call log, so only creation itself is
    // observed.
    void SetUp() override {
        parent_ = dir_.file("parent.vhd");
        image_ = dir_.file("image.vhd");
        if (GetParam().disk_type != 4) return;
        const QlVhdCreateParams params = qltest::CreateParams(3, kSectors, 64);
        ASSERT_EQ(QlVhdCreate(parent_.c_str(), &params).code, 0);
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(4);
        ASSERT_EQ(QlVhdOpen(parent_.c_str(), &options, &image).code, 0);
        parent_disk_ = std::vector<uint8_t>(kSectors * 512, 0x5A);
        ASSERT_EQ(QlVhdWrite(image, parent_disk_.data(), 0, static_cast<uint32_t>(parent_disk_.size())).code, 0);
        QlVhdClose(image);
    }

    QlStatus Create(const std::string &path) const {
        const QlVhdCreateParams params =
            qltest::CreateParams(GetParam().disk_type, kSectors, 64, GetParam().disk_type == 4 ? parent_.c_str() : nullptr);
        return QlVhdCreate(path.c_str(), &params);
    }

    // What creating `path` did to files and folders, in order; a relative path
    // is taken from the image's folder.
    [[nodiscard]] Events CallsOfCreating(const std::string &path) const {
        const std::filesystem::path before = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        QlStatus status{};
        Events events;
        {
            const qltest::CallRecorder calls;
            status = Create(path);
            events = calls.events();
        }
        std::filesystem::current_path(before);
        EXPECT_EQ(status.code, 0) << path;
        return events;
    }

    qltest::TempDir dir_;
    std::string parent_;
    std::string image_;
    std::vector<uint8_t> parent_disk_;
};

TEST_P(CreateDurability, ImageSurvivesAPowerCutRightAfterSuccess) {
    {
        // The block ends this object's life before the image is reopened, so the check below reads
        // what was left on disk after the cut.
        qltest::PowerLoss power(qltest::PowerLoss::kNever, qltest::Survival::kNone, 1);
        ASSERT_EQ(Create(image_).code, 0);
        power.FailNow();
        power.Settle();
    }
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(4, true);
    const QlStatus status = QlVhdOpen(image_.c_str(), &options, &image);
    ASSERT_EQ(status.code, 0) << "the created image is gone after the cut";
    const std::vector<uint8_t> disk = qltest::ReadWholeDisk(image);
    QlVhdClose(image);
    // A new fixed or dynamic image must read as 1 MiB of zeros; a new child must show the parent's
    // 0x5A bytes.
    const std::vector<uint8_t> expected = GetParam().disk_type == 4 ? parent_disk_ : std::vector<uint8_t>(kSectors * 512);
    EXPECT_TRUE(disk == expected);
}

// Where the file is flushed after its last write or change of length; the
// number of events (and a failure) when it is not.
size_t FileFlushAfterItsLastChange(const Events &events, const std::string &file) {
    const std::string wanted = qltest::LibraryPath(file);
    const auto is_file = [&](const qltest::CallRecorder::Event &event) { return qltest::LibraryPath(event.path) == wanted; };
    size_t last_change = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
        const bool change = events[i].call == qltest::Call::kPwrite || events[i].call == qltest::Call::kFtruncate;
        if (change && is_file(events[i])) last_change = i;
    }
    EXPECT_LT(last_change, events.size()) << "creation wrote nothing to " << file;
    for (size_t i = last_change + 1; i < events.size(); ++i) {
        if (events[i].call == qltest::Call::kFsync && is_file(events[i])) return i;
    }
    ADD_FAILURE() << "the file is not flushed after its last write";
    return events.size();
}

// The folder that names the new file is synced after the file.
void ExpectFolderSyncedAfter(const Events &events, size_t file_flush, const std::string &folder) {
    bool folder_synced = false;
    for (size_t i = file_flush + 1; i < events.size(); ++i) {
        folder_synced = folder_synced || (events[i].folder && events[i].call == qltest::Call::kFsync &&
                                          std::filesystem::equivalent(events[i].path, folder));
    }
    EXPECT_TRUE(folder_synced) << "the folder holding the new file is not synced after the file";
}

TEST_P(CreateDurability, FileIsFlushedAfterItsLastWrite) {
    // By an absolute path and by one relative to the working folder.
    for (const std::string &path : {image_, std::string("relative.vhd")}) {
        SCOPED_TRACE(path);
        (void)FileFlushAfterItsLastChange(CallsOfCreating(path), path == image_ ? image_ : dir_.file(path));
    }
}

TEST_P(CreateDurability, FileThenFolderAreSynced) {
    const Events events = CallsOfCreating(image_);
    ExpectFolderSyncedAfter(events, FileFlushAfterItsLastChange(events, image_), dir_.path().string());
}

TEST_P(CreateDurability, RelativePathSyncsTheWorkingFolder) {
    const Events events = CallsOfCreating("relative.vhd");
    ExpectFolderSyncedAfter(events, FileFlushAfterItsLastChange(events, dir_.file("relative.vhd")), dir_.path().string());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CreateDurability, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &param) { return std::string(param.param.name); });

}  // namespace

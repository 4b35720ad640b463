// A creation that reports success has made the image durable: its bytes
// (a power cut right after the call keeps an image that opens) and its name
// (the folder that holds it is synced after the file's last write).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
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

// What creation did to files and folders, in order.
class CallLog {
  public:
    // The hooks are plain function pointers without a context argument, so they reach this object
    // through static pointers. Those are set before the table entries are replaced, and only one
    // log may exist at a time.
    CallLog() {
        log_ = &events_;
        next_ = &syscalls_.next();
        syscalls_.table().open = Open;
        syscalls_.table().pwrite = Pwrite;
        syscalls_.table().fsync = Fsync;
        syscalls_.table().ftruncate = Ftruncate;
    }
    ~CallLog() {
        log_ = nullptr;
        next_ = nullptr;
    }
    CallLog(const CallLog &) = delete;
    CallLog &operator=(const CallLog &) = delete;

    struct Event {
        std::string what;  // "write", "fsync", "truncate"
        std::string path;  // absolute, as the working folder was at the open
        bool folder = false;
    };
    [[nodiscard]] const std::vector<Event> &events() const { return events_; }

  private:
    struct Descriptor {
        std::string path;
        bool folder = false;
    };
    // Only successful opens are recorded. A descriptor number that the system hands out again
    // simply replaces the older entry, so closes need no hook. The path is made absolute here
    // because the working folder may change before the events are checked.
    static int Open(const char *path, int flags, mode_t mode) {
        const int fd = next_->open(path, flags, mode);
        if (fd >= 0) descriptors_[fd] = {std::filesystem::absolute(path).lexically_normal().string(), (flags & O_DIRECTORY) != 0};
        return fd;
    }
    static void Add(const char *what, int fd) {
        // The event copies the path, so later reuse of the descriptor leaves it unchanged. A
        // descriptor that Open never saw gets an empty path and counts as no folder.
        const Descriptor &d = descriptors_[fd];
        log_->push_back({what, d.path, d.folder});
    }
    // Like the other hooks, this logs before forwarding, so the log holds attempts in call order,
    // failed ones included.
    static ssize_t Pwrite(int fd, const void *buf, size_t count, off_t offset) {
        Add("write", fd);
        return next_->pwrite(fd, buf, count, offset);
    }
    static int Fsync(int fd) {
        Add("fsync", fd);
        return next_->fsync(fd);
    }
    static int Ftruncate(int fd, off_t length) {
        Add("truncate", fd);
        return next_->ftruncate(fd, length);
    }

    inline static std::vector<Event> *log_ = nullptr;
    inline static const QlOsSyscalls *next_ = nullptr;
    inline static std::map<int, Descriptor> descriptors_;
    std::vector<Event> events_;
    qltest::ScopedSyscalls syscalls_;
};

// The file is synced after its last change, then the folder that names it.
void ExpectDurableOrder(const std::vector<CallLog::Event> &events, const std::string &file, const std::string &folder) {
    size_t last_change = 0;
    bool changed = false;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].path == file && events[i].what != "fsync") {
            last_change = i;
            changed = true;
        }
    }
    ASSERT_TRUE(changed) << "creation wrote nothing to " << file;
    // The list's size stands for "not found". Stopping at the first sync after the last change
    // lets every later folder sync count.
    size_t file_sync = events.size();
    for (size_t i = last_change + 1; i < events.size() && file_sync == events.size(); ++i) {
        if (events[i].path == file && events[i].what == "fsync") file_sync = i;
    }
    ASSERT_LT(file_sync, events.size()) << "the file is not synced after its last write";
    bool folder_synced = false;
    for (size_t i = file_sync + 1; i < events.size(); ++i) {
        // The folder is compared by identity, since its logged path may be spelled differently,
        // for instance with a trailing slash. The folder must still exist at this point.
        folder_synced = folder_synced || (events[i].folder && events[i].what == "fsync" &&
                                          std::filesystem::equivalent(events[i].path, folder));
    }
    EXPECT_TRUE(folder_synced) << "the folder holding the new file is not synced after the file";
}

TEST_P(CreateDurability, FileThenFolderAreSynced) {
    CallLog log;
    ASSERT_EQ(Create(image_).code, 0);
    ExpectDurableOrder(log.events(), image_, dir_.path().string());
}

TEST_P(CreateDurability, RelativePathSyncsTheWorkingFolder) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    QlStatus status{};
    std::vector<CallLog::Event> events;
    {
        CallLog log;
        status = Create("relative.vhd");
        events = log.events();
    }
    // The working folder belongs to the whole process, so it is restored before any assertion can
    // leave the test.
    std::filesystem::current_path(before);
    ASSERT_EQ(status.code, 0);
    ExpectDurableOrder(events, dir_.file("relative.vhd"), dir_.path().string());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CreateDurability, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &param) { return std::string(param.param.name); });

}  // namespace

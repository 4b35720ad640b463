// Sharing of image files between processes, and independent images used
// from several threads of one process at the same time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qlos_win/ql_status.h"
#include "qlvhd/qlvhd.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kSharingViolation = -32;
constexpr uint32_t kSector = 512;

void Create(const std::string &path, uint32_t type, uint64_t sectors, uint32_t block_sectors,
            const std::string &parent = {}) {
    const QlVhdCreateParams params{0, 1, sectors, type, block_sectors, parent.empty() ? nullptr : parent.c_str(), 0};
    const QlStatus status = QlVhdCreate(path.c_str(), &params);
    ASSERT_EQ(status.code, 0) << "create " << path << " at " << status.file << ":" << status.line;
}

// Opens an image in a child process and keeps it open until destroyed.
class HeldElsewhere {
  public:
    HeldElsewhere(const std::string &path, bool read_only) {
        if (pipe(ready_) != 0 || pipe(release_) != 0) throw std::runtime_error("pipe failed");
        child_ = fork();
        if (child_ == 0) Hold(path, read_only);
        close(ready_[1]);
        close(release_[0]);
        if (read(ready_[0], &opened_, sizeof(opened_)) != sizeof(opened_)) opened_ = INT32_MIN;
    }
    ~HeldElsewhere() {
        const char go = 1;
        (void)!write(release_[1], &go, 1);
        close(release_[1]);
        close(ready_[0]);
        int status = 0;
        waitpid(child_, &status, 0);
    }
    HeldElsewhere(const HeldElsewhere &) = delete;
    HeldElsewhere &operator=(const HeldElsewhere &) = delete;
    [[nodiscard]] int32_t open_code() const { return opened_; }

  private:
    [[noreturn]] void Hold(const std::string &path, bool read_only) {
        close(ready_[0]);
        close(release_[1]);
        const QlVhdOpenOptions options = qltest::Options(2, read_only);
        QlVhdImage *image = nullptr;
        const int32_t code = QlVhdOpen(path.c_str(), &options, &image).code;
        (void)!write(ready_[1], &code, sizeof(code));
        char go = 0;
        (void)!read(release_[0], &go, 1);
        QlVhdClose(image);
        _exit(0);
    }

    int ready_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    pid_t child_ = -1;
    int32_t opened_ = INT32_MIN;
};

struct SharingCase {
    const char *held;  // file opened by the other process
    bool held_read_only;
    const char *opened;  // file opened here meanwhile
    bool opened_read_only;
    int32_t expected;
};

class ProcessSharing : public ::testing::TestWithParam<SharingCase> {};

TEST_P(ProcessSharing, OpenWhileHeldByAnotherProcess) {
    const SharingCase &c = GetParam();
    qltest::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Create(dir.file("parent.vhd"), 3, 2048, 16));
    ASSERT_NO_FATAL_FAILURE(Create(dir.file("child.vhd"), 4, 0, 16, dir.file("parent.vhd")));
    const QlVhdOpenOptions options = qltest::Options(2, c.opened_read_only);
    QlVhdImage *image = nullptr;
    {
        HeldElsewhere held(dir.file(c.held), c.held_read_only);
        ASSERT_EQ(held.open_code(), 0);
        const QlStatus status = QlVhdOpen(dir.file(c.opened).c_str(), &options, &image);
        EXPECT_EQ(status.code, c.expected);
        if (status.code == kSharingViolation) {
            EXPECT_STREQ(status.file, "qlos_win.cpp");
            EXPECT_EQ(status.os_error, 32u);
            EXPECT_EQ(status.has_os_error, 1u);
        }
        QlVhdClose(image);
        image = nullptr;
    }
    // Once the other process has let go, the open succeeds; but a parent that
    // was open for writing carries a new Time Stamp, which its child refuses.
    const bool parent_rewritten = std::string(c.held) == "parent.vhd" && !c.held_read_only;
    const bool refused = parent_rewritten && std::string(c.opened) == "child.vhd";
    QlOsSetLastError(0);
    const QlStatus again = QlVhdOpen(dir.file(c.opened).c_str(), &options, &image);
    EXPECT_EQ(again.code, refused ? -87 : 0);
    QlVhdClose(image);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ProcessSharing,
    ::testing::Values(SharingCase{"parent.vhd", false, "parent.vhd", false, kSharingViolation},
                      SharingCase{"parent.vhd", false, "parent.vhd", true, kSharingViolation},
                      SharingCase{"parent.vhd", true, "parent.vhd", false, kSharingViolation},
                      SharingCase{"parent.vhd", true, "parent.vhd", true, 0},
                      // A child opens its parent read-only, shared with readers only.
                      SharingCase{"parent.vhd", false, "child.vhd", false, kSharingViolation},
                      SharingCase{"parent.vhd", false, "child.vhd", true, kSharingViolation},
                      SharingCase{"parent.vhd", true, "child.vhd", false, 0},
                      SharingCase{"child.vhd", false, "parent.vhd", false, kSharingViolation},
                      SharingCase{"child.vhd", false, "parent.vhd", true, 0},
                      SharingCase{"child.vhd", true, "child.vhd", true, 0}));

// One thread's image: random writes checked by reads against a model, a
// flush, a close, and a read-only reopen that must show the model.
void UseImage(const std::string &path, std::vector<uint8_t> model, uint64_t seed, std::string *failure) {
    const auto fail = [&](const std::string &what, const QlStatus &status) {
        *failure = path + ": " + what + " code " + std::to_string(status.code) + " at " + status.file + ":" +
                   std::to_string(status.line);
    };
    std::mt19937_64 rng(seed);
    QlVhdImage *image = nullptr;
    const QlVhdOpenOptions options = qltest::Options(2);
    QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    if (status.code != 0) return fail("open", status);
    std::vector<uint8_t> readback;
    for (int i = 0; i < 300 && failure->empty(); ++i) {
        const uint64_t sectors = 1 + rng() % 40;
        const uint64_t offset = rng() % (model.size() / kSector - sectors + 1) * kSector;
        const auto length = static_cast<uint32_t>(sectors * kSector);
        const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, length);
        if ((status = QlVhdWrite(image, bytes.data(), offset, length)).code != 0) fail("write", status);
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
        const uint64_t probe = rng() % (model.size() / kSector - sectors + 1) * kSector;
        readback.resize(length);
        if ((status = QlVhdRead(image, readback.data(), probe, length)).code != 0) fail("read", status);
        if (std::memcmp(readback.data(), model.data() + probe, length) != 0) *failure = path + ": read differs";
        if (i % 50 == 49 && (status = QlVhdFlush(image)).code != 0) fail("flush", status);
    }
    QlVhdClose(image);
    image = nullptr;
    const QlVhdOpenOptions read_only = qltest::Options(2, true);
    readback.resize(model.size());
    if ((status = QlVhdOpen(path.c_str(), &read_only, &image)).code != 0) {
        fail("reopen", status);
    } else if ((status = QlVhdRead(image, readback.data(), 0, static_cast<uint32_t>(readback.size()))).code != 0) {
        fail("read after reopen", status);
    } else if (readback != model) {
        *failure = path + ": reopened image differs";
    }
    QlVhdClose(image);
}

TEST(ThreadedImages, IndependentImagesAtTheSameTime) {
    constexpr uint64_t kDiskSectors = 4096;
    qltest::TempDir dir;
    // Two dynamic images, and two differencing children of one parent that
    // each child opens on its own, shared read-only.
    const std::string parent = dir.file("parent.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(parent, 3, kDiskSectors, 8));
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> models;
    for (int i = 0; i < 4; ++i) {
        paths.push_back(dir.file("image" + std::to_string(i) + ".vhd"));
        const bool child = i >= 2;
        ASSERT_NO_FATAL_FAILURE(Create(paths.back(), child ? 4 : 3, kDiskSectors, 8u << i, child ? parent : ""));
        models.emplace_back(kDiskSectors * kSector, 0);
    }
    std::vector<std::string> failures(paths.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < paths.size(); ++i) {
        threads.emplace_back(UseImage, paths[i], models[i], 100 + i, &failures[i]);
    }
    for (std::thread &t : threads) t.join();
    for (const std::string &failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace

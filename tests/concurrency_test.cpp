// Sharing of image files between processes, independent images used from
// several threads of one process at the same time, and one image opened for
// concurrent use (QLVHD_OPEN_CONCURRENT) that several threads read, write and
// flush at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qlos_win/ql_status.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

// The library returns Win32 error numbers negated: 32 is ERROR_SHARING_VIOLATION, which the
// sharing test also sees unnegated in os_error.
constexpr int32_t kSharingViolation = -32;
constexpr uint32_t kSector = 512;

void Create(const std::string &path, uint32_t type, uint64_t sectors, uint32_t block_sectors,
            const std::string &parent = {}) {
    // A failed ASSERT in here leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. An empty parent is passed as a null pointer, and
    // differencing images pass 0 sectors because their size comes from the parent.
    const QlVhdCreateParams params{0, 1, sectors, type, block_sectors, parent.empty() ? nullptr : parent.c_str(), 0};
    const QlStatus status = QlVhdCreate(path.c_str(), &params);
    ASSERT_EQ(status.code, 0) << "create " << path << " at " << status.file << ":" << status.line;
}

// Opens an image in a child process and keeps it open until destroyed.
class HeldElsewhere {
  public:
    // The child reports over ready_ and waits on release_. Because the read of the open's code
    // blocks, the constructor returns only when the other process has the image open or has failed
    // to open it. Each side closes the ends it does not use; if the parent kept ready_[1], the
    // death of the child would give no end of file and the read would hang.
    HeldElsewhere(const std::string &path, bool read_only) {
        if (pipe(ready_) != 0 || pipe(release_) != 0) throw std::runtime_error("pipe failed");
        child_ = fork();
        if (child_ == 0) Hold(path, read_only);
        close(ready_[1]);
        close(release_[0]);
        if (read(ready_[0], &opened_, sizeof(opened_)) != sizeof(opened_)) opened_ = INT32_MIN;
    }
    // Waiting for the child, not just telling it to go, is what the next open depends on: when the
    // destructor returns, the other process has closed the image and ended, so its locks are gone.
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
    // Runs in the forked child, where returning would carry on with a second copy of the test.
    // _exit also leaves out exit handlers and unflushed stdio buffers inherited from the parent,
    // which the parent will deal with itself.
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
    // Only the combination of a parent held for writing and a child opened afterwards fails here;
    // -87 is the negated Win32 ERROR_INVALID_PARAMETER. In every other case the first refusal must
    // not leave anything behind that blocks the second open.
    const bool refused = parent_rewritten && std::string(c.opened) == "child.vhd";
    QlOsSetLastError(0);
    const QlStatus again = QlVhdOpen(dir.file(c.opened).c_str(), &options, &image);
    EXPECT_EQ(again.code, refused ? -87 : 0);
    QlVhdClose(image);
}

// In these cases two opens of one file coexist only when both are read-only. An open child counts
// as a reader of its parent, even if the child itself is writable: the parent can then be opened
// read-only but not for writing.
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
    // Failures go into a string that belongs to this thread alone and are compared by the main
    // thread after the join, so the worker needs neither gtest assertions nor a lock. A non-empty
    // string also ends the loop.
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
        // The read goes to a place of its own, not to the bytes just written, so it also meets
        // data from earlier rounds and sectors that were never written, which must read as zero.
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
        // Block sizes grow with i: 8, 16, 32 and 64 sectors. Images 2 and 3 are the children. The
        // parent is created but never filled, so a model of zeros is right for them too.
        ASSERT_NO_FATAL_FAILURE(Create(paths.back(), child ? 4 : 3, kDiskSectors, 8u << i, child ? parent : ""));
        models.emplace_back(kDiskSectors * kSector, 0);
    }
    std::vector<std::string> failures(paths.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < paths.size(); ++i) {
        // Each thread gets copies of the path and model and a pointer to its own entry in
        // failures. That vector has its full size before the first thread starts, so the pointers
        // stay valid.
        threads.emplace_back(UseImage, paths[i], models[i], 100 + i, &failures[i]);
    }
    for (std::thread &t : threads) t.join();
    for (const std::string &failure : failures) EXPECT_EQ(failure, "");
}

// ---- one image, several threads -------------------------------------------------
// Four threads on one image: each owns some sectors, reads and writes them
// and checks every read of them against its own part of the model, while all
// of them also write the last sectors of the disk, which nobody owns. The
// first half of the disk is dealt out by 4 KiB within each block (threads
// share blocks and bitmap sectors), the second by whole blocks.
namespace shared_image {

constexpr int kThreads = 4;
constexpr uint64_t kDiskSectors = 4096;
constexpr uint32_t kBlockSectors = 16;
constexpr uint64_t kContested = 64;
// The contested part is sectors 4032 to 4095 and the first half ends at sector 2016, a multiple of
// the 16-sector block, so no block mixes the two ways of dealing out sectors.
constexpr uint64_t kHalf = (kDiskSectors - kContested) / 2;
constexpr int kOperations = 500;

// Sectors 96 to 111 form one block: 96 to 103 give 12 % 4 = thread 0 and 104 to 111 give thread 1,
// so two threads share it. Sector 2016 gives 126 % 4 = thread 2, which owns that block whole.
// Contested sectors give -1, which matches no thread's index.
int Owner(uint64_t sector) {
    if (sector >= kDiskSectors - kContested) return -1;
    if (sector < kHalf) return static_cast<int>(sector / 8 % kThreads);
    return static_cast<int>(sector / kBlockSectors % kThreads);
}

// A contested sector as one write leaves it: the writer's tag, then bytes
// that follow from the tag and the sector, so that a sector mixed from two
// writes does not pass for either.
void TaggedSector(uint64_t tag, uint64_t sector, uint8_t *out) {
    std::memcpy(out, &tag, sizeof tag);
    // Sector numbers are below 4096, so the shift by 40 loses no bits. Mixing in the sector gives
    // each sector of one write different bytes, so data that landed in the wrong sector is
    // noticed. The multiplication wraps modulo 2^64, which is defined for unsigned values, and the
    // top byte of each step is used.
    uint64_t x = tag ^ (sector << 40);
    for (uint32_t i = sizeof tag; i < kSector; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        out[i] = static_cast<uint8_t>(x >> 56);
    }
}

bool TaggedOrZero(const uint8_t *bytes, uint64_t sector) {
    uint64_t tag = 0;
    std::memcpy(&tag, bytes, sizeof tag);
    // A zero tag passes only if the whole sector is zero. Otherwise the upper half must be a
    // thread index plus one, 1 to 4, as Run builds it, and the other 504 bytes must follow from
    // tag and sector.
    if (tag == 0) return std::all_of(bytes, bytes + kSector, [](uint8_t b) { return b == 0; });
    if ((tag >> 32) == 0 || (tag >> 32) > kThreads) return false;
    uint8_t want[kSector];
    TaggedSector(tag, sector, want);
    return std::memcmp(bytes, want, kSector) == 0;
}

struct Worker {
    int index = 0;
    QlVhdImage *image = nullptr;
    std::vector<uint8_t> *model = nullptr;  // this thread touches only the bytes of its own sectors
    std::string failure;

    void Fail(const std::string &what, const QlStatus &status) {
        if (failure.empty()) {
            failure = "thread " + std::to_string(index) + ": " + what + " code " + std::to_string(status.code) +
                      " at " + status.file + ":" + std::to_string(status.line);
        }
    }

    // A run of this thread's sectors from a random one of them, at most `most` long.
    std::pair<uint64_t, uint64_t> OwnRun(std::mt19937_64 &rng, uint64_t most) {
        // A start owned by another thread is moved on, wrapping within the owned part, until it
        // belongs to this one. The run then stops at the first foreign sector; contested sectors
        // return -1, so it cannot cross into them. Neighbouring shares differ in owner, so a run
        // has at most 8 sectors in the first half and 16 in the second, below the 24 that WriteOwn
        // allows.
        uint64_t first = rng() % (kDiskSectors - kContested);
        while (Owner(first) != index) first = (first + 1) % (kDiskSectors - kContested);
        uint64_t count = 1;
        while (count < most && Owner(first + count) == index) ++count;
        return {first, 1 + rng() % count};
    }

    void WriteOwn(std::mt19937_64 &rng) {
        const auto [first, count] = OwnRun(rng, 24);
        const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, count * kSector);
        const QlStatus status = QlVhdWrite(image, bytes.data(), first * kSector, static_cast<uint32_t>(bytes.size()));
        if (status.code != 0) return Fail("write", status);
        std::copy(bytes.begin(), bytes.end(), model->begin() + static_cast<std::ptrdiff_t>(first * kSector));
    }

    void WriteContested(std::mt19937_64 &rng, uint64_t tag) {
        const uint64_t count = 1 + rng() % 4;
        const uint64_t first = kDiskSectors - kContested + rng() % (kContested - count + 1);
        std::vector<uint8_t> bytes(count * kSector);
        for (uint64_t i = 0; i < count; ++i) TaggedSector(tag, first + i, bytes.data() + i * kSector);
        const QlStatus status = QlVhdWrite(image, bytes.data(), first * kSector, static_cast<uint32_t>(bytes.size()));
        if (status.code != 0) Fail("contested write", status);
    }

    // Any range of the disk; the sectors of this thread must hold what it wrote last.
    void ReadAny(std::mt19937_64 &rng) {
        const uint64_t count = 1 + rng() % 32;
        const uint64_t first = rng() % (kDiskSectors - count + 1);
        std::vector<uint8_t> got(count * kSector);
        const QlStatus status = QlVhdRead(image, got.data(), first * kSector, static_cast<uint32_t>(got.size()));
        if (status.code != 0) return Fail("read", status);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t sector = first + i;
            // Other threads may be writing their sectors during this read, so neither old nor new
            // content can be expected of them here; reading them still loads the image with
            // overlapping requests. Owned sectors of every thread are compared after the reopen.
            if (Owner(sector) != index) continue;
            if (std::memcmp(got.data() + i * kSector, model->data() + sector * kSector, kSector) != 0) {
                failure = "thread " + std::to_string(index) + ": sector " + std::to_string(sector) +
                          " does not hold what the thread wrote there";
                return;
            }
        }
    }

    void Run(uint64_t seed) {
        std::mt19937_64 rng(seed);
        for (int i = 0; i < kOperations && failure.empty(); ++i) {
            const uint64_t roll = rng() % 100;
            if (roll < 45) {
                WriteOwn(rng);
            } else if (roll < 85) {
                ReadAny(rng);
            } else if (roll < 95) {
                // Thread 0's first operation would give 0x100000001. The index plus one keeps the
                // tag from being zero and apart from other threads' tags; i + 1 tells this
                // thread's writes apart.
                WriteContested(rng, (uint64_t(index) + 1) << 32 | static_cast<uint32_t>(i + 1));
            } else if (roll < 98) {
                if (const QlStatus status = QlVhdFlush(image); status.code != 0) Fail("flush", status);
            } else {
                uint64_t run = 0;
                uint8_t allocated = 0;
                // The start can be any sector, so the 64 sectors asked for may reach past the end
                // of the disk. The query still has to succeed there, and a run of 0 counts as a
                // failure since a caller stepping by it would never advance.
                const uint64_t offset = rng() % kDiskSectors * kSector;
                if (const QlStatus status = QlVhdQueryAllocation(image, offset, kSector * 64, &run, &allocated);
                    status.code != 0 || run == 0) {
                    Fail("allocation query", status);
                }
            }
        }
    }
};

struct SharedCase {
    const char *name;
    uint32_t type;  // 2 fixed, 3 dynamic, 4 differencing over a dynamic parent
    bool unbuffered;
};

void PrintTo(const SharedCase &c, std::ostream *os) { *os << c.name; }

class ThreadedConcurrentImage : public ::testing::TestWithParam<SharedCase> {};

// Blocks of data here and there (every third block, and a few sectors of
// others), so that requests meet placed blocks, free ones and the window.
void Prefill(QlVhdImage *image, std::vector<uint8_t> &model, std::mt19937_64 &rng) {
    for (uint64_t block = 0; block < kDiskSectors / kBlockSectors; ++block) {
        // Block 0 is filled whole, block 1 gets 3 sectors, and block 2 is not written. Where both
        // rules apply, as for block 15, the first one wins and the block is filled.
        const uint64_t count = block % 3 == 0 ? kBlockSectors : (block % 7 == 1 ? 3 : 0);
        if (count == 0) continue;
        const uint64_t offset = block * kBlockSectors * kSector;
        const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, count * kSector);
        ASSERT_EQ(QlVhdWrite(image, bytes.data(), offset, static_cast<uint32_t>(bytes.size())).code, 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

TEST_P(ThreadedConcurrentImage, ThreadsReadAndWriteOneImageAtOnce) {
    const SharedCase &c = GetParam();
    qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    std::vector<uint8_t> model(kDiskSectors * kSector, 0);
    std::mt19937_64 rng(c.type * 10 + (c.unbuffered ? 1 : 0));
    const QlVhdOpenOptions options = qltest::Options(2, false, c.unbuffered);
    const QlVhdOpenExtras extras{sizeof(QlVhdOpenExtras), QLVHD_OPEN_CONCURRENT, 0};
    QlVhdImage *image = nullptr;
    // The prefill goes into the parent, and before the child exists: opening the parent for
    // writing changes its time stamp, which a child made earlier would refuse. The model holds for
    // the child as well, because sectors it has not written are read from the parent.
    if (c.type == 4) {
        const std::string parent = dir.file("parent.vhd");
        ASSERT_NO_FATAL_FAILURE(Create(parent, 3, kDiskSectors, kBlockSectors));
        ASSERT_EQ(QlVhdOpen(parent.c_str(), &options, &image).code, 0);
        ASSERT_NO_FATAL_FAILURE(Prefill(image, model, rng));
        QlVhdClose(image);
        ASSERT_NO_FATAL_FAILURE(Create(path, 4, 0, kBlockSectors, parent));
    } else {
        ASSERT_NO_FATAL_FAILURE(Create(path, c.type, kDiskSectors, kBlockSectors));
    }
    const QlStatus opened = QlVhdOpenWith(path.c_str(), &options, &extras, &image);
    ASSERT_EQ(opened.code, 0) << opened.file << ":" << opened.line;
    if (c.type != 4) {
        ASSERT_NO_FATAL_FAILURE(Prefill(image, model, rng));
    }

    std::vector<Worker> workers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The vector has its final size, so references into it stay valid while threads run. seed
        // is drawn in the capture, on the main thread, which keeps rng out of the workers and the
        // seeds in a fixed order.
        workers[i] = Worker{i, image, &model, {}};
        threads.emplace_back([&workers, i, seed = rng()] { workers[i].Run(seed); });
    }
    for (std::thread &thread : threads) thread.join();
    // The close must wait for the joins, since each worker uses the same handle. Check and reopen
    // then see only what reached the file.
    QlVhdClose(image);
    for (const Worker &worker : workers) EXPECT_EQ(worker.failure, "");

    QlVhdCheckSummary summary{};
    ASSERT_EQ(QlVhdCheck(path.c_str(), nullptr, nullptr, &summary).code, 0);
    EXPECT_EQ(summary.result, QLVHD_CHECK_CLEAN);
    const QlVhdOpenOptions read_only = qltest::Options(2, true);
    ASSERT_EQ(QlVhdOpen(path.c_str(), &read_only, &image).code, 0);
    const std::vector<uint8_t> disk = qltest::ReadWholeDisk(image);
    QlVhdClose(image);
    ASSERT_EQ(disk.size(), model.size());
    for (uint64_t sector = 0; sector < kDiskSectors; ++sector) {
        const uint8_t *found = disk.data() + sector * kSector;
        if (Owner(sector) < 0) {
            ASSERT_TRUE(TaggedOrZero(found, sector)) << "contested sector " << sector << " mixes two writes";
        } else {
            ASSERT_EQ(std::memcmp(found, model.data() + sector * kSector, kSector), 0)
                << "sector " << sector << " of thread " << Owner(sector) << " after the reopen";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadedConcurrentImage,
                         ::testing::Values(SharedCase{"Fixed", 2, false}, SharedCase{"Dynamic", 3, false},
                                           SharedCase{"DynamicUnbuffered", 3, true},
                                           SharedCase{"Differencing", 4, false}),
                         [](const ::testing::TestParamInfo<SharedCase> &param) { return param.param.name; });

}  // namespace shared_image

// A block whose bits were all set loses some to a discard; writes into those
// sectors that run side by side with others must set them again in the file.
TEST(ConcurrentImage, WriteAfterDiscardSetsTheBitsAgain) {
    constexpr uint32_t kBlock = 64;  // sectors
    qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(path, 3, kBlock * 4, kBlock));
    const QlVhdOpenOptions options = qltest::Options(2);
    const QlVhdOpenExtras extras{sizeof(QlVhdOpenExtras), QLVHD_OPEN_CONCURRENT, 0};
    QlVhdImage *image = nullptr;
    ASSERT_EQ(QlVhdOpenWith(path.c_str(), &options, &extras, &image).code, 0);
    std::mt19937_64 rng(7);
    const std::vector<uint8_t> block = qltest::RandomBytes(rng, kBlock * kSector);
    ASSERT_EQ(QlVhdWrite(image, block.data(), 0, static_cast<uint32_t>(block.size())).code, 0);  // every bit set
    // Into the placed block: the first sets up the bitmap cache, the next ones run shared and find every bit set.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QlVhdWrite(image, block.data(), 0, 8 * kSector).code, 0);
    ASSERT_EQ(QlVhdDiscard(image, 0, kBlock / 2 * kSector, QLVHD_DISCARD_FREE).code, 0);
    const std::vector<uint8_t> after_discard = qltest::ReadFile(path);
    ASSERT_EQ(QlVhdWrite(image, block.data(), 0, kBlock / 2 * kSector).code, 0);
    QlVhdClose(image);

    // The file's bitmap of block 0: the discard cleared bits, the write set every one again.
    const std::vector<uint8_t> bytes = qltest::ReadFile(path);
    const uint64_t table = qltest::PeekBe64(bytes, 512 + 16);
    const uint64_t bitmap = uint64_t{qltest::PeekBe32(bytes, table)} * kSector;
    ASSERT_LE(bitmap + kBlock / 8, bytes.size());
    ASSERT_LE(bitmap + kBlock / 8, after_discard.size());
    const auto bits = [&](const std::vector<uint8_t> &file) {
        return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(bitmap),
                                    file.begin() + static_cast<std::ptrdiff_t>(bitmap + kBlock / 8));
    };
    ASSERT_NE(bits(after_discard), std::vector<uint8_t>(kBlock / 8, 0xff)) << "the discard cleared no bit";
    EXPECT_EQ(bits(bytes), std::vector<uint8_t>(kBlock / 8, 0xff));
}

}  // namespace

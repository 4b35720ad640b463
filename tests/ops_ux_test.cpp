// The extension calls that the tool and the plugin stand on: QlVhdOpenWith
// (cache window in bytes, reads without a lock), QlVhdQueryAllocation against
// a model of which blocks each image of a chain holds, and QlVhdStatusErrno.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace {

using qltest::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1 << 20;

// std::unique_ptr does not call its deleter on a null pointer, so QlVhdClose runs here only for a
// handle that an open stored.
struct ImageCloser {
    void operator()(QlVhdImage *image) const noexcept { QlVhdClose(image); }
};
using Image = std::unique_ptr<QlVhdImage, ImageCloser>;

// Opens with a first option of 16, which sets the cache size when cache_bytes is 0. The previous
// image in `image` stays open until the new open has returned, and a failed open leaves `image`
// empty.
QlStatus OpenWith(const std::string &path, bool read_only, uint32_t flags, uint64_t cache_bytes, Image &image) {
    const QlVhdOpenOptions options = qltest::Options(16, read_only);
    const QlVhdOpenExtras extras{sizeof(QlVhdOpenExtras), flags, cache_bytes};
    QlVhdImage *opened = nullptr;
    const QlStatus status = QlVhdOpenWith(path.c_str(), &options, &extras, &opened);
    // Whatever pointer the open stored gets an owner first, so the reset on failure closes it
    // instead of leaking it.
    image.reset(opened);
    if (status.code != 0) image.reset();
    return status;
}

// Returns void because ASSERT_EQ leaves the function by a plain return. A caller has to wrap it in
// ASSERT_NO_FATAL_FAILURE, or it runs on without the image. The size is passed on in sectors, so 4
// MiB becomes 8192, and an empty parent becomes a null pointer.
void Create(const std::string &path, uint32_t type, uint64_t bytes, uint32_t block_sectors,
            const std::string &parent = "") {
    const QlVhdCreateParams params =
        qltest::CreateParams(type, bytes / 512, block_sectors, parent.empty() ? nullptr : parent.c_str());
    const QlStatus status = QlVhdCreate(path.c_str(), &params);
    ASSERT_EQ(status.code, 0) << path << ": " << status.file << " line " << status.line;
}

struct Extent {
    uint64_t offset;
    uint64_t length;
    bool allocated;
};

// The disk's runs as the library answers them, asked in pieces of `step`.
std::vector<Extent> Extents(QlVhdImage *image, uint64_t size, uint64_t step, QlStatus *failure = nullptr) {
    std::vector<Extent> runs;
    for (uint64_t offset = 0; offset < size;) {
        uint64_t run = 0;
        uint8_t allocated = 0;
        const QlStatus status = QlVhdQueryAllocation(image, offset, std::min(step, size - offset), &run, &allocated);
        // The runs found before the failure are still returned. A caller that passes no `failure`
        // notices only because the runs end short of the disk.
        if (status.code != 0) {
            if (failure != nullptr) *failure = status;
            return runs;
        }
        // A run of 0 would keep the loop at the same offset forever, and one longer than the rest
        // of the disk would describe bytes that do not exist.
        if (run == 0 || run > size - offset) {
            ADD_FAILURE() << "run " << run << " at " << offset;
            return runs;
        }
        // Joining neighbours of equal state makes the result independent of `step`: two allocated
        // answers of 64 KiB side by side become one run of 128 KiB. Runs in the result therefore
        // alternate between allocated and not.
        if (!runs.empty() && runs.back().allocated == (allocated != 0)) {
            runs.back().length += run;
        } else {
            runs.push_back({offset, run, allocated != 0});
        }
        offset += run;
    }
    return runs;
}

// A chain of random depth and block sizes with random writes; `held` marks,
// per 4 KiB of the disk, whether any image holds the block around it.
struct Chain {
    std::string top;
    uint64_t size = 0;
    std::vector<bool> held;  // per 4 KiB unit
    Bytes disk;              // the model's bytes
};

// Equals the smallest block MakeChain draws, 8 sectors of 512 bytes. Larger blocks are multiples
// of it, so a unit never straddles two blocks and one flag per unit is enough.
constexpr uint64_t kUnit = 4096;

void MakeChain(const TempDir &dir, std::mt19937_64 &rng, Chain &chain) {
    // 8 to 31 MiB plus 0 to 3 sectors, so the disk may end inside a unit. The extra element of
    // `held` covers that tail: 8 MiB + 1536 bytes has 2048 whole units and a partial one at index
    // 2048.
    chain.size = (8 + rng() % 24) * kMiB + (rng() % 4) * 512;
    chain.held.assign(chain.size / kUnit + 1, false);
    chain.disk.assign(chain.size, 0);
    const unsigned depth = 1 + static_cast<unsigned>(rng() % 3);
    std::string parent;
    for (unsigned level = 0; level < depth; ++level) {
        const std::string path = dir.file("level" + std::to_string(level) + ".vhd");
        const uint32_t block_sectors = 8u << (rng() % 10);  // 4 KiB to 2 MiB
        const bool fixed = level == 0 && rng() % 4 == 0;
        // Only the bottom level has no parent, so it is fixed (2) or dynamic (3). Each level above
        // is differencing (4) on the path of the level before.
        ASSERT_NO_FATAL_FAILURE(Create(path, fixed ? 2 : (level == 0 ? 3 : 4), chain.size, block_sectors, parent));
        // Declared inside the loop so that the image is closed before the next level is created on
        // top of it.
        Image image;
        ASSERT_EQ(OpenWith(path, false, 0, 0, image).code, 0) << path;
        // A fixed image counts as one block as large as the disk, so the marking loop below starts
        // at 0 and covers everything.
        const uint64_t block = fixed ? chain.size : uint64_t{block_sectors} * 512;
        for (int w = 0; w < 6; ++w) {
            const uint64_t length = 512 * (1 + rng() % 16);
            // The remainder keeps offset + length below the disk size. The divisor cannot be 0, as
            // the disk has at least 8 MiB and a write at most 8 KiB.
            const uint64_t offset = (rng() % ((chain.size - length) / 512)) * 512;
            Bytes data = qltest::RandomBytes(rng, length);
            data[0] |= 1;  // not all zero
            ASSERT_EQ(QlVhdWrite(image.get(), data.data(), offset, static_cast<uint32_t>(length)).code, 0);
            // Levels are written from the bottom up, so a later copy overwrites an earlier one
            // just as a child's sectors hide its parent's.
            std::copy(data.begin(), data.end(), chain.disk.begin() + static_cast<ptrdiff_t>(offset));
            // Marks whole blocks, not just the bytes written. With 8 KiB blocks, a write of 8192
            // bytes at 12288 touches the blocks at 8192 and 16384 and so marks units 2 to 5. The
            // end is clipped to the disk and rounded up, so a partial last unit counts too.
            for (uint64_t b = offset / block * block; b < offset + length; b += block) {
                const uint64_t end = (std::min(chain.size, b + block) + kUnit - 1) / kUnit;
                for (uint64_t u = b / kUnit; u < end; ++u) chain.held[u] = true;
            }
        }
        if (fixed) std::fill(chain.held.begin(), chain.held.end(), true);
        parent = path;
        chain.top = path;
    }
}

TEST(OpsUxTest, AllocationMatchesTheBlocksTheChainHolds) {
    std::mt19937_64 rng(42);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        Chain chain;
        ASSERT_NO_FATAL_FAILURE(MakeChain(dir, rng, chain));
        Image image;
        ASSERT_EQ(OpenWith(chain.top, true, 0, 0, image).code, 0);
        // Half of the rounds ask for the whole disk at once. The others use pieces of 1 to 5000
        // sectors, which can end in the middle of a block.
        const uint64_t step = rng() % 2 == 0 ? chain.size : 512 * (1 + rng() % 5000);
        const std::vector<Extent> runs = Extents(image.get(), chain.size, step);
        uint64_t covered = 0;
        for (const Extent &run : runs) {
            EXPECT_EQ(run.offset, covered);
            covered += run.length;
            // Every unit of a run has the run's state in the model; holes read as zeros.
            for (uint64_t at = run.offset; at < run.offset + run.length; at += kUnit) {
                ASSERT_EQ(chain.held[at / kUnit], run.allocated) << "at " << at;
            }
            if (!run.allocated) {
                Bytes read(run.length);
                ASSERT_EQ(QlVhdRead(image.get(), read.data(), run.offset, static_cast<uint32_t>(run.length)).code, 0);
                EXPECT_TRUE(std::all_of(read.begin(), read.end(), [](uint8_t b) { return b == 0; }));
            }
        }
        EXPECT_EQ(covered, chain.size);
        // The whole disk still reads as the model says (the runs hide no data).
        EXPECT_EQ(qltest::ReadWholeDisk(image.get()), chain.disk);
    }
}

TEST(OpsUxTest, AllocationRefusesWhatLiesOutsideTheDisk) {
    TempDir dir;
    const std::string path = dir.file("d.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(path, 3, 4 * kMiB, 4096));
    Image image;
    ASSERT_EQ(OpenWith(path, true, 0, 0, image).code, 0);
    uint64_t run = 0;
    // Starts at a value that is neither 0 nor 1, so the last check passes only if a call has
    // stored its answer.
    uint8_t allocated = 9;
    // The first offset behind the disk is already outside. A length of 0, a null image and a null
    // result pointer get the same code.
    EXPECT_EQ(QlVhdQueryAllocation(image.get(), 4 * kMiB, 512, &run, &allocated).code, -87);
    EXPECT_EQ(QlVhdQueryAllocation(image.get(), 0, 0, &run, &allocated).code, -87);
    EXPECT_EQ(QlVhdQueryAllocation(nullptr, 0, 512, &run, &allocated).code, -87);
    EXPECT_EQ(QlVhdQueryAllocation(image.get(), 0, 512, nullptr, &allocated).code, -87);
    // Offset plus length would wrap around 64 bits here. The call must clip the request to the one
    // sector left, 512 bytes, instead of refusing it or wrapping.
    ASSERT_EQ(QlVhdQueryAllocation(image.get(), 4 * kMiB - 512, UINT64_MAX, &run, &allocated).code, 0);
    EXPECT_EQ(run, 512u);
    EXPECT_EQ(allocated, 0);
}

TEST(OpsUxTest, ReadsWithoutALockWhileAWriterHoldsTheImage) {
    TempDir dir;
    const std::string base = dir.file("base.vhd");
    const std::string child = dir.file("child.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(base, 3, 4 * kMiB, 4096));
    // The size of 0 leaves the child with its parent's size, which the write at 8192 below relies
    // on.
    ASSERT_NO_FATAL_FAILURE(Create(child, 4, 0, 4096, base));
    Image writer;
    ASSERT_EQ(OpenWith(child, false, 0, 0, writer).code, 0);
    const Bytes data(4096, 0x6c);
    ASSERT_EQ(QlVhdWrite(writer.get(), data.data(), 8192, 4096).code, 0);
    // The writer stays open, so the reader, with a handle of its own, depends on the data having
    // reached the file.
    ASSERT_EQ(QlVhdFlush(writer.get()).code, 0);

    Image reader;
    EXPECT_EQ(OpenWith(child, true, 0, 0, reader).code, -32) << "the writer's lock";
    ASSERT_EQ(OpenWith(child, true, QLVHD_OPEN_NO_LOCK, 0, reader).code, 0);
    Bytes read(4096);
    ASSERT_EQ(QlVhdRead(reader.get(), read.data(), 8192, 4096).code, 0);
    EXPECT_EQ(read, data);
    // Only read-only opens go without a lock; unknown flags are refused.
    Image refused;
    EXPECT_EQ(OpenWith(base, false, QLVHD_OPEN_NO_LOCK, 0, refused).code, -87);
    EXPECT_EQ(OpenWith(base, true, 4, 0, refused).code, -87);  // 2 is QLVHD_OPEN_CONCURRENT
    // Inspection and check read without a lock likewise.
    QlVhdInspection *inspection = nullptr;
    EXPECT_EQ(QlVhdInspect(child.c_str(), &inspection).code, -32);
    QlVhdInspectClose(inspection);
    ASSERT_EQ(QlVhdInspectWith(child.c_str(), QLVHD_OPEN_NO_LOCK, &inspection).code, 0);
    // The 4096 bytes at 8192 lie within the first block of 4096 sectors (2 MiB), hence one block.
    EXPECT_EQ(QlVhdInspectInfo(inspection)->blocks_allocated, 1u);
    QlVhdInspectClose(inspection);
    QlVhdCheckSummary summary{};
    EXPECT_EQ(QlVhdCheck(child.c_str(), nullptr, nullptr, &summary).code, -32);
    ASSERT_EQ(QlVhdCheckWith(child.c_str(), QLVHD_OPEN_NO_LOCK, nullptr, nullptr, &summary).code, 0);
    EXPECT_EQ(summary.result, QLVHD_CHECK_CLEAN);
}

// The largest mapping the library makes while it opens and reads an image.
uint64_t LargestMapping(const std::string &path, uint64_t cache_bytes) {
    // Static because the replacement mmap is a lambda without captures and can reach only statics.
    // The value outlives the call, so it is cleared each time; `next` is likewise set anew for
    // each ScopedSyscalls.
    static uint64_t largest = 0;
    largest = 0;
    qltest::ScopedSyscalls syscalls;
    static const QlOsSyscalls *next = nullptr;
    next = &syscalls.next();
    syscalls.table().mmap = [](void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
        largest = std::max<uint64_t>(largest, length);
        return next->mmap(addr, length, prot, flags, fd, offset);
    };
    Image image;
    EXPECT_EQ(OpenWith(path, false, 0, cache_bytes, image).code, 0);
    const Bytes data(kMiB, 0x21);
    EXPECT_EQ(QlVhdWrite(image.get(), data.data(), 0, kMiB).code, 0);
    Bytes read(kMiB);
    EXPECT_EQ(QlVhdRead(image.get(), read.data(), 0, kMiB).code, 0);
    EXPECT_EQ(read, data);
    // Closes the image before `largest` is read, so mappings made during the close count as well.
    image.reset();
    return largest;
}

TEST(OpsUxTest, TheCacheWindowIsSizedInBytes) {
    TempDir dir;
    const std::string path = dir.file("large.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(path, 3, 64 * kMiB, 8192));  // 4 MiB blocks
    const uint64_t by_units = LargestMapping(path, 0);             // 16 blocks
    const uint64_t by_bytes = LargestMapping(path, 9 * kMiB);      // 2 blocks
    const uint64_t one_block = LargestMapping(path, 1);            // never less than one
    // 16 blocks of 4 MiB give at least 64 MiB. 9 MiB holds two whole blocks, so the mapping lies
    // between 8 and 9 MiB. A window of 1 byte is raised to one block, and the bound of 5 MiB rules
    // out a second.
    EXPECT_GE(by_units, 16 * 4 * kMiB);
    EXPECT_LE(by_bytes, 9 * kMiB);
    EXPECT_GE(by_bytes, 8 * kMiB);
    EXPECT_LT(one_block, 5 * kMiB);
    EXPECT_GE(one_block, 4 * kMiB);
}

TEST(OpsUxTest, StatusesInLinuxTerms) {
    const auto status = [](int32_t code, uint32_t os_error, uint32_t has) {
        QlStatus s{};
        s.code = code;
        s.os_error = os_error;
        s.has_os_error = has;
        return s;
    };
    // The system error, when present, can decide over the code: -2 gives ENOENT with error 2 but
    // ENOTDIR with error 3. Without one the code alone is mapped, as -87 to EINVAL.
    const struct {
        QlStatus status;
        int error;
    } cases[] = {
        {status(0, 0, 0), 0},           {status(-2, 2, 1), ENOENT},      {status(-5, 5, 1), EACCES},
        {status(-32, 32, 1), EAGAIN},   {status(-112, 112, 1), ENOSPC},  {status(-87, 0, 0), EINVAL},
        {status(-8, 8, 1), ENOMEM},     {status(-19, 19, 1), EROFS},     {status(-1392, 0, 0), EIO},
        {status(-31, 1117, 1), EIO},    {status(-2, 3, 1), ENOTDIR},     {status(-31, 0, 0), EIO},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QlVhdStatusErrno(c.status), c.error) << c.status.code << " / " << c.status.os_error;
    }
}

// The descriptor that lists the directory is itself counted. That cancels out, since only two
// results are compared with each other.
size_t OpenDescriptors() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

// Every system call of an unlocked open and a full allocation walk failed in
// turn: a clear failure or the answer of a run without faults, no leak.
TEST(OpsUxTest, EveryCallFailedInTurnGivesAFailureOrTheRightAnswer) {
    TempDir dir;
    std::mt19937_64 rng(9);
    Chain chain;
    ASSERT_NO_FATAL_FAILURE(MakeChain(dir, rng, chain));
    // The image closes when the lambda returns, so a caller's injector also sees the calls of the
    // close. `runs` stays untouched if the open fails.
    const auto walk = [&](std::vector<Extent> &runs) {
        Image image;
        QlStatus status = OpenWith(chain.top, true, QLVHD_OPEN_NO_LOCK, 3 * kMiB, image);
        if (status.code != 0) return status;
        QlStatus failure{};
        runs = Extents(image.get(), chain.size, 64 * 1024, &failure);
        return failure;
    };
    std::vector<Extent> expected;
    std::map<qltest::Call, uint64_t> counts;
    {
        // A run without faults gives the expected answer and the number of calls of each kind,
        // which bounds the loop below.
        qltest::FaultInjector injector;
        ASSERT_EQ(walk(expected).code, 0);
        for (const qltest::Call call : qltest::kAllCalls) counts[call] = injector.calls(call);
    }
    unsigned failed = 0;
    for (const qltest::Call call : qltest::kAllCalls) {
        for (uint64_t n = 1; n <= counts[call]; ++n) {
            SCOPED_TRACE(std::string(qltest::CallName(call)) + " #" + std::to_string(n));
            // Counted before the injector exists and again after it is gone, so the counting
            // itself meets no fault.
            const size_t descriptors = OpenDescriptors();
            std::vector<Extent> runs;
            QlStatus status{};
            {
                qltest::FaultInjector injector;
                injector.FailCall(call, n, EIO);
                status = walk(runs);
            }
            if (status.code != 0) {
                ++failed;
            } else {
                // A status of 0 means the injected fault was tolerated, so the answer has to be
                // the full one. As runs adjoin, equal offsets also fix each length but the last.
                ASSERT_EQ(runs.size(), expected.size());
                for (size_t i = 0; i < runs.size(); ++i) {
                    EXPECT_EQ(runs[i].offset, expected[i].offset);
                    EXPECT_EQ(runs[i].allocated, expected[i].allocated);
                }
            }
            EXPECT_EQ(OpenDescriptors(), descriptors);
        }
    }
    // If no injected fault ever surfaced as a failure, the loop would have shown nothing about
    // error paths.
    EXPECT_GT(failed, 0u);
}

}  // namespace

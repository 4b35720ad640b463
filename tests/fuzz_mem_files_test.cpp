// The fuzz targets' in-memory files (fuzz/mem_files.h): sparse files that
// borrow the bytes they are put with, against a plain byte vector as the
// model, and recycled mappings that read as fresh zero pages.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <climits>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuzz/mem_files.h"
#include "qlos_win/qlos_win.h"

namespace {

const QlOsSyscalls &Sys() { return QlOsCurrentSyscalls(); }

std::vector<uint8_t> ReadAll(int fd) {
    struct stat st {};
    EXPECT_EQ(Sys().fstat(fd, &st), 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 100, 0xEE);
    const ssize_t got = Sys().pread(fd, bytes.data(), bytes.size(), 0);
    EXPECT_EQ(got, st.st_size);
    bytes.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
    return bytes;
}

// Random writes (inside, across and far behind the end, whole and partial
// pages), truncations and reads of a file put from borrowed bytes, each
// compared with the model; the borrowed bytes never change.
TEST(MemFiles, SparseFileMatchesAPlainByteVector) {
    qlfuzz::MemFiles files;
    std::mt19937_64 random(7);
    for (int round = 0; round < 40; ++round) {
        files.Reset();
        std::vector<uint8_t> put(random() % 20000);
        for (uint8_t &b : put) b = static_cast<uint8_t>(random() | 1);  // no zeros: a hole shows
        const std::vector<uint8_t> original = put;
        files.Put("f.vhd", put.data(), put.size());
        std::vector<uint8_t> model = put;
        const int fd = Sys().open(qlfuzz::MemFiles::Path("f.vhd").c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        for (int step = 0; step < 60; ++step) {
            const auto kind = static_cast<unsigned>(random() % 10);
            if (kind < 6) {
                const uint64_t far = kind == 0 ? uint64_t{1} << (12 + random() % 14) : 0;
                const uint64_t at = (random() % (model.size() + 9000)) + far;
                std::vector<uint8_t> bytes(kind == 1 ? 4096 * (1 + random() % 3) : random() % 6000);
                for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
                const uint64_t pos = kind == 1 ? at / 4096 * 4096 : at;
                const bool fits = pos + bytes.size() <= qlfuzz::kMaxFileBytes;
                ASSERT_EQ(Sys().pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(pos)),
                          fits ? static_cast<ssize_t>(bytes.size()) : -1);
                if (fits && !bytes.empty()) {
                    if (pos + bytes.size() > model.size()) model.resize(pos + bytes.size(), 0);
                    std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<ptrdiff_t>(pos));
                }
            } else if (kind < 8) {
                const uint64_t length = random() % (model.size() + 12000);
                ASSERT_EQ(Sys().ftruncate(fd, static_cast<off_t>(length)), 0);
                model.resize(length, 0);
            } else {
                const uint64_t at = random() % (model.size() + 100);
                std::vector<uint8_t> got(random() % 10000, 0xEE);
                const ssize_t n = Sys().pread(fd, got.data(), got.size(), static_cast<off_t>(at));
                const uint64_t expected = at >= model.size() ? 0 : std::min<uint64_t>(got.size(), model.size() - at);
                ASSERT_EQ(n, static_cast<ssize_t>(expected));
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, model.begin() + static_cast<ptrdiff_t>(at)));
            }
        }
        ASSERT_EQ(ReadAll(fd), model) << "round " << round;
        ASSERT_EQ(files.Get("f.vhd"), model);
        ASSERT_EQ(put, original);
        ASSERT_EQ(Sys().close(fd), 0);
    }
}

// A write far behind the end takes no memory for the gap, which reads as
// zeros; a file that only shrinks and grows again shows zeros, not the
// bytes it was put with.
TEST(MemFiles, GapsAndRegrowthReadZeros) {
    qlfuzz::MemFiles files;
    const std::vector<uint8_t> put(10000, 0x5A);
    files.Put("g.vhd", put.data(), put.size());
    const int fd = Sys().open(qlfuzz::MemFiles::Path("g.vhd").c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Sys().ftruncate(fd, 5000), 0);
    ASSERT_EQ(Sys().ftruncate(fd, 9000), 0);
    const uint8_t footer[512] = {1, 2, 3};
    const off_t far = off_t{60} << 20;
    ASSERT_EQ(Sys().pwrite(fd, footer, sizeof footer, far), 512);
    struct stat st {};
    ASSERT_EQ(Sys().fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, far + 512);
    std::vector<uint8_t> expected(static_cast<size_t>(far) + 512, 0);
    std::fill(expected.begin(), expected.begin() + 5000, 0x5A);
    std::copy(footer, footer + sizeof footer, expected.begin() + far);
    EXPECT_EQ(ReadAll(fd), expected);
    // Past the size limit a write fails as on a full volume.
    EXPECT_EQ(Sys().pwrite(fd, footer, sizeof footer, static_cast<off_t>(qlfuzz::kMaxFileBytes)), -1);
    ASSERT_EQ(Sys().close(fd), 0);
    files.Reset();
    EXPECT_FALSE(files.Get("g.vhd").has_value());
}

// Compaction punches holes: the range reads as zeros, borrowed bytes and the
// length stay; a range past the end changes nothing; other modes and
// read-only descriptors are refused.
TEST(MemFiles, PunchedHolesReadZerosAndKeepTheLength) {
    qlfuzz::MemFiles files;
    const std::vector<uint8_t> put(3 * 4096 + 100, 0x5A);
    files.Put("p.vhd", put.data(), put.size());
    const std::string path = qlfuzz::MemFiles::Path("p.vhd");
    const int fd = Sys().open(path.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    constexpr int kPunch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    ASSERT_EQ(Sys().fallocate(fd, kPunch, 1000, 5000), 0);
    ASSERT_EQ(Sys().fallocate(fd, kPunch, 3 * 4096, 1 << 20), 0);
    ASSERT_EQ(Sys().fallocate(fd, kPunch, 1 << 20, 4096), 0);
    std::vector<uint8_t> expected = put;
    std::fill(expected.begin() + 1000, expected.begin() + 6000, 0);
    std::fill(expected.begin() + 3 * 4096, expected.end(), 0);
    EXPECT_EQ(ReadAll(fd), expected);
    EXPECT_EQ(Sys().fallocate(fd, 0, 0, 4096), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    const int reader = Sys().open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(Sys().fallocate(reader, kPunch, 0, 4096), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(put, std::vector<uint8_t>(put.size(), 0x5A)) << "the borrowed bytes changed";
    ASSERT_EQ(Sys().close(reader), 0);
    ASSERT_EQ(Sys().close(fd), 0);
    EXPECT_EQ(files.Get("p.vhd"), expected);
}

// Mappings handed back and out again (small ones looked at whole, large
// ones by residency) read as zeros wherever the earlier user wrote.
TEST(MemFiles, RecycledMappingsReadAsZeros) {
    qlfuzz::MemFiles files;
    for (const size_t size : {size_t{4096}, size_t{40000}, size_t{3} << 20}) {
        for (int use = 0; use < 3; ++use) {
            void *pages = Sys().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(pages, MAP_FAILED);
            auto *bytes = static_cast<uint8_t *>(pages);
            EXPECT_TRUE(std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; })) << size << " use " << use;
            for (size_t at = static_cast<size_t>(use) * 1000; at < size; at += 4096 * (use + 1)) bytes[at] = 0x77;
            ASSERT_EQ(Sys().munmap(pages, size), 0);
        }
    }
    files.Reset();
}

// Paths reach the file however they are spelled ("." and ".." parts,
// repeated slashes, relative to the folder); others do not.
TEST(MemFiles, PathsAreResolvedLexically) {
    qlfuzz::MemFiles files;
    const uint8_t byte = 1;
    files.Put("p.vhd", &byte, 1);
    struct Case {
        const char *path;
        bool names_the_file;
    };
    const Case cases[] = {
        {"/qlvhd-mem/p.vhd", true},       {"/qlvhd-mem/./p.vhd", true},  {"/qlvhd-mem//p.vhd", true},
        {"/x/../qlvhd-mem/p.vhd", true},  {"p.vhd", true},               {"./p.vhd", true},
        {"/qlvhd-mem/p.vhd/.", true},     {"/qlvhd-mem/p.vhdx", false},  {"/qlvhd-mem/../p.vhd", false},
        {"/qlvhd-mem/q/../../p.vhd", false}, {"/other/p.vhd", false},    {"/qlvhd-mem/.p.vhd", false},
    };
    for (const Case &c : cases) {
        struct stat st {};
        EXPECT_EQ(Sys().stat(c.path, &st) == 0, c.names_the_file) << c.path;
        char resolved[PATH_MAX];
        const char *got = Sys().realpath(c.path, resolved);
        EXPECT_EQ(got != nullptr, c.names_the_file) << c.path;
        if (got != nullptr) {
            EXPECT_STREQ(got, "/qlvhd-mem/p.vhd") << c.path;
        }
    }
    struct stat st {};
    EXPECT_EQ(Sys().stat("/qlvhd-mem/.", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace

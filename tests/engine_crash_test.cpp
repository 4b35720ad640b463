// Durability of a flush: a child process writes, flushes, writes more without
// flushing (moving its cache window over the old end of the file) and is
// killed; the image must open and hold every byte written before the flush.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/disk_model.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kSector = 512;
constexpr uint64_t kDiskSize = 8 << 20;

struct Write {
    uint64_t offset;
    Bytes data;
};

// The writes of one phase, the same in the child and in the parent.
std::vector<Write> PhaseWrites(std::mt19937_64 &rng, int count) {
    // Both phases come from one generator, so their order matters: each call continues the stream
    // where the last one stopped.
    std::vector<Write> writes;
    for (int i = 0; i < count; ++i) {
        const uint64_t sectors = 1 + rng() % 300;
        // The modulus keeps a write inside the disk. The disk has 16384 sectors, so a 300-sector
        // write starts at sector 16083 at the latest and ends before the last sector.
        const uint64_t first = rng() % (kDiskSize / kSector - sectors);
        writes.push_back({first * kSector, qltest::RandomBytes(rng, sectors * kSector)});
    }
    return writes;
}

// Runs in the forked child: never returns. Exit 0 is never reached on success
// because the parent kills the child once it has reported.
[[noreturn]] void ChildWork(const std::string &path, uint32_t cache_units, const std::vector<Write> &before,
                            const std::vector<Write> &after, int report) {
    const QlVhdOpenOptions options = qltest::Options(cache_units);
    QlVhdImage *image = nullptr;
    // One letter tells the parent how far the child got. It stays 'o' if the open fails, and a
    // failed later write replaces the flush result with 'a'.
    char status = 'o';
    if (QlVhdOpen(path.c_str(), &options, &image).code == 0) {
        status = 'w';
        for (const Write &w : before) {
            // Leaves without reporting, so the parent reads end of file instead of a letter. _exit
            // also skips the exit handlers and stdio buffers copied from the parent by fork.
            if (QlVhdWrite(image, w.data.data(), w.offset, static_cast<uint32_t>(w.data.size())).code != 0) _exit(2);
        }
        status = QlVhdFlush(image).code == 0 ? 'f' : 'F';
        for (const Write &w : after) {
            if (QlVhdWrite(image, w.data.data(), w.offset, static_cast<uint32_t>(w.data.size())).code != 0) status = 'a';
        }
    }
    // Reported only after the later writes have returned, so the kill does not land in the middle
    // of one.
    if (write(report, &status, 1) != 1) _exit(3);
    pause();  // killed here, image still open
    _exit(4);
}

struct CrashCase {
    const char *name;
    uint32_t disk_type;
    uint32_t block_sectors;
    uint32_t cache_units;
};

TEST(EngineCrash, FlushedBytesSurviveSigkill) {
    const CrashCase cases[] = {
        {"dynamic-2MiB-cache-1", 3, 4096, 1},
        {"dynamic-64-cache-2", 3, 64, 2},
        {"differencing-128-cache-2", 4, 128, 2},
        {"differencing-3-cache-0", 4, 3, 0},
    };
    for (const CrashCase &c : cases) {
        for (const uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            std::mt19937_64 rng(seed);
            qltest::TempDir dir;
            qltest::DiskModel base(kDiskSize);
            base.Scatter(rng, 0.1);
            qltest::VhdSpec spec;
            spec.disk_type = 3;
            spec.disk_size = kDiskSize;
            spec.block_sectors = c.block_sectors;
            spec.unique_id = qltest::RandomId(rng);
            std::string path = dir.file("base.vhd");
            (void)qltest::WriteImage(path, spec, base.own_data(), base.own_sectors());
            // Reads the base model through a pointer, so the base must outlive it.
            qltest::DiskModel child(kDiskSize, &base);
            qltest::DiskModel &disk = c.disk_type == 4 ? child : base;
            if (c.disk_type == 4) {
                child.Scatter(rng, 0.05);
                spec.disk_type = 4;
                spec.unique_id = qltest::RandomId(rng);
                // Must run before path is reassigned, since path still names the base image here.
                qltest::LinkToParent(spec, path, "base.vhd");
                path = dir.file("child.vhd");
                (void)qltest::WriteImage(path, spec, child.own_data(), child.own_sectors());
            }
            // Both lists are built before the fork, so the child inherits the same bytes the
            // parent checks against.
            const std::vector<Write> before = PhaseWrites(rng, 60);
            const std::vector<Write> after = PhaseWrites(rng, 60);

            int pipe_fds[2];
            ASSERT_EQ(pipe(pipe_fds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) ChildWork(path, c.cache_units, before, after, pipe_fds[1]);
            // The parent must drop its own write end. Otherwise a child that died early would
            // leave the read below waiting for ever.
            close(pipe_fds[1]);
            char status = 0;
            const ssize_t got = read(pipe_fds[0], &status, 1);
            close(pipe_fds[0]);
            // Comes before the assertions, so a failed one leaves no child behind in pause. An
            // already exited child stays a zombie until waitpid, so the pid still belongs to it.
            kill(pid, SIGKILL);
            int wait_status = 0;
            ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
            ASSERT_EQ(got, 1) << "the child died before reporting";
            ASSERT_EQ(status, 'f') << "child: o open failed, F flush failed, a a later write failed";

            qltest::DiskModel flushed = disk;
            // Applied in the order the child wrote them, so the later of two overlapping writes
            // wins.
            for (const Write &w : before) flushed.Write(w.offset, w.data);
            // Every version that a sector held after the flush may be the one that reached the file.
            std::map<uint64_t, std::vector<const uint8_t *>> later;
            for (const Write &w : after) {
                // Cuts each write into sectors: 1024 bytes at offset 1024 become entries for
                // sectors 2 and 3. The pointers refer into the after list, which must stay
                // unchanged until the comparison ends.
                for (uint64_t at = 0; at < w.data.size(); at += kSector) later[(w.offset + at) / kSector].push_back(&w.data[at]);
            }
            const QlVhdOpenOptions options = qltest::Options(4, true);
            QlVhdImage *image = nullptr;
            const QlStatus st = QlVhdOpen(path.c_str(), &options, &image);
            ASSERT_EQ(st.code, 0) << "the killed image does not open (line " << st.line << " of " << st.file << ")";
            const Bytes disk_bytes = qltest::ReadWholeDisk(image);
            QlVhdClose(image);
            const Bytes expected = flushed.Contents();
            uint64_t lost = 0;
            for (uint64_t s = 0; s < kDiskSize / kSector; ++s) {
                const uint8_t *got_sector = disk_bytes.data() + s * kSector;
                bool ok = std::memcmp(got_sector, expected.data() + s * kSector, kSector) == 0;
                // A sector without later writes gets an empty list here and must match the flushed
                // bytes. Versions are compared as whole sectors, so a mix of two counts as lost.
                for (const uint8_t *version : later[s]) ok = ok || std::memcmp(got_sector, version, kSector) == 0;
                if (!ok) ++lost;
            }
            EXPECT_EQ(lost, 0u) << "sectors that hold neither the flushed nor the later data";
        }
    }
}

}  // namespace

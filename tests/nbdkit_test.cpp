// The nbdkit plugin, driven by real NBD clients (qemu-img, qemu-io, nbdinfo)
// over a Unix socket of a server that each test starts and stops itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/nbd_server.h"
#include "support/test_support.h"

namespace {

using qltest::CommandResult;
using qltest::Quote;
using qltest::ReadFile;
using qltest::RunCommand;
using qltest::TempDir;
using Bytes = std::vector<uint8_t>;

using qltest::Bounded;
using qltest::Spawn;
using Server = qltest::NbdServer;

// Sizes are compared first because std::mismatch walks want for the length of got and would run
// past a shorter want. The failure names the first differing byte: {1, 2, 9} against {1, 2, 3}
// gives "byte 2 is 9 instead of 3".
testing::AssertionResult SameBytes(const Bytes &got, const Bytes &want) {
    if (got.size() != want.size()) {
        return testing::AssertionFailure() << got.size() << " bytes instead of " << want.size();
    }
    const auto [at, wanted] = std::mismatch(got.begin(), got.end(), want.begin());
    if (at == got.end()) return testing::AssertionSuccess();
    // The int conversion prints the byte as a number; a uint8_t would be streamed as a character.
    return testing::AssertionFailure() << "byte " << (at - got.begin()) << " is " << int{*at} << " instead of "
                                       << int{*wanted};
}

// The assertion returns from Check alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
// stop themselves as well.
void Check(const QlStatus &status, const char *what) {
    ASSERT_EQ(status.code, 0) << what << ": " << status.file << " line " << status.line;
}

// Reads the whole disk through the library, opened read-only, as the reference for what a client
// sees. A failed open records a test failure and returns an empty vector, so callers that need
// data also check for emptiness.
Bytes LibraryDisk(const std::string &path) {
    const QlVhdOpenOptions options = qltest::Options(16, true);
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    if (status.code != 0) {
        // A failed open may still have set the pointer, so it is closed on this path as well.
        QlVhdClose(image);
        ADD_FAILURE() << "library cannot open " << path << ": status " << status.code << " (" << status.file
                      << " line " << status.line << ")";
        return {};
    }
    Bytes disk = qltest::ReadWholeDisk(image);
    QlVhdClose(image);
    return disk;
}

// A run of bytes at a byte offset on the disk, not in the image file. It needs no sector
// alignment, but its size must fit the 32-bit length that QlVhdWrite takes.
struct Piece {
    uint64_t offset;
    Bytes data;
};

// Writes the pieces through the library and applies them to the model.
void LibraryWrite(const std::string &path, const std::vector<Piece> &pieces, Bytes &model) {
    const QlVhdOpenOptions options = qltest::Options();
    QlVhdImage *image = nullptr;
    const QlStatus opened = QlVhdOpen(path.c_str(), &options, &image);
    // Closing has to come before the assertion, which leaves the function on failure. The write
    // below follows the same order.
    if (opened.code != 0) QlVhdClose(image);
    ASSERT_NO_FATAL_FAILURE(Check(opened, "open"));
    for (const auto &piece : pieces) {
        const QlStatus written =
            QlVhdWrite(image, piece.data.data(), piece.offset, static_cast<uint32_t>(piece.data.size()));
        if (written.code != 0) QlVhdClose(image);
        ASSERT_NO_FATAL_FAILURE(Check(written, "write"));
        // The model changes only after the library has accepted the write. The copy does not grow
        // the model, so it must already reach the end of the piece; where pieces overlap, the
        // later one wins, as on the disk.
        std::copy(piece.data.begin(), piece.data.end(), model.begin() + static_cast<ptrdiff_t>(piece.offset));
    }
    QlVhdClose(image);
}

// Sizes are in sectors of 512 bytes, so 1024 block sectors make blocks of 512 KiB. An empty parent
// is passed on as null, meaning an image without a parent.
void QlCreate(const std::string &path, uint32_t type, uint64_t sectors, uint32_t block_sectors,
              const std::string &parent = "") {
    const QlVhdCreateParams params =
        qltest::CreateParams(type, sectors, block_sectors, parent.empty() ? nullptr : parent.c_str());
    ASSERT_NO_FATAL_FAILURE(Check(QlVhdCreate(path.c_str(), &params), "create"));
}

// The size is in qemu's own notation, such as 24M. The resulting disk can be larger, because qemu
// may round it up to a disk geometry, so callers measure it with DiskSize.
void QemuCreate(const std::string &path, const std::string &subformat, const std::string &size) {
    const CommandResult r =
        RunCommand(Bounded("qemu-img create -q -f vpc -o subformat=" + subformat + " " + Quote(path) + " " + size));
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

// Reads the whole disk to learn its length, and gives 0 after a failed open.
uint64_t DiskSize(const std::string &path) { return LibraryDisk(path).size(); }

enum class Kind { kFixed, kDynamic, kChain };

// The names also become parts of googletest's test names, so they must be unique and hold only
// letters and digits.
std::string KindName(Kind kind) {
    switch (kind) {
        case Kind::kFixed: return "Fixed";
        case Kind::kDynamic: return "Dynamic";
        case Kind::kChain: return "ChainOfThree";
    }
    return "";
}

// googletest finds this overload through the enum's namespace and prints the name in its messages
// instead of a bare value.
void PrintTo(Kind kind, std::ostream *os) { *os << KindName(kind); }

// Builds an image of the kind with data of its own in it (on every level of
// a chain) and returns the path that is served; `model` gets its disk.
void MakeImage(const TempDir &dir, Kind kind, std::string &served, Bytes &model) {
    // The seed depends on the kind alone (7, 8 or 9), so a failing case sees the same bytes on the
    // next run.
    std::mt19937_64 rng(static_cast<uint64_t>(kind) + 7);
    const auto random = [&](size_t size) { return qltest::RandomBytes(rng, size); };
    if (kind == Kind::kChain) {
        // Made by the library: a dynamic base and two differencing levels,
        // each written before its child exists (a write changes its identity).
        const std::string base = dir.file("base.vhd");
        const std::string mid = dir.file("mid.vhd");
        served = dir.file("top.vhd");
        // 65536 sectors make a disk of 32 MiB, and 4096 sectors a block of 2 MiB.
        ASSERT_NO_FATAL_FAILURE(QlCreate(base, 3, 65536, 4096));
        model.assign(65536 * 512, 0);
        ASSERT_NO_FATAL_FAILURE(LibraryWrite(base, {{0, random(1 << 20)}, {9 << 20, random(4096)}}, model));
        // The child is given 0 sectors and a parent. The model keeps the base's 32 MiB, so the
        // later comparisons also require the child to take its parent's size.
        ASSERT_NO_FATAL_FAILURE(QlCreate(mid, 4, 0, 4096, base));
        // The first piece covers bytes 1044480 to 1110015: its first 4096 bytes replace the end of
        // the base's first MiB, and the rest lands where the base holds zeros. The second piece
        // lies in a block that the base did not write.
        ASSERT_NO_FATAL_FAILURE(
            LibraryWrite(mid, {{(1 << 20) - 4096, random(65536)}, {20 << 20, random(512)}}, model));
        ASSERT_NO_FATAL_FAILURE(QlCreate(served, 4, 0, 4096, mid));
        // The first piece replaces sectors 1 and 2 of the base's data. The second crosses the
        // block boundary at 2 MiB, with one sector before it and 15 after it, so one read of the
        // top has to combine several levels.
        ASSERT_NO_FATAL_FAILURE(LibraryWrite(served, {{512, random(1024)}, {(2 << 20) - 512, random(8192)}}, model));
        return;
    }
    served = dir.file(kind == Kind::kFixed ? "fixed.vhd" : "dynamic.vhd");
    // These two kinds come from qemu rather than from the library, so the server is also tried on
    // images of another maker.
    ASSERT_NO_FATAL_FAILURE(QemuCreate(served, kind == Kind::kFixed ? "fixed" : "dynamic", "24M"));
    model.assign(DiskSize(served), 0);
    // An empty model means that the library could not open the image; the writes below would then
    // copy past the model's end.
    ASSERT_FALSE(model.empty());
    // The second piece runs from 3 MiB + 512 to 4 MiB + 512, so its last sector falls beyond the 4
    // MiB mark.
    ASSERT_NO_FATAL_FAILURE(LibraryWrite(served, {{0, random(65536)}, {(3 << 20) + 512, random(1 << 20)}}, model));
}

// GTEST_SKIP returns from this function only. Each test therefore asks IsSkipped() right after the
// call and returns by itself.
void RequireNbdkit() {
    if (!qltest::HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
}

class NbdkitKindTest : public testing::TestWithParam<Kind> {};

// Works in two steps, so that a failure shows its side: first the library's view must match the
// model, then the bytes a client copies from the server must match the library's view.
TEST_P(NbdkitKindTest, ExportHasTheLibrarysBytes) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    std::string served;
    Bytes model;
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir, GetParam(), served, model));
    const Bytes library = LibraryDisk(served);
    ASSERT_TRUE(SameBytes(library, model));

    Server server(dir, served);
    ASSERT_TRUE(server.Start());
    // The client is told that the export is raw, so it takes the bytes as they come and does not
    // look for an image format in them.
    const std::string out = dir.file("out.raw");
    const CommandResult r =
        RunCommand(Bounded("qemu-img convert -f raw " + Quote(server.uri()) + " -O raw " + Quote(out)));
    ASSERT_EQ(r.exit_code, 0) << r.output << server.Log();
    EXPECT_TRUE(SameBytes(ReadFile(out), library));
}

// One qemu-io session of writes, aligned and not, and the disk they leave.
struct WriteSession {
    std::string commands;
    Bytes expected;
};

// Builds the qemu-io commands and the disk they should leave side by side. The disk is taken by
// value, so the caller's model stays as it was. It must be larger than 2 MiB + 700 bytes for the
// fixed offsets to fit.
WriteSession Writes(Bytes disk) {
    const uint64_t size = disk.size();
    WriteSession session;
    // Adds one command and applies it to the copy. The byte must agree with the pattern in how,
    // because qemu-io sees only the text and the expected disk only the byte.
    const auto write = [&](const std::string &how, uint8_t byte, uint64_t offset, uint64_t length) {
        const std::string command = "write " + how + " " + std::to_string(offset) + " " + std::to_string(length);
        session.commands += " -c " + Quote(command);
        std::fill_n(disk.begin() + static_cast<ptrdiff_t>(offset), length, byte);
    };
    // Covers bytes 1000 to 3999: the end of sector 1, sectors 2 to 6 whole and the start of sector
    // 7. The neighbouring bytes in sectors 1 and 7 must survive.
    write("-P 0xab", 0xab, 1000, 3000);                // starts and ends inside sectors
    write("-P 0xcd", 0xcd, 1 << 20, 65536);            // whole sectors
    // Covers bytes 5000 to 6499, so sectors 9 and 12 are zeroed in part and sectors 10 and 11 as a
    // whole.
    write("-z", 0, 5000, 1500);                        // zeros, not whole sectors
    write("-f -P 0xef", 0xef, (2 << 20) - 700, 1400);  // across a block boundary, forced to the device
    write("-P 0x5c", 0x5c, size - 700, 700);           // up to the end of the disk
    // Reads the first write back within the same session; no later write touches that range, so
    // the pattern must still be there. The flush comes last and covers all the writes.
    session.commands += " -c " + Quote("read -P 0xab 1000 3000") + " -c flush";
    session.expected = std::move(disk);
    return session;
}

struct WriteCase {
    Kind kind;
    bool sub_sector_requests;  // the client is told that any byte range is fine
};

void PrintTo(const WriteCase &c, std::ostream *os) {
    *os << KindName(c.kind) << (c.sub_sector_requests ? ", sub-sector requests" : ", whole sectors");
}

class NbdkitWriteTest : public testing::TestWithParam<WriteCase> {};

// Runs one write session against a served image and then reads the result through the library, so
// the check does not rely on the server's own reads.
TEST_P(NbdkitWriteTest, ClientWritesReachTheImage) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    std::string served;
    Bytes model;
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir, GetParam().kind, served, model));
    const std::string parent = dir.file("mid.vhd");
    // The parent's file is kept byte for byte, metadata included, since writes to the top of a
    // chain must not change the level below it. The other kinds have no such file.
    const Bytes parent_before = GetParam().kind == Kind::kChain ? ReadFile(parent) : Bytes{};
    const WriteSession session = Writes(model);

    Server server(dir, served);
    if (GetParam().sub_sector_requests) {
        ASSERT_TRUE(server.Start({"--filter=blocksize-policy"}, {"blocksize-minimum=1"}));
    } else {
        ASSERT_TRUE(server.Start());
    }
    const CommandResult r = RunCommand(Bounded("qemu-io -f raw" + session.commands + " " + Quote(server.uri())));
    ASSERT_EQ(r.exit_code, 0) << r.output << server.Log();
    // A wrong pattern in the session's read is reported as text, so the output is searched in
    // addition to the exit code.
    EXPECT_EQ(r.output.find("verification failed"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
    // The server ends before the library opens the image, so the comparison sees the file as the
    // server left it.
    server.Stop();

    EXPECT_TRUE(SameBytes(LibraryDisk(served), session.expected));
    if (GetParam().kind == Kind::kChain) {
        EXPECT_TRUE(SameBytes(ReadFile(parent), parent_before));
    }
}

// Compares what the server advertises with the image behind it: the size with the library's, the
// preferred block size with the image's own block size or, for a fixed image, with 4096.
TEST(NbdkitTest, NbdinfoReportsSizeAndBlockSize) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    struct Case {
        std::string path;
        uint64_t preferred;
    };
    // The dynamic image gets blocks of 1024 sectors, and 1024 * 512 = 524288 is its preferred
    // size. A fixed image has no blocks, hence the 0 passed at its creation.
    const std::vector<Case> cases{{dir.file("d512k.vhd"), 512 * 1024}, {dir.file("fixed.vhd"), 4096}};
    ASSERT_NO_FATAL_FAILURE(QlCreate(cases[0].path, 3, 40960, 1024));
    ASSERT_NO_FATAL_FAILURE(QlCreate(cases[1].path, 2, 6000, 0));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Measured before the server starts, so the library's open and the server's do not
        // overlap.
        const uint64_t size = DiskSize(c.path);
        Server server(dir, c.path);
        ASSERT_TRUE(server.Start());
        const CommandResult r = RunCommand(Bounded("nbdinfo --json " + Quote(server.uri())));
        ASSERT_EQ(r.exit_code, 0) << r.output << server.Log();
        const auto json = nlohmann::json::parse(r.output);
        const auto &e = json.at("exports").at(0);
        EXPECT_EQ(e.at("export-size").get<uint64_t>(), size);
        EXPECT_EQ(e.at("block_size_minimum").get<uint64_t>(), 1u);  // any byte: partial sectors are patched
        EXPECT_EQ(e.at("block_size_preferred").get<uint64_t>(), c.preferred);
        EXPECT_FALSE(e.at("is_read_only").get<bool>());
        EXPECT_TRUE(e.at("can_flush").get<bool>());
        EXPECT_TRUE(e.at("can_fua").get<bool>());
        EXPECT_TRUE(e.at("can_zero").get<bool>());
        EXPECT_TRUE(e.at("can_multi_conn").get<bool>());  // one image behind every connection
    }
}

// Shows that a flush alone makes writes durable: the client is frozen after its flush and the
// server is killed, so neither gets to an orderly close.
TEST(NbdkitTest, FlushedDataSurvivesAKilledServer) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const std::string path = dir.file("dynamic.vhd");
    ASSERT_NO_FATAL_FAILURE(QemuCreate(path, "dynamic", "24M"));
    Bytes expected(DiskSize(path), 0);
    ASSERT_FALSE(expected.empty());
    // The two fills mirror the client's commands below: 1 MiB at 5 MiB, and 100 bytes at 1000,
    // which touch sectors 1 and 2 only in part.
    std::fill_n(expected.begin() + (5 << 20), 1 << 20, 0x5a);
    std::fill_n(expected.begin() + 1000, 100, 0x6b);

    Server server(dir, path);
    ASSERT_TRUE(server.Start());
    // The client stops itself, still connected, once its flush has returned,
    // so only the flush can have put the data into the file when the server dies.
    const std::string client_log = dir.file("qemu-io.log");
    const int log = open(client_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    // Started with Spawn because the test needs the process id, to notice the stop and to end the
    // client later. The commands run in order, so the stop signal is raised only after the flush.
    const pid_t client = Spawn({"qemu-io", "-f", "raw", "-c", "write -P 0x5a 5M 1M", "-c", "write -P 0x6b 1000 100",
                                "-c", "flush", "-c", "sigraise " + std::to_string(SIGSTOP), server.uri()},
                               log);
    close(log);
    int status = 0;
    pid_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // WUNTRACED makes waitpid report a stopped child and not just an ended one. WNOHANG returns 0
    // while the client still runs, which lets the loop give up after 120 seconds.
    while ((seen = waitpid(client, &status, WNOHANG | WUNTRACED)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool stopped = seen == client && WIFSTOPPED(status);
    // A second client, while the first is still connected, reads what the first wrote.
    const std::string out = dir.file("out.raw");
    const std::string copy = "qemu-img convert -f raw " + Quote(server.uri()) + " -O raw " + Quote(out);
    // Without a stopped client the copy is left out, and the assertion on stopped below ends the
    // test before the empty result is looked at.
    const CommandResult copied = stopped ? RunCommand(Bounded(copy)) : CommandResult{};
    server.Kill();
    // Cleanup runs before the assertions, which would leave the test early. A client that had
    // already ended was reaped by the loop, so its process id no longer belongs to this test and
    // must not be signalled; a stopped or still running one is killed and reaped.
    if (seen == 0 || stopped) {
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
    }
    const Bytes client_output = ReadFile(client_log);
    ASSERT_TRUE(stopped) << std::string(client_output.begin(), client_output.end()) << server.Log();
    ASSERT_EQ(copied.exit_code, 0) << copied.output << server.Log();
    EXPECT_TRUE(SameBytes(ReadFile(out), expected));

    // Read from the image file after the kill, whereas the copy above came from the live server.
    EXPECT_TRUE(SameBytes(LibraryDisk(path), expected));
}

// Checks the refusal from both sides: the export is announced as read-only and the write does not
// go through, while reads still work and the image file keeps every byte.
TEST(NbdkitTest, ReadOnlyServerRefusesWritesAndLeavesTheFile) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    std::string served;
    Bytes model;
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir, Kind::kDynamic, served, model));
    const Bytes file_before = ReadFile(served);

    Server server(dir, served);
    ASSERT_TRUE(server.Start({"-r"}));
    const CommandResult info = RunCommand(Bounded("nbdinfo --json " + Quote(server.uri())));
    ASSERT_EQ(info.exit_code, 0) << info.output << server.Log();
    EXPECT_TRUE(nlohmann::json::parse(info.output).at("exports").at(0).at("is_read_only").get<bool>());
    const CommandResult write =
        RunCommand(Bounded("qemu-io -f raw -c " + Quote("write -P 0x11 0 4096") + " " + Quote(server.uri())));
    // Either sign of a refusal is enough, a failing exit code or the lack of qemu-io's "wrote"
    // line, so the test does not depend on how the client reports it.
    EXPECT_TRUE(write.exit_code != 0 || write.output.find("wrote") == std::string::npos) << write.output;
    const std::string out = dir.file("out.raw");
    const CommandResult copy =
        RunCommand(Bounded("qemu-img convert -f raw " + Quote(server.uri()) + " -O raw " + Quote(out)));
    ASSERT_EQ(copy.exit_code, 0) << copy.output << server.Log();
    server.Stop();

    EXPECT_TRUE(SameBytes(ReadFile(out), model));
    EXPECT_TRUE(SameBytes(ReadFile(served), file_before));
}

TEST(NbdkitTest, OpenFailureNamesTheFileAndStatus) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const std::string path = dir.file("broken.vhd");
    std::mt19937_64 rng(3);
    // A fixed seed gives the same 1 MiB of noise on each run, so the check fails in the same way.
    qltest::WriteFile(path, qltest::RandomBytes(rng, 1 << 20));

    // The server checks the image before it listens and does not start.
    Server server(dir, path);
    EXPECT_FALSE(server.Start());
    const std::string log = server.Log();
    EXPECT_NE(log.find(path + ": cannot serve it: it is not a VHD image"), std::string::npos) << log;
    // The number itself is left open; only a negative status and a place in qlvhd.cpp are
    // required.
    EXPECT_NE(log.find(", status -"), std::string::npos) << log;
    EXPECT_NE(log.find("qlvhd.cpp line "), std::string::npos) << log;
}

// A differencing image whose parent is not there: the server does not start,
// and the log names the parent and where it was looked for.
TEST(NbdkitTest, MissingParentIsNamedInTheLog) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const std::string path = qltest::UnpackFixture(dir, "windows-differencing-4m-noparent.vhd.gz");
    Server server(dir, path);
    EXPECT_FALSE(server.Start());
    const std::string log = server.Log();
    // The parent is expected to be looked for in the child's own folder, here the temporary one,
    // where only the child was unpacked.
    EXPECT_NE(log.find(path + ": cannot serve it: its parent 'fat-parent.vhd' was not found; looked in '" +
                       dir.file("fat-parent.vhd") + "'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": ENOENT (No such file or directory), status -2 (qlvhd.cpp line "), std::string::npos) << log;
}

// TRIM and WRITE_ZEROES (with and without may-trim, fast or not) go to the
// library's discard: the ranges read as zeros, freed blocks give their space
// back while the server runs, and the image checks clean afterwards.
TEST(NbdkitTest, TrimAndZeroGiveSpaceBack) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const std::string path = dir.file("dynamic.vhd");
    constexpr uint64_t kBlock = 2 << 20;
    ASSERT_NO_FATAL_FAILURE(QlCreate(path, 3, 8 * kBlock / 512, 4096));
    std::mt19937_64 rng(41);
    Bytes model(8 * kBlock, 0);
    ASSERT_NO_FATAL_FAILURE(LibraryWrite(path, {{0, qltest::RandomBytes(rng, 8 * kBlock)}}, model));
    const uint64_t allocated = qltest::AllocatedBytes(path);
    Server server(dir, path);
    ASSERT_TRUE(server.Start());
    const auto zero = [&](uint64_t offset, uint64_t length) {
        std::fill_n(model.begin() + static_cast<ptrdiff_t>(offset), length, uint8_t{0});
    };
    // A fast zero that must keep the space (no hole) would have to write zeros: refused, changing nothing.
    const std::string script = "import errno, sys, nbd\n"
                               "h = nbd.NBD()\n"
                               "h.connect_uri(sys.argv[1])\n"
                               "try:\n"
                               "    h.zero(65536, 6 << 20, nbd.CMD_FLAG_FAST_ZERO | nbd.CMD_FLAG_NO_HOLE)\n"
                               "    print('fast zero done')\n"
                               "except nbd.Error as e:\n"
                               "    print('fast zero refused', e.errnum == errno.ENOTSUP)\n"
                               "h.trim(2 << 20, 2 << 20)\n"
                               "h.zero(2 << 20, 4 << 20, nbd.CMD_FLAG_FAST_ZERO)\n"
                               "h.zero(65536, 12 << 20, nbd.CMD_FLAG_NO_HOLE)\n"
                               "h.zero(65536, 13 << 20)\n"
                               "h.zero(1000, 14 << 20 | 100)\n"
                               "h.zero(200, 15 << 20 | 400)\n"
                               "h.flush()\n"
                               "print(h.can_trim(), h.can_fast_zero())\n";
    const CommandResult r = RunCommand(Bounded(qltest::DebianPython() + " -c " + Quote(script) + " " + Quote(server.uri())));
    ASSERT_EQ(r.exit_code, 0) << r.output << server.Log();
    EXPECT_NE(r.output.find("fast zero refused True"), std::string::npos) << r.output << server.Log();
    EXPECT_NE(r.output.find("True True"), std::string::npos) << r.output;
    zero(2 << 20, 4 << 20);
    zero(12 << 20, 65536);
    zero(13 << 20, 65536);
    zero((14 << 20) | 100, 1000);
    zero((15 << 20) | 400, 200);  // across one sector boundary, no whole sector
    EXPECT_LE(qltest::AllocatedBytes(path) + 2 * kBlock, allocated) << "given back while served";
    server.Stop();
    EXPECT_TRUE(SameBytes(LibraryDisk(path), model));
    QlVhdCheckSummary summary{};
    ASSERT_EQ(QlVhdCheck(path.c_str(), nullptr, nullptr, &summary).code, 0);
    EXPECT_EQ(summary.result, QLVHD_CHECK_CLEAN);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NbdkitKindTest, testing::Values(Kind::kFixed, Kind::kDynamic, Kind::kChain),
                         [](const auto &test) { return KindName(test.param); });

INSTANTIATE_TEST_SUITE_P(Kinds, NbdkitWriteTest,
                         testing::Values(WriteCase{Kind::kFixed, false}, WriteCase{Kind::kFixed, true},
                                         WriteCase{Kind::kDynamic, false}, WriteCase{Kind::kDynamic, true},
                                         WriteCase{Kind::kChain, false}, WriteCase{Kind::kChain, true}),
                         [](const auto &test) {
                             // Joins both parameters, as in DynamicSubSector, because the kind
                             // alone would give two cases the same name and googletest requires
                             // unique ones.
                             return KindName(test.param.kind) +
                                    (test.param.sub_sector_requests ? "SubSector" : "Sectors");
                         });

}  // namespace

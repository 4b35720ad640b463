// File primitives, page buffers, identifiers and the clock, on real files and
// through the system-call table.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace {

using qltest::Call;

// Checks all four parts of a status with non-fatal expectations, so one wrong field doesn't hide
// the others. The file name is compared on success too, so a status with code 0 must carry it as
// well.
void ExpectStatus(const QlStatus &status, int32_t code, uint32_t os_error, uint32_t has_os_error) {
    EXPECT_EQ(status.code, code);
    EXPECT_EQ(status.os_error, os_error);
    EXPECT_EQ(status.has_os_error, has_os_error);
    EXPECT_STREQ(status.file, "qlos_win.cpp");
}

// A handle closed at the end of its scope.
struct ScopedFile : QlOsFile {
    // Has to be spelled out, because declaring the deleted copy constructor below suppresses the
    // implicit default one.
    ScopedFile() = default;
    // A copy would hold the same descriptor, and both destructors would close it.
    ScopedFile(const ScopedFile &) = delete;
    ScopedFile &operator=(const ScopedFile &) = delete;
    // Also runs after an explicit close and after a failed open, so QlOsCloseFile has to accept a
    // handle that is already closed or was never valid.
    ~ScopedFile() { QlOsCloseFile(this); }
};

using Opener = QlStatus (*)(const char *path, bool unbuffered, QlOsFile *file);

// Fits QlOsOpenFile to the Opener signature by fixing the disposition, so that the tables below
// can treat the three ways of opening alike.
QlStatus OpenReadWrite(const char *path, bool unbuffered, QlOsFile *file) {
    return QlOsOpenFile(path, kQlOsOpenExisting, unbuffered, file);
}

// The name only labels failures in SCOPED_TRACE. Tests compare the function pointer with
// QlOsCreateFile where creating needs a different path or expectation.
struct NamedOpener {
    const char *name;
    Opener open;
};

constexpr NamedOpener kCreate = {"create", QlOsCreateFile};
constexpr NamedOpener kReadWrite = {"read-write", OpenReadWrite};
constexpr NamedOpener kReadOnly = {"read-only", QlOsOpenFileReadOnly};
constexpr NamedOpener kAllOpeners[] = {kCreate, kReadWrite, kReadOnly};

std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

// The second open of each pair is tried while the first handle is still held. Two read-only
// handles are the one pair in the table that may coexist; the others expect code -32 with system
// error 32.
TEST(QlOsOpen, SharingBetweenTwoOpensOfOneFile) {
    struct Case {
        NamedOpener first;
        NamedOpener second;
        int32_t code;
    };
    const Case cases[] = {
        {kReadWrite, kReadWrite, -32}, {kReadWrite, kReadOnly, -32}, {kReadWrite, kCreate, -32},
        {kReadOnly, kReadWrite, -32},  {kReadOnly, kCreate, -32},    {kReadOnly, kReadOnly, 0},
        {kCreate, kReadOnly, -32},     {kCreate, kReadWrite, -32},
    };
    const qltest::TempDir dir;
    const std::string path = dir.file("held.vhd");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first.name) + " then " + c.second.name);
        // Written afresh for each pair, since a create in the first position empties the file. The
        // handles of the previous round are closed by then, because they live in the loop body.
        qltest::WriteFile(path, Bytes("contents that must survive"));
        ScopedFile first;
        ASSERT_EQ(c.first.open(path.c_str(), false, &first).code, 0);
        ScopedFile second;
        const QlStatus status = c.second.open(path.c_str(), false, &second);
        if (c.code == 0) {
            ExpectStatus(status, 0, 0, 0);
            EXPECT_TRUE(QlOsFileValid(second));
        } else {
            ExpectStatus(status, c.code, 32, 1);
            EXPECT_FALSE(QlOsFileValid(second));
        }
        // Only the first opener decides what is left. With read-write then create, the refused
        // create must leave the old contents alone, so emptying the file may only happen once the
        // open has won its lock.
        const auto expected = c.first.open == QlOsCreateFile ? std::vector<uint8_t>{} : Bytes("contents that must survive");
        EXPECT_EQ(qltest::ReadFile(path), expected) << "a held file is never emptied";
    }
}

TEST(QlOsOpen, CreateMakesOrEmptiesAFileAndReleasesItOnClose) {
    const qltest::TempDir dir;
    const std::string path = dir.file("new.vhd");
    for (const char *before : {"", "old contents"}) {
        // In the first round nothing is written, so the path doesn't exist and the create has to
        // make it. In the second it has to empty a file that has contents.
        if (*before != 0) qltest::WriteFile(path, Bytes(before));
        ScopedFile created;
        ExpectStatus(QlOsCreateFile(path.c_str(), false, &created), 0, 0, 0);
        EXPECT_EQ(created.position, 0u);
        EXPECT_TRUE(qltest::ReadFile(path).empty());
        // Closed by hand because the handle would otherwise live to the end of the round and the
        // open below would be refused with -32, as in the sharing test.
        QlOsCloseFile(&created);
        EXPECT_FALSE(QlOsFileValid(created));
        ScopedFile again;
        EXPECT_EQ(OpenReadWrite(path.c_str(), false, &again).code, 0) << "closing released the lock";
    }
}

// The bad paths are an empty one, a byte that never occurs in UTF-8 (FF), an overlong form of NUL
// (C0 80) and a three-byte sequence cut after two bytes (E2 82). All give code -8, but only create
// and read-only also carry a system error, 8; read-write reports none.
TEST(QlOsOpen, PathsThatDoNotConvert) {
    struct Case {
        NamedOpener opener;
        const char *path;
        uint32_t os_error;
        uint32_t has_os_error;
    };
    const Case cases[] = {
        {kCreate, "", 8, 1},      {kReadOnly, "", 8, 1},      {kReadWrite, "", 0, 0},
        {kCreate, "a\xFF", 8, 1}, {kReadOnly, "a\xC0\x80", 8, 1}, {kReadWrite, "\xE2\x82", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opener.name);
        ScopedFile file;
        file.fd = 1234;  // a failed open leaves the invalid handle
        ExpectStatus(c.opener.open(c.path, false, &file), -8, c.os_error, c.has_os_error);
        EXPECT_FALSE(QlOsFileValid(file));
    }
}

TEST(QlOsOpen, MissingFilesGiveFileNotFound) {
    const qltest::TempDir dir;
    for (const NamedOpener &opener : kAllOpeners) {
        SCOPED_TRACE(opener.name);
        ScopedFile file;
        // Create would simply make a missing file, so it only gets "not found" when the parent
        // directory is missing. The other two openers fail on the file itself.
        const std::string path = opener.open == QlOsCreateFile ? dir.file("no/such.vhd") : dir.file("none.vhd");
        ExpectStatus(opener.open(path.c_str(), false, &file), -2, 2, 1);
    }
}

// Binds a Unix socket at the path; returns its descriptor.
int BindSocket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the name stays terminated. The path
    // has to fit in sun_path: with the 108 bytes Linux gives it, that is at most 107 characters.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // When socket() failed, fd is already -1, bind is skipped and the last line returns the -1. A
    // failed bind closes the descriptor first, so the caller never has to clean up after -1.
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Crosses four paths with three openers and both buffering modes, 24 opens in all. The kernel
// itself answers them differently: a non-blocking open of a FIFO without a reader fails for
// writing but succeeds for reading, and /dev/null opens either way. The result must still be -5
// with system error 5 each time. A blocking open of the FIFO would hang the test here.
TEST(QlOsOpen, RefusesEverythingThatIsNoFileWithoutBlocking) {
    const qltest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    const std::string socket_path = dir.file("socket");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int socket_fd = BindSocket(socket_path);
    ASSERT_GE(socket_fd, 0);
    for (const std::string &path : {dir.path().string(), fifo, socket_path, std::string("/dev/null")}) {
        for (const NamedOpener &opener : kAllOpeners) {
            for (const bool unbuffered : {false, true}) {
                SCOPED_TRACE(path + " " + opener.name + (unbuffered ? " unbuffered" : ""));
                ScopedFile file;
                ExpectStatus(opener.open(path.c_str(), unbuffered, &file), -5, 5, 1);
                EXPECT_FALSE(QlOsFileValid(file));
            }
        }
    }
    close(socket_fd);
}

// Flags of every open that reaches the system; O_DIRECT is refused like a
// file system without direct I/O does when refuse_direct is set.
std::vector<int> g_open_flags;
// Kept at file scope because the functions put into the system-call table are plain functions and
// can't capture a test's locals. The test that sets it must put it back to false.
bool g_refuse_direct = false;

// The flags are recorded before the refusal, so a rejected O_DIRECT attempt shows up in the list
// too. Forwarding goes to the default table, since the installed one would lead straight back
// here.
int RecordingOpen(const char *path, int flags, mode_t mode) {
    g_open_flags.push_back(flags);
    if (g_refuse_direct && (flags & O_DIRECT) != 0) {
        errno = EINVAL;
        return -1;
    }
    return QlOsDefaultSyscalls().open(path, flags, mode);
}

TEST(QlOsOpen, AsksTheSystemForTheRightFlagsAndFallsBackToBuffered) {
    struct Case {
        NamedOpener opener;
        bool unbuffered;
        int flags;
    };
    const Case cases[] = {
        {kCreate, false, O_WRONLY | O_CREAT},
        {kCreate, true, O_WRONLY | O_CREAT | O_DIRECT},
        {kReadWrite, false, O_RDWR},
        {kReadWrite, true, O_RDWR | O_DIRECT | O_DSYNC},
        {kReadOnly, false, O_RDONLY},
        {kReadOnly, true, O_RDONLY | O_DIRECT},
    };
    constexpr int kAlways = O_CLOEXEC | O_NONBLOCK;
    // Only these bits are compared, so other flags may be added freely. O_TRUNC is in the mask but
    // in no expected value, which makes an open that truncates by itself fail the test; a file
    // held by someone else would be emptied that way.
    constexpr int kCompared = O_ACCMODE | O_CREAT | O_TRUNC | O_DIRECT | O_DSYNC | kAlways;
    const qltest::TempDir dir;
    const std::string path = dir.file("flags.vhd");
    // The file must exist beforehand, because read-write and read-only don't create it.
    qltest::WriteFile(path, Bytes("data"));
    qltest::ScopedSyscalls syscalls;
    syscalls.table().open = RecordingOpen;
    // In the first round O_DIRECT reaches the real file system. The temporary directory has to be
    // on one that accepts it, or a fallback open is recorded as well and the count below is off.
    for (const bool refuse_direct : {false, true}) {
        g_refuse_direct = refuse_direct;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.opener.name) + (c.unbuffered ? " unbuffered" : "") +
                         (refuse_direct ? " without direct I/O" : ""));
            g_open_flags.clear();
            ScopedFile file;
            ASSERT_EQ(c.opener.open(path.c_str(), c.unbuffered, &file).code, 0);
            std::vector<int> expected{c.flags | kAlways};
            // A refused direct open is followed by exactly one buffered retry that drops O_DSYNC
            // along with O_DIRECT. Read-write unbuffered, for example, asks for O_RDWR | O_DIRECT
            // | O_DSYNC and then for plain O_RDWR, both with the flags of kAlways.
            if (refuse_direct && c.unbuffered) expected.push_back((c.flags & ~O_DIRECT & ~O_DSYNC) | kAlways);
            // Fatal on a mismatch, because the loop below indexes g_open_flags by the size of
            // expected.
            ASSERT_EQ(g_open_flags.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(g_open_flags[i] & kCompared, expected[i]);
            EXPECT_EQ(fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again once open";
            EXPECT_NE(fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    g_refuse_direct = false;
}

// Each transfer starts at the handle's own position and moves it on: 6 and 5 bytes bring it to 11.
// After the seek to 3, the single byte replaces the second "l" of "hello", which gives "helPo
// world".
TEST(QlOsFileIo, WritesAndReadsAtThePositionAndAdvancesIt) {
    const qltest::TempDir dir;
    const std::string path = dir.file("io.bin");
    ScopedFile file;
    ASSERT_EQ(QlOsCreateFile(path.c_str(), false, &file).code, 0);
    ExpectStatus(QlOsWriteFile(&file, "hello ", 6), 0, 0, 0);
    ExpectStatus(QlOsWriteFile(&file, "world", 5), 0, 0, 0);
    EXPECT_EQ(file.position, 11u);
    ExpectStatus(QlOsSeekFile(&file, 3), 0, 0, 0);
    ExpectStatus(QlOsWriteFile(&file, "P", 1), 0, 0, 0);
    // The created handle must be gone before the same path is opened again, since a held create
    // refuses a read-only open.
    QlOsCloseFile(&file);
    EXPECT_EQ(qltest::ReadFile(path), Bytes("helPo world"));

    ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), false, &file).code, 0);
    std::vector<char> buffer(4096, 'x');
    // Starts at a value no read here can give, so a count that was never written would be noticed.
    uint32_t count = 99;
    // From position 6 of 11 only 5 bytes are left, so asking for 4096 gives a short count and
    // still succeeds.
    ExpectStatus(QlOsSeekFile(&file, 6), 0, 0, 0);
    ExpectStatus(QlOsReadFile(&file, buffer.data(), 4096, &count), 0, 0, 0);
    EXPECT_EQ(count, 5u) << "a read is short at the end of the file";
    EXPECT_EQ(std::string(buffer.data(), 5), "world");
    EXPECT_EQ(file.position, 11u);
    ExpectStatus(QlOsReadFile(&file, buffer.data(), 4096, &count), 0, 0, 0);
    EXPECT_EQ(count, 0u) << "reading at the end succeeds with nothing";
    uint64_t size = 0;
    ExpectStatus(QlOsGetFileSize(&file, &size), 0, 0, 0);
    EXPECT_EQ(size, 11u);
}

// Setting the end also moves the position there, in both directions. Growing from 6 to 10000 bytes
// must leave zeros in the gap, and cutting to 3 must keep the bytes before the cut.
TEST(QlOsFileIo, SetEndOfFileExtendsAndTruncates) {
    const qltest::TempDir dir;
    const std::string path = dir.file("end.bin");
    ScopedFile file;
    ASSERT_EQ(QlOsCreateFile(path.c_str(), false, &file).code, 0);
    ASSERT_EQ(QlOsWriteFile(&file, "abcdef", 6).code, 0);
    ExpectStatus(QlOsSetEndOfFile(&file, 10000), 0, 0, 0);
    EXPECT_EQ(file.position, 10000u);
    std::vector<uint8_t> expected = Bytes("abcdef");
    expected.resize(10000, 0);
    EXPECT_EQ(qltest::ReadFile(path), expected);
    ExpectStatus(QlOsSetEndOfFile(&file, 3), 0, 0, 0);
    EXPECT_EQ(file.position, 3u);
    EXPECT_EQ(qltest::ReadFile(path), Bytes("abc"));
}

TEST(QlOsFileIo, ReportsTheFullSizeOfASixGiBSparseFile) {
    const qltest::TempDir dir;
    const std::string path = dir.file("big.bin");
    // 6442450944 bytes, more than 32 bits hold. A size cut to its low half would come out as 2
    // GiB.
    constexpr uint64_t kSize = 6ull << 30;
    ScopedFile file;
    ASSERT_EQ(QlOsCreateFile(path.c_str(), false, &file).code, 0);
    // Leaves the position at the new end, so the write that follows fills the last 512 bytes
    // without a seek. Nothing else is written, and the rest stays a hole on file systems that
    // support them.
    ASSERT_EQ(QlOsSetEndOfFile(&file, kSize - 512).code, 0);
    ASSERT_EQ(QlOsWriteFile(&file, std::vector<uint8_t>(512, 7).data(), 512).code, 0);
    uint64_t size = 0;
    ExpectStatus(QlOsGetFileSize(&file, &size), 0, 0, 0);
    EXPECT_EQ(size, kSize);
    EXPECT_EQ(std::filesystem::file_size(path), kSize);
}

// Writes, extends, flushes and reads back through whatever table is installed.
QlStatus WriteAndReadBack(const std::string &path, const std::vector<uint8_t> &data, std::vector<uint8_t> *back) {
    ScopedFile file;
    QlStatus status = QlOsCreateFile(path.c_str(), false, &file);
    if (status.code == 0) status = QlOsWriteFile(&file, data.data(), static_cast<uint32_t>(data.size()));
    // Grows the file 512 bytes past the data, so the read back also covers zeros that no write
    // supplied.
    if (status.code == 0) status = QlOsSetEndOfFile(&file, data.size() + 512);
    if (status.code == 0) status = QlOsFlushFile(&file);
    // On this early return back still holds whatever it held before, so callers may only look at
    // it after a status of 0.
    if (status.code != 0) return status;
    // Must come before the read-only open, which the held create would refuse.
    QlOsCloseFile(&file);
    status = QlOsOpenFileReadOnly(path.c_str(), false, &file);
    // Filled with a value unlike the zeros of the extension, so bytes the read missed can't pass
    // for them.
    back->assign(data.size() + 512, 0xEE);
    uint32_t count = 0;
    if (status.code == 0) status = QlOsReadFile(&file, back->data(), static_cast<uint32_t>(back->size()), &count);
    // A short count comes with status 0, so it is raised here as a test failure; the caller would
    // not see it in the status.
    if (status.code == 0 && count != back->size()) ADD_FAILURE() << "read " << count << " bytes";
    return status;
}

// Mirrors the 512 zero bytes that WriteAndReadBack appends. The two sizes have to change together.
std::vector<uint8_t> Expected(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> expected = data;
    expected.resize(data.size() + 512, 0);
    return expected;
}

TEST(QlOsFileIo, LoopsOverInterruptionsAndPartialTransfers) {
    const qltest::TempDir dir;
    std::mt19937_64 rng(11);
    const std::vector<uint8_t> data = qltest::RandomBytes(rng, 70000);
    std::vector<uint8_t> back;
    {
        qltest::FaultInjector faults;
        faults.EintrStorm(3);
        // The counts below follow from three interruptions before each success: one write and one
        // flush take 4 calls each, and the two opens, create and read-only, take 8.
        ExpectStatus(WriteAndReadBack(dir.file("storm.bin"), data, &back), 0, 0, 0);
        EXPECT_EQ(back, Expected(data));
        EXPECT_EQ(faults.calls(Call::kPwrite), 4u);
        EXPECT_EQ(faults.calls(Call::kOpen), 8u);
        EXPECT_EQ(faults.calls(Call::kFsync), 4u);
    }
    for (const Call call : {Call::kPwrite, Call::kPread}) {
        for (const size_t moved : {size_t{1}, size_t{4096}, size_t{69999}}) {
            SCOPED_TRACE(moved);
            qltest::FaultInjector faults;
            // The first call of this kind moves only part, and the loop has to go on from there.
            // With 69999 moved, the second write carries the last single byte, while the second
            // read still has 513 of its 70512 bytes to fetch.
            faults.ShortTransfer(call, 1, moved);
            ExpectStatus(WriteAndReadBack(dir.file("short.bin"), data, &back), 0, 0, 0);
            EXPECT_EQ(back, Expected(data));
            EXPECT_EQ(faults.calls(call), 2u) << "one more call finishes the transfer";
        }
    }
}

// A transfer of zero bytes makes no progress, so repeating it could go on forever. It ends as -31
// without a system error, because the call didn't fail and there is no errno to translate.
TEST(QlOsFileIo, AWriteThatMovesNothingIsAShortWrite) {
    const qltest::TempDir dir;
    qltest::FaultInjector faults;
    faults.ShortTransfer(Call::kPwrite, 1, 0);
    std::vector<uint8_t> back;
    ExpectStatus(WriteAndReadBack(dir.file("zero.bin"), std::vector<uint8_t>(100, 1), &back), -31, 0, 0);
}

TEST(QlOsFileIo, FailingCallsCarryTheirTranslatedError) {
    // The code is usually the negated system error, but not for EIO (-31 with 1117) or ENODEV
    // (-5023 with 21), so both have to be listed.
    struct Case {
        Call call;
        int error;
        int32_t code;
        uint32_t os_error;
    };
    const Case cases[] = {
        {Call::kPwrite, ENOSPC, -112, 112}, {Call::kPwrite, EIO, -31, 1117},   {Call::kPwrite, EDQUOT, -112, 112},
        {Call::kPread, EIO, -31, 1117},     {Call::kFsync, EIO, -31, 1117},    {Call::kFsync, EROFS, -19, 19},
        {Call::kFtruncate, EFBIG, -112, 112}, {Call::kOpen, EACCES, -5, 5},    {Call::kOpen, EMFILE, -4, 4},
        {Call::kOpen, EPERM, -5, 5},        {Call::kOpen, ENODEV, -5023, 21},
    };
    const qltest::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(c.call) << " errno " << c.error);
        qltest::FaultInjector faults;
        faults.FailCall(c.call, 1, c.error);
        std::vector<uint8_t> back;
        ExpectStatus(WriteAndReadBack(dir.file("fail.bin"), std::vector<uint8_t>(5000, 3), &back), c.code,
                     c.os_error, 1);
    }
}

// A clean run counts the calls of one kind, then the sequence is repeated with the first, second
// and each later one failing. For opens the total is 2: n = 1 breaks the create and n = 2 the
// read-only open after it.
TEST(QlOsFileIo, EveryFailingCallOfASequenceIsReported) {
    const qltest::TempDir dir;
    const std::string path = dir.file("each.bin");
    const std::vector<uint8_t> data(3000, 9);
    std::vector<uint8_t> back;
    for (const Call call : {Call::kOpen, Call::kPread, Call::kPwrite, Call::kFsync, Call::kFtruncate}) {
        uint64_t total = 0;
        {
            // Lives in its own block so that it is gone before the injectors of the failing runs
            // are made.
            qltest::FaultInjector counting;
            ASSERT_EQ(WriteAndReadBack(path, data, &back).code, 0);
            total = counting.calls(call);
        }
        // With a total of 0 the loop below would not run and the test would pass without checking
        // anything.
        ASSERT_GT(total, 0u);
        for (uint64_t n = 1; n <= total; ++n) {
            SCOPED_TRACE(testing::Message() << "call kind " << static_cast<int>(call) << " number " << n);
            qltest::FaultInjector faults;
            faults.FailCall(call, n, EIO);
            ExpectStatus(WriteAndReadBack(path, data, &back), -31, 1117, 1);
        }
    }
}

// Transfers seen by the system, which moves them without touching memory.
struct Transfer {
    size_t count;
    off_t offset;
};
std::vector<Transfer> g_transfers;

// Claims the whole request was moved, so the caller's loop advances by exactly what it asked for.
// The descriptor is ignored, which is why the test can use an invented one.
ssize_t CountingPread(int, void *, size_t count, off_t offset) {
    g_transfers.push_back({count, offset});
    return static_cast<ssize_t>(count);
}

ssize_t CountingPwrite(int, const void *, size_t count, off_t offset) {
    g_transfers.push_back({count, offset});
    return static_cast<ssize_t>(count);
}

TEST(QlOsFileIo, LargeTransfersGoInPiecesOfAtMostOneGiB) {
    // 3 GiB plus 4096 bytes, 3221229568, which still fits in 32 bits. Pieces of at most 1 GiB make
    // that four calls: three full ones and a last one of 4096 bytes, for example.
    constexpr uint32_t kLength = 3u << 30 | 4096;
    // 20 GiB, so that an offset kept in 32 bits would show in the checks below.
    constexpr uint64_t kStart = 5ull << 32;
    const QlPageBuffer buffer(kLength);  // never touched, so never committed
    ASSERT_TRUE(buffer);
    qltest::ScopedSyscalls syscalls;
    syscalls.table().pread = CountingPread;
    syscalls.table().pwrite = CountingPwrite;
    for (const bool write : {false, true}) {
        g_transfers.clear();
        // A plain QlOsFile and not a ScopedFile, because descriptor 1000 was never opened and must
        // not be closed.
        QlOsFile file{.fd = 1000, .position = kStart};
        uint32_t count = 0;
        const QlStatus status = write ? QlOsWriteFile(&file, buffer.data(), kLength)
                                      : QlOsReadFile(&file, buffer.data(), kLength, &count);
        ExpectStatus(status, 0, 0, 0);
        EXPECT_EQ(file.position, kStart + kLength);
        ASSERT_EQ(g_transfers.size(), 4u);
        uint64_t offset = kStart;
        // Each piece has to start where the one before it ended, so a gap, an overlap or a wrong
        // order is caught as well as a piece that is too large.
        for (const Transfer &t : g_transfers) {
            EXPECT_LE(t.count, size_t{1} << 30);
            EXPECT_EQ(static_cast<uint64_t>(t.offset), offset);
            offset += t.count;
        }
        EXPECT_EQ(offset, kStart + kLength);
    }
}

// The expected refusals are only compared when emulate is set, since without the emulated volume
// nothing counts them.
struct ProbeCase {
    const char *name;
    bool emulate;
    NamedOpener opener;
    bool unbuffered;
    uint64_t file_size;
    int32_t sector;
    uint64_t refused;  // by the emulated volume
};

TEST(QlOsProbeSectorSize, FindsTheSmallestTransferTheHandleTakes) {
    // Buffered handles take the first size, 512, even on an empty file where the read returns
    // nothing. On the 4096 volume the sizes double: 512, 1024 and 2048 are refused, which makes
    // the 3, and 4096 is taken.
    const ProbeCase cases[] = {
        {"buffered", false, kReadWrite, false, 65536, 512, 0},
        {"buffered, empty file", false, kReadOnly, false, 0, 512, 0},
        {"4096 volume, direct", true, kReadWrite, true, 65536, 4096, 3},
        {"4096 volume, direct read-only", true, kReadOnly, true, 65536, 4096, 3},
        {"4096 volume, direct, empty file", true, kReadWrite, true, 0, 4096, 3},
        // The short read of the last sector ends there: no unaligned continuation is asked for.
        {"4096 volume, direct, file ends within the sector", true, kReadOnly, true, 4096 + 512, 4096, 3},
        {"4096 volume, buffered", true, kReadWrite, false, 65536, 512, 0},
    };
    const qltest::TempDir dir;
    const std::string path = dir.file("probe.bin");
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.name);
        qltest::WriteFile(path, std::vector<uint8_t>(c.file_size, 0x5A));
        // Declared before the file, so the open already goes through the volume and the handle is
        // closed before the volume goes away.
        std::optional<qltest::Emulate4096Volume> volume;
        if (c.emulate) volume.emplace();
        ScopedFile file;
        ASSERT_EQ(c.opener.open(path.c_str(), c.unbuffered, &file).code, 0);
        // An arbitrary position, so that the check for 0 below proves that the probe resets it.
        file.position = 777;
        EXPECT_EQ(QlOsProbeSectorSize(&file, 512, 4096), c.sector);
        EXPECT_EQ(file.position, 0u);
        if (volume) {
            EXPECT_EQ(volume->refused(), c.refused);
        }
    }
}

ssize_t FailingPread(int, void *, size_t, off_t) {
    errno = EIO;
    return -1;
}

// When no size from 512 to 4096 can be read the answer is 0, not the smallest or largest size, and
// the position is reset from 5 to 0 all the same.
TEST(QlOsProbeSectorSize, GivesZeroWhenEverySizeFails) {
    qltest::ScopedSyscalls syscalls;
    syscalls.table().pread = FailingPread;
    QlOsFile file{.fd = 1000, .position = 5};
    EXPECT_EQ(QlOsProbeSectorSize(&file, 512, 4096), 0);
    EXPECT_EQ(file.position, 0u);
}

// The file has 4608 bytes, so a read of 8192 from 4096 gets 512. The loop has to take that as the
// end: going on would mean a request at 4608, which is no multiple of 4096 and would turn a good
// read into an error.
TEST(QlOsFileIo, ADirectReadEndingInsideASectorStopsAtTheEnd) {
    const qltest::TempDir dir;
    const std::string path = dir.file("tail.bin");
    qltest::WriteFile(path, std::vector<uint8_t>(4096 + 512, 0x33));
    qltest::Emulate4096Volume volume;
    ScopedFile file;
    ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), true, &file).code, 0);
    QlPageBuffer buffer(8192);
    uint32_t count = 0;
    ASSERT_EQ(QlOsSeekFile(&file, 4096).code, 0);
    ExpectStatus(QlOsReadFile(&file, buffer.data(), 8192, &count), 0, 0, 0);
    EXPECT_EQ(count, 512u);
    EXPECT_EQ(buffer.data()[511], 0x33);
    uint32_t unaligned_count = 0;
    // Here the starting position itself is unaligned, so the refusal has to reach the caller, as
    // -87 with system error 87.
    ASSERT_EQ(QlOsSeekFile(&file, 512).code, 0);
    ExpectStatus(QlOsReadFile(&file, buffer.data(), 4096, &unaligned_count), -87, 87, 1);
}

TEST(QlOsFileIo, RealDirectIoMovesAlignedBuffers) {
    const qltest::TempDir dir;
    const std::string path = dir.file("direct.bin");
    ScopedFile file;
    ASSERT_EQ(QlOsCreateFile(path.c_str(), true, &file).code, 0);
    // Create opens for writing only, so the file is closed and opened read-write for the reads
    // below.
    QlOsCloseFile(&file);
    ASSERT_EQ(OpenReadWrite(path.c_str(), true, &file).code, 0);
    const int32_t sector = QlOsProbeSectorSize(&file, 512, 4096);
    // The answer depends on the file system under the temporary directory, so each size the probe
    // can try is accepted.
    EXPECT_TRUE(sector == 512 || sector == 1024 || sector == 2048 || sector == 4096) << sector;
    // Direct I/O needs aligned memory, which page buffers have, and 8192 is a multiple of each
    // sector size accepted above.
    QlPageBuffer out(8192);
    QlPageBuffer in(8192);
    std::memset(out.data(), 0x6B, 8192);
    ExpectStatus(QlOsWriteFile(&file, out.data(), 8192), 0, 0, 0);
    ASSERT_EQ(QlOsSeekFile(&file, 0).code, 0);
    uint32_t count = 0;
    ExpectStatus(QlOsReadFile(&file, in.data(), 8192, &count), 0, 0, 0);
    EXPECT_EQ(count, 8192u);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), 8192), 0);
}

// What statx and BLKSSZGET tell about direct-I/O alignment, as each test case sets it.
struct AlignmentReport {
    int statx_error = 0;      // nonzero: statx fails with it
    bool dio_known = true;    // STATX_DIOALIGN in the mask
    uint32_t memory = 0;
    uint32_t offset = 0;
    int sector_size = 0;      // BLKSSZGET
    int ioctl_error = 0;      // nonzero: BLKSSZGET fails with it
};
AlignmentReport g_report;

int ReportingStatx(int dirfd, const char *path, int flags, unsigned mask, struct statx *buf) {
    if (g_report.statx_error != 0) {
        errno = g_report.statx_error;
        return -1;
    }
    if (QlOsDefaultSyscalls().statx(dirfd, path, flags, mask, buf) != 0) return -1;
    buf->stx_mask &= ~STATX_DIOALIGN;
    if (g_report.dio_known) buf->stx_mask |= STATX_DIOALIGN;
    buf->stx_dio_mem_align = g_report.memory;
    buf->stx_dio_offset_align = g_report.offset;
    return 0;
}

int SectorSizeIoctl(int, unsigned long request, void *arg) {
    if (request != BLKSSZGET || g_report.ioctl_error != 0) {
        errno = request != BLKSSZGET ? EINVAL : g_report.ioctl_error;
        return -1;
    }
    *static_cast<int *>(arg) = g_report.sector_size;
    return 0;
}

TEST(QlOsTransferAlignment, TakesWhatTheSystemReportsAndProbesOnlyWithoutIt) {
    struct Case {
        const char *name;
        bool direct;
        bool device;
        AlignmentReport report;
        int32_t code;
        uint32_t os_error;
        uint32_t alignment;
        uint64_t refused;   // by the emulated 4096 volume: the probe's attempts
    };
    const Case cases[] = {
        {"buffered handle", false, false, {.memory = 4096, .offset = 4096}, 0, 0, 512, 0},
        {"statx reports 4096", true, false, {.memory = 512, .offset = 4096}, 0, 0, 4096, 0},
        {"statx reports 512 with small memory alignment", true, false, {.memory = 4, .offset = 512}, 0, 0, 512, 0},
        {"memory alignment larger than the offset's", true, false, {.memory = 4096, .offset = 512}, 0, 0, 4096, 0},
        {"statx reports more than 4096", true, false, {.memory = 512, .offset = 65536}, 0, 0, 65536, 0},
        {"statx without the alignment: the probe", true, false, {.dio_known = false}, 0, 0, 4096, 3},
        {"statx says no direct I/O: the probe", true, false, {.memory = 0, .offset = 0}, 0, 0, 4096, 3},
        {"statx fails: the probe", true, false, {.statx_error = ENOSYS}, 0, 0, 4096, 3},
        {"statx fails with EIO: the probe", true, false, {.statx_error = EIO}, 0, 0, 4096, 3},
        {"device without statx: its sector size", true, true, {.dio_known = false, .sector_size = 4096}, 0, 0, 4096, 0},
        {"device reporting 512", true, true, {.dio_known = false, .sector_size = 512}, 0, 0, 512, 0},
        {"device whose statx tells", true, true, {.memory = 512, .offset = 4096, .sector_size = 512}, 0, 0, 4096, 0},
        {"device failing BLKSSZGET", true, true, {.dio_known = false, .ioctl_error = EIO},
         -31, 1117, 512, 0},
    };
    const qltest::TempDir dir;
    const std::string path = dir.file("aligned.bin");
    qltest::WriteFile(path, std::vector<uint8_t>(65536, 0x5A));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qltest::Emulate4096Volume volume;
        ScopedFile file;
        ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), c.direct, &file).code, 0);
        file.device = c.device;
        g_report = c.report;
        qltest::ScopedSyscalls syscalls;
        syscalls.table().statx = ReportingStatx;
        syscalls.table().ioctl = SectorSizeIoctl;
        uint32_t alignment = 0;
        const QlStatus status = QlOsTransferAlignment(&file, &alignment);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.os_error, c.os_error);
        if (status.code == 0) {
            EXPECT_EQ(alignment, c.alignment);
        }
        EXPECT_EQ(volume.refused(), c.refused);
    }
}

// A block device as fstat and BLKGETSIZE64 describe it.
constexpr uint64_t kDeviceBytes = 123456789012ull;
bool g_ioctl_fails = false;

// Starts from the real answer and then overwrites type and size. Linux reports st_size as 0 for
// block devices, so the size can only come from the ioctl.
int BlockDeviceFstat(int fd, struct stat *st) {
    const int result = QlOsDefaultSyscalls().fstat(fd, st);
    st->st_mode = S_IFBLK | 0660;
    st->st_size = 0;
    return result;
}

// Answers only BLKGETSIZE64, so asking with another request fails too, with EINVAL in place of
// ENOTTY.
int BlockDeviceIoctl(int, unsigned long request, void *arg) {
    if (g_ioctl_fails || request != BLKGETSIZE64) {
        errno = g_ioctl_fails ? ENOTTY : EINVAL;
        return -1;
    }
    *static_cast<uint64_t *>(arg) = kDeviceBytes;
    return 0;
}

TEST(QlOsGetFileSize, AsksABlockDeviceForItsSize) {
    const qltest::TempDir dir;
    const std::string path = dir.file("device");
    qltest::WriteFile(path, Bytes("x"));
    ScopedFile file;
    // Opened before the table is changed, so only the size queries below see a block device.
    ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), false, &file).code, 0);
    qltest::ScopedSyscalls syscalls;
    syscalls.table().fstat = BlockDeviceFstat;
    syscalls.table().ioctl = BlockDeviceIoctl;
    uint64_t size = 0;
    ExpectStatus(QlOsGetFileSize(&file, &size), 0, 0, 0);
    EXPECT_EQ(size, kDeviceBytes);
    g_ioctl_fails = true;
    // Replaces the size from the successful call, so that a write to it during the failing one
    // would show.
    size = 1;
    ExpectStatus(QlOsGetFileSize(&file, &size), -31, 31, 1);
    EXPECT_EQ(size, 1u) << "left alone on failure";
    g_ioctl_fails = false;
}

// A block device keeps its size: creation does not empty it, a cut is -50,
// and its end pins an image's trailing footer to its last 512 bytes.
TEST(QlOsFileEnd, ABlockDeviceIsNeverCutAndPinsTheFooter) {
    const qltest::TempDir dir;
    const std::string path = dir.file("device");
    qltest::WriteFile(path, Bytes("held"));
    ScopedFile file;
    {
        qltest::ScopedSyscalls syscalls;
        syscalls.table().fstat = BlockDeviceFstat;
        syscalls.table().ioctl = BlockDeviceIoctl;
        ASSERT_EQ(QlOsCreateFile(path.c_str(), false, &file).code, 0);
        EXPECT_TRUE(file.device);
        QlOsFileEnd end;
        ExpectStatus(QlOsGetFileEnd(&file, &end), 0, 0, 0);
        EXPECT_FALSE(end.can_cut);
        EXPECT_EQ(end.size, kDeviceBytes);
        EXPECT_EQ(end.footer_pin, kDeviceBytes - 512);
        ExpectStatus(QlOsSetEndOfFile(&file, kDeviceBytes), 0, 0, 0);
        ExpectStatus(QlOsSetEndOfFile(&file, 2), -50, 50, 1);
    }
    EXPECT_EQ(qltest::ReadFile(path), Bytes("held")) << "the device was emptied or cut";
    QlOsCloseFile(&file);
    ASSERT_EQ(QlOsCreateFile(path.c_str(), false, &file).code, 0);
    QlOsFileEnd end;
    ExpectStatus(QlOsGetFileEnd(&file, &end), 0, 0, 0);
    EXPECT_TRUE(end.can_cut);
    EXPECT_EQ(end.size, 0u) << "a regular file is emptied by creation";
}

// Directories count as existing. A path that leads through a regular file and an empty path give
// the same code as a missing file, -2, but system error 3 where that has 2. Bytes that don't
// convert give -1113 here, unlike the -8 of the openers.
TEST(QlOsFileExists, ForFilesDirectoriesAndBadPaths) {
    const qltest::TempDir dir;
    const std::string file = dir.file("here.vhd");
    qltest::WriteFile(file, Bytes("x"));
    struct Case {
        std::string path;
        int32_t code;
        uint32_t os_error;
        uint32_t has_os_error;
    };
    const Case cases[] = {
        {file, 0, 0, 0},
        {dir.path().string(), 0, 0, 0},
        {dir.file("missing.vhd"), -2, 2, 1},
        {dir.file("missing/child.vhd"), -2, 2, 1},
        {file + "/child.vhd", -2, 3, 1},
        {dir.file("bad\xFF"), -1113, 1113, 1},
        {"", -2, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        QlOsSetLastError(0);  // an empty path must not report the pending success
        ExpectStatus(QlOsFileExists(c.path.c_str()), c.code, c.os_error, c.has_os_error);
    }
}

// The identifier has to follow the symbolic link and be the same whether it is taken from a handle
// or from a path. Both handles are read-only because that is the pairing that may hold one file
// twice.
TEST(QlOsFileId, RecognisesOneFileByAnyName) {
    const qltest::TempDir dir;
    const std::string path = dir.file("one.vhd");
    const std::string other = dir.file("two.vhd");
    qltest::WriteFile(path, Bytes("1"));
    qltest::WriteFile(other, Bytes("2"));
    std::filesystem::create_symlink(path, dir.file("link.vhd"));
    ScopedFile a;
    ScopedFile b;
    ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), false, &a).code, 0);
    ASSERT_EQ(QlOsOpenFileReadOnly(dir.file("link.vhd").c_str(), false, &b).code, 0);
    QlOsFileId id_a;
    QlOsFileId id_b;
    QlOsFileId by_path;
    QlOsFileId id_other;
    ExpectStatus(QlOsGetFileId(&a, &id_a), 0, 0, 0);
    ExpectStatus(QlOsGetFileId(&b, &id_b), 0, 0, 0);
    ExpectStatus(QlOsGetPathId(path.c_str(), &by_path), 0, 0, 0);
    ExpectStatus(QlOsGetPathId(other.c_str(), &id_other), 0, 0, 0);
    EXPECT_EQ(id_a, id_b);
    EXPECT_EQ(id_a, by_path);
    EXPECT_NE(id_a, id_other);
    ExpectStatus(QlOsGetPathId(dir.file("none").c_str(), &id_other), -2, 2, 1);
}

void *FailingMmap(void *, size_t, int, int, int, off_t) {
    errno = ENOMEM;
    return MAP_FAILED;
}

// Hands out real pages that are not zero, to see that nothing clears them again.
void *DirtyMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    void *pages = QlOsDefaultSyscalls().mmap(addr, length, prot, flags, fd, offset);
    if (pages != MAP_FAILED) std::memset(pages, 0xAA, length);
    return pages;
}

TEST(QlOsAllocPages, GivesZeroedPageAlignedMemoryWithoutClearingIt) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{5 * 4096 + 1}}) {
        SCOPED_TRACE(size);
        QlPageBuffer buffer(size);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % page, 0u);
        // A request for 0 bytes must still give a valid buffer with at least one byte to read and
        // write.
        const size_t usable = std::max<size_t>(size, 1);
        EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + usable), std::vector<uint8_t>(usable, 0));
        // Shows that the memory is writable up to its last byte. For 5 * 4096 + 1 that byte is
        // alone in a sixth 4096-byte page.
        buffer.data()[usable - 1] = 1;
    }
    qltest::ScopedSyscalls syscalls;
    syscalls.table().mmap = DirtyMmap;
    {
        const QlPageBuffer dirty(8192);
        ASSERT_TRUE(dirty);
        EXPECT_EQ(dirty.data()[8191], 0xAA) << "fresh pages are zero already; clearing them commits them";
    }
    syscalls.table().mmap = FailingMmap;
    // Cleared so that the 8 below can only come from the failed allocation.
    QlOsSetLastError(0);
    EXPECT_EQ(QlOsAllocPages(4096), nullptr);
    EXPECT_EQ(QlOsGetLastError(), 8u);
    // A failed allocation leaves the buffer empty, with size 0 and not the requested 4096, so code
    // that trusts size() won't touch memory that isn't there.
    QlPageBuffer none(4096);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.size(), 0u);
}

struct Mapping {
    void *pages = nullptr;
    size_t length = 0;
};
std::vector<Mapping> g_mapped;
std::vector<Mapping> g_unmapped;

void *RecordingMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    void *pages = QlOsDefaultSyscalls().mmap(addr, length, prot, flags, fd, offset);
    if (pages != MAP_FAILED) g_mapped.push_back({pages, length});
    return pages;
}

// Records the exact address and length before passing them on, to be compared with what
// RecordingMmap handed out.
int RecordingMunmap(void *addr, size_t length) {
    g_unmapped.push_back({addr, length});
    return QlOsDefaultSyscalls().munmap(addr, length);
}

int FailingMadvise(void *, size_t, int) {
    errno = EINVAL;
    return -1;
}

// Large committed buffers (a big BAT) may come in huge pages: they are still
// zeroed and page-aligned, whether the system gives huge pages or not, and
// each is unmapped whole, exactly as it was mapped.
TEST(QlOsAllocPages, LargeCommittedBuffersAreZeroedAndUnmappedWhole) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    qltest::ScopedSyscalls syscalls;
    syscalls.table().mmap = RecordingMmap;
    syscalls.table().munmap = RecordingMunmap;
    for (const bool advice_fails : {false, true}) {
        // Huge-page advice is optional, so its failure must not fail the allocation. The
        // replacement stays in the table, which works because the round without it comes first.
        if (advice_fails) syscalls.table().madvise = FailingMadvise;
        // Exactly 2 MiB, a size just under 4 MiB that is no whole number of 4096-byte pages, and
        // one byte over 4 MiB, to cover rounding on both sides of a 2 MiB multiple.
        for (const size_t size : {size_t{2} << 20, (size_t{4} << 20) - 15 * 1024, (size_t{4} << 20) + 1}) {
            SCOPED_TRACE(std::to_string(size) + (advice_fails ? " without huge pages" : ""));
            g_mapped.clear();
            g_unmapped.clear();
            {
                QlPageBuffer buffer(size, true);
                ASSERT_TRUE(buffer);
                EXPECT_EQ(buffer.size(), size);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % page, 0u);
                EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + size), std::vector<uint8_t>(size, 0));
                std::memset(buffer.data(), 0x5A, size);
                // Ownership passes to moved, and both objects die at the end of the block. Exactly
                // one unmapping may follow, so the emptied buffer must not release the pages
                // again.
                QlPageBuffer moved = std::move(buffer);
                EXPECT_EQ(moved.data()[size - 1], 0x5A);
            }
            ASSERT_EQ(g_mapped.size(), 1u);
            ASSERT_EQ(g_unmapped.size(), 1u);
            EXPECT_EQ(g_unmapped[0].pages, g_mapped[0].pages);
            EXPECT_EQ(g_unmapped[0].length, g_mapped[0].length);
            // The mapped length may be rounded up beyond the request, but the buffer above still
            // reports the size that was asked for.
            EXPECT_GE(g_mapped[0].length, size);
        }
    }
}

ssize_t FailingGetrandom(void *, size_t, unsigned) {
    errno = ENOSYS;
    return -1;
}

TEST(QlOsUuid, FreshVersionFourIdentifiersAndEquality) {
    uint8_t a[16];
    uint8_t b[16];
    ASSERT_EQ(QlOsCreateUuid(a), 1);
    ASSERT_EQ(QlOsCreateUuid(b), 1);
    EXPECT_EQ(QlOsUuidEqual(a, b), 0);
    EXPECT_EQ(QlOsUuidEqual(a, a), 1);
    for (const uint8_t *id : {a, b}) {
        // Data3 is stored low byte first in bytes 6 and 7, so the version is in the top half of
        // byte 7: 0x4A, for example, gives 4. Byte 8 must lie between 0x80 and 0xBF, which shifted
        // by 6 gives 2.
        EXPECT_EQ(id[7] >> 4, 4) << "version nibble of the little-endian Data3";
        EXPECT_EQ(id[8] >> 6, 2) << "variant bits";
    }
    uint8_t c[16];
    std::memcpy(c, a, 16);
    // Changes one bit of the last byte, so a comparison that stops before byte 15 would be caught.
    c[15] ^= 1;
    EXPECT_EQ(QlOsUuidEqual(a, c), 0);
    EXPECT_EQ(QlOsUuidEqual(nullptr, a), 0);
    EXPECT_EQ(QlOsUuidEqual(a, nullptr), 0);

    qltest::ScopedSyscalls syscalls;
    syscalls.table().getrandom = FailingGetrandom;
    // Without random bytes the call has to report 0 and not hand out an identifier as if it were
    // fresh.
    EXPECT_EQ(QlOsCreateUuid(c), 0);
}

// Readers take an Id's bytes in GUID order (Data3 little-endian, version in
// byte 7) or in RFC 4122 order (version in byte 6); a chain tool that checks
// the parent's Id as an RFC UUID must find version 4 and variant 10 either
// way, and every other bit must still come from the random source.
TEST(QlOsUuid, VersionFourAndVariantInBothByteOrders) {
    constexpr int kIds = 4096;
    std::vector<std::array<uint8_t, 16>> ids(kIds);
    std::array<uint8_t, 16> ever_set{};
    std::array<uint8_t, 16> ever_clear{};
    for (std::array<uint8_t, 16> &id : ids) {
        ASSERT_EQ(QlOsCreateUuid(id.data()), 1);
        EXPECT_EQ(id[7] >> 4, 4) << "version, GUID order";
        EXPECT_EQ(id[6] >> 4, 4) << "version, RFC 4122 order";
        EXPECT_EQ(id[8] >> 6, 2) << "variant bits (byte 8 in both orders)";
        for (size_t i = 0; i < 16; ++i) {
            ever_set[i] |= id[i];
            ever_clear[i] |= static_cast<uint8_t>(~id[i]);
        }
    }
    // The bits that are not fixed take both values over the sample.
    std::array<uint8_t, 16> random_bits;
    random_bits.fill(0xFF);
    random_bits[6] = random_bits[7] = 0x0F;
    random_bits[8] = 0x3F;
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(ever_set[i] & ever_clear[i], random_bits[i]) << "byte " << i;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an Id came twice";
}

int FixedClock(clockid_t clock, struct timespec *ts) {
    if (clock != CLOCK_REALTIME) return -1;
    ts->tv_sec = 946684801;
    // One nanosecond short of the next second: the result must stay at 946684801, so the fraction
    // is dropped and not rounded up.
    ts->tv_nsec = 999999999;
    return 0;
}

TEST(QlOsUnixTimeNow, ReadsTheRealTimeClockInSeconds) {
    const int64_t now = QlOsUnixTimeNow();
    // A lower bound that a real clock has passed, so the machine running the tests needs its clock
    // set.
    EXPECT_GT(now, 1700000000);
    qltest::ScopedSyscalls syscalls;
    syscalls.table().clock_gettime = FixedClock;
    EXPECT_EQ(QlOsUnixTimeNow(), 946684801);
}

}  // namespace

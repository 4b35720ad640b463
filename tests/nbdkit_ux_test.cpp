// The plugin as clients and admins meet it: a served image changes only when
// a client changes its disk, the server refuses to start on what it cannot
// serve, extents show what no image holds, and strict clients (nbdfuse) can
// write at any byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "support/nbd_server.h"
#include "support/test_support.h"

namespace {

using qltest::Bounded;
using qltest::CommandResult;
using qltest::Quote;
using qltest::ReadFile;
using qltest::RunCommand;
using qltest::TempDir;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

constexpr uint64_t kMiB = 1 << 20;

// The deleter makes each early return from a failed assertion close its image too; unique_ptr does
// not call it for a null pointer.
struct ImageCloser {
    void operator()(QlVhdImage *image) const noexcept { QlVhdClose(image); }
};
using Image = std::unique_ptr<QlVhdImage, ImageCloser>;

// Opens through the library; a null image if it cannot (code: the status).
Image Open(const std::string &path, bool read_only, int32_t *code = nullptr) {
    const QlVhdOpenOptions options = qltest::Options(16, read_only);
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    // The status is stored before the branch, so the caller gets it from a successful open as well
    // as from a failed one.
    if (code != nullptr) *code = status.code;
    if (status.code != 0) {
        QlVhdClose(image);
        return nullptr;
    }
    return Image(image);
}

// Reads the disk as the library sees it, through a read-only open that is closed again on return.
// It returns a value, so it cannot use ASSERT macros: a failed open is recorded as a failure and
// gives an empty result, which a caller must check before it indexes into it.
Bytes Disk(const std::string &path) {
    Image image = Open(path, true);
    if (!image) {
        ADD_FAILURE() << "the library cannot open " << path;
        return {};
    }
    return qltest::ReadWholeDisk(image.get());
}

// Sizes go to the library in 512-byte sectors: 16 MiB becomes 32768, and the 4096 sectors per
// block make 2 MiB blocks. An empty parent is passed as null. A child is created with size 0 and
// takes the size of its parent. A failed ASSERT only leaves this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void Create(const std::string &path, uint32_t type, uint64_t bytes, const std::string &parent = "") {
    const QlVhdCreateParams params =
        qltest::CreateParams(type, bytes / 512, 4096, parent.empty() ? nullptr : parent.c_str());
    const QlStatus status = QlVhdCreate(path.c_str(), &params);
    ASSERT_EQ(status.code, 0) << "create " << path << ": " << status.file << " line " << status.line;
}

// Opens for writing, writes once and closes on return, so the image is no longer held when a
// server or another open comes next. The length is cast to 32 bits, so data must stay below 4 GiB.
void Write(const std::string &path, uint64_t offset, const Bytes &data) {
    Image image = Open(path, false);
    ASSERT_TRUE(image) << path;
    const QlStatus status = QlVhdWrite(image.get(), data.data(), offset, static_cast<uint32_t>(data.size()));
    ASSERT_EQ(status.code, 0) << "write " << path;
}

// 16 MiB base with 2 MiB blocks: random data in block 0, a differencing child over it.
void MakeFamily(const TempDir &dir, std::string &base, std::string &child) {
    base = dir.file("base.vhd");
    child = dir.file("child.vhd");
    // A fixed seed gives the same base content on every run.
    std::mt19937_64 rng(11);
    ASSERT_NO_FATAL_FAILURE(Create(base, 3, 16 * kMiB));
    // Only the first 1 MiB is written, half of block 0, yet the whole 2 MiB block becomes
    // allocated; the extents test relies on that.
    ASSERT_NO_FATAL_FAILURE(Write(base, 0, qltest::RandomBytes(rng, kMiB)));
    // The child comes last, so that filling the base is not a change made underneath an existing
    // child.
    ASSERT_NO_FATAL_FAILURE(Create(child, 4, 0, base));
}

// Covers the programs that several tests share. The nbdfuse test asks for its own extra program,
// so a machine without it still runs the rest.
bool HaveClients() {
    return qltest::HaveProgram("nbdkit") && qltest::HaveProgram("qemu-io") && qltest::HaveProgram("nbdinfo") &&
           qltest::HaveProgram("nbdcopy");
}

CommandResult Client(const std::string &command) { return RunCommand(Bounded(command)); }

// Each command becomes one -c argument, quoted as a whole because it contains spaces. With -f raw,
// qemu-io takes the export as plain bytes and does not probe it for an image format.
std::string QemuIo(const std::vector<std::string> &commands, const std::string &uri) {
    std::string line = "qemu-io -f raw";
    for (const std::string &command : commands) line += " -c " + Quote(command);
    return line + " " + Quote(uri);
}

TEST(NbdkitUxTest, ClientsThatChangeNothingLeaveTheParentOfAChildAlone) {
    if (!HaveClients()) GTEST_SKIP() << "nbdkit or its clients are not installed";
    struct Session {
        const char *name;
        std::vector<std::string> commands;  // URI and OUT are filled in
    };
    // Writes of what is already there, zeros of what reads as zeros, flushes: no change.
    const std::vector<Session> sessions = {
        {"size only", {"nbdinfo --size URI"}},
        {"whole disk read", {"nbdcopy URI OUT"}},
        {"writes and zeros of what is there",
         {"qemu-io -f raw -c 'write -P 0 8M 64k' -c 'write -z 9M 1M' -c 'write -z 12583912 3000' -c flush URI"}},
    };
    // Each session gets its own directory, family and server, so a change made by one cannot show
    // up in another. The writes land in blocks 4 and 6, which the base does not hold. 12583912 is
    // 12 MiB + 1000, so that request starts and ends inside sectors and the unaligned path is
    // covered too.
    for (const Session &session : sessions) {
        SCOPED_TRACE(session.name);
        TempDir dir;
        std::string base;
        std::string child;
        ASSERT_NO_FATAL_FAILURE(MakeFamily(dir, base, child));
        const Bytes before = ReadFile(base);
        qltest::NbdServer server(dir, base);
        ASSERT_TRUE(server.Start());
        // The command is taken by value, because the placeholders are replaced in it and the table
        // must stay as it is.
        for (std::string command : session.commands) {
            for (const auto &[word, value] : {std::pair<std::string, std::string>{"URI", Quote(server.uri())},
                                              {"OUT", Quote(dir.file("out.raw"))}}) {
                // Only the first occurrence of each word is replaced, so a command may name URI
                // and OUT once each.
                const size_t at = command.find(word);
                if (at != std::string::npos) command.replace(at, word.size(), value);
            }
            const CommandResult result = Client(command);
            ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.output << server.Log();
        }
        // The server must have finished before the file is compared, so that anything it writes
        // while closing counts as a change too.
        server.Stop();
        EXPECT_EQ(ReadFile(base), before) << "the served parent's file changed";
        int32_t code = 0;
        // Open fills in the code while the condition is evaluated, before the failure message is
        // put together.
        EXPECT_TRUE(Open(child, true, &code)) << "the child no longer opens: status " << code;
    }
}

TEST(NbdkitUxTest, TheFirstChangeReopensTheImageForWriting) {
    if (!HaveClients()) GTEST_SKIP() << "nbdkit or its clients are not installed";
    TempDir dir;
    std::string base;
    std::string child;
    ASSERT_NO_FATAL_FAILURE(MakeFamily(dir, base, child));
    // Taken before the server starts, and the image is closed again by the time the server opens
    // it.
    Bytes expected = Disk(base);
    ASSERT_FALSE(expected.empty());
    qltest::NbdServer server(dir, base);
    ASSERT_TRUE(server.Start());
    // The same write twice: the first changes the disk, the second goes to the writable open.
    const CommandResult written =
        Client(QemuIo({"write -P 0x33 5M 4096", "write -P 0x33 5M 4096", "write -z 100 100"}, server.uri()));
    ASSERT_EQ(written.exit_code, 0) << written.output << server.Log();
    server.Stop();
    std::fill_n(expected.begin() + 5 * kMiB, 4096, 0x33);
    std::fill_n(expected.begin() + 100, 100, 0);
    EXPECT_EQ(Disk(base), expected);
}

TEST(NbdkitUxTest, AChangeToAnImageInUseIsRefusedWithTheReason) {
    if (!HaveClients()) GTEST_SKIP() << "nbdkit or its clients are not installed";
    TempDir dir;
    std::string base;
    std::string child;
    ASSERT_NO_FATAL_FAILURE(MakeFamily(dir, base, child));
    // This is the disk content, not the file's bytes: a permitted change follows, and the file's
    // metadata may differ after it.
    const Bytes before = Disk(base);
    qltest::NbdServer server(dir, base);
    ASSERT_TRUE(server.Start());
    {
        // Another reader of the parent (the child's chain) holds it shared.
        const Image reader = Open(child, true);
        ASSERT_TRUE(reader);
        const CommandResult refused = Client(QemuIo({"write -P 0x44 0 4096"}, server.uri()));
        // qemu-io may report a failed request by its exit code or only in its output, so either
        // one counts as a refusal.
        EXPECT_TRUE(refused.exit_code != 0 || refused.output.find("failed") != std::string::npos) << refused.output;
        const std::string log = server.Log();
        EXPECT_NE(log.find("write refused: the image is in use by another process"), std::string::npos) << log;
        EXPECT_NE(log.find("EAGAIN (Resource temporarily unavailable)"), std::string::npos) << log;
        EXPECT_EQ(log.find("os error"), std::string::npos) << "Windows numbers in the log: " << log;
        // Reads go on from the read-only open.
        const CommandResult read = Client("nbdcopy " + Quote(server.uri()) + " " + Quote(dir.file("out.raw")));
        ASSERT_EQ(read.exit_code, 0) << read.output << server.Log();
        EXPECT_EQ(ReadFile(dir.file("out.raw")), before);
    }
    // Once the other reader has gone, the change goes through.
    const CommandResult written = Client(QemuIo({"write -P 0x44 0 4096"}, server.uri()));
    ASSERT_EQ(written.exit_code, 0) << written.output << server.Log();
    server.Stop();
    Bytes expected = before;
    std::fill_n(expected.begin(), 4096, 0x44);
    EXPECT_EQ(Disk(base), expected);
}

TEST(NbdkitUxTest, RefusesToStartOnWhatItCannotServe) {
    // No client ever connects here, so nbdkit alone is enough.
    if (!qltest::HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
    TempDir dir;
    std::mt19937_64 rng(5);
    qltest::WriteFile(dir.file("random.vhd"), qltest::RandomBytes(rng, kMiB));
    ASSERT_NO_FATAL_FAILURE(Create(dir.file("cut.vhd"), 3, 8 * kMiB));
    // The last 512 bytes of a dynamic VHD are its trailing footer, so this cuts off exactly that
    // and leaves the copy at the start.
    std::filesystem::resize_file(dir.file("cut.vhd"), std::filesystem::file_size(dir.file("cut.vhd")) - 512);
    ASSERT_NO_FATAL_FAILURE(Create(dir.file("gone.vhd"), 3, 8 * kMiB));
    ASSERT_NO_FATAL_FAILURE(Create(dir.file("orphan.vhd"), 4, 0, dir.file("gone.vhd")));
    // The parent has to exist while the child is created, and is removed only afterwards to make
    // the child an orphan.
    std::filesystem::remove(dir.file("gone.vhd"));
    std::filesystem::create_directory(dir.file("folder.vhd"));
    const std::string orphan_reason =
        "cannot serve it: its parent 'gone.vhd' was not found; looked in '" + dir.file("gone.vhd") + "'";
    const struct {
        const char *name;
        std::string reason;
    } cases[] = {
        {"random.vhd", "cannot serve it: it is not a VHD image, or it is damaged"},
        {"cut.vhd", "cannot serve it: it is not a VHD image, or it is damaged"},
        {"orphan.vhd", orphan_reason},
        {"folder.vhd", "cannot serve it: "},
        {"missing.vhd", "missing.vhd"},  // nbdkit's own realpath message
    };
    // The name serves both as trace and as file name; missing.vhd is never created. For the folder
    // only the start of the message is checked, so the system's own reason may vary.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qltest::NbdServer server(dir, dir.file(c.name));
        EXPECT_FALSE(server.Start());
        const std::string log = server.Log();
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        // The cases share one directory, and the first two expect the same text, so a log left by
        // one must not answer for the next.
        std::filesystem::remove(dir.file("nbdkit.log"));
    }
}

// A range of the disk in bytes; hole is true only where the server reports the range as both
// unallocated and reading as zeros.
struct Extent {
    uint64_t offset;
    uint64_t length;
    bool hole;
};

// Joins neighbours of the same kind, so the result does not depend on how the server splits its
// answer: holes of 2 MiB at 2 MiB and at 4 MiB become one of 4 MiB at 2 MiB. This relies on
// entries that are in order and without gaps, as nbdinfo lists them.
std::vector<Extent> Map(const std::string &uri) {
    const CommandResult result = Client("nbdinfo --map --json " + Quote(uri));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::vector<Extent> extents;
    // Parsing without exceptions gives a discarded value for bad JSON; the map is then empty and
    // the caller's size check fails.
    const Json parsed = Json::parse(result.output, nullptr, false);
    if (parsed.is_discarded()) return extents;
    for (const Json &entry : parsed) {
        // In the NBD base:allocation context bit 0 means hole and bit 1 means reads as zeros. Both
        // must be set, so a type of 1 or 2 alone counts as data.
        const bool hole = (entry.at("type").get<int>() & 3) == 3;
        if (!extents.empty() && extents.back().hole == hole) {
            extents.back().length += entry.at("length").get<uint64_t>();
            continue;
        }
        extents.push_back({entry.at("offset").get<uint64_t>(), entry.at("length").get<uint64_t>(), hole});
    }
    return extents;
}

TEST(NbdkitUxTest, ExtentsShowWhatNoImageOfTheChainHolds) {
    if (!HaveClients()) GTEST_SKIP() << "nbdkit or its clients are not installed";
    TempDir dir;
    std::string base;
    std::string child;
    ASSERT_NO_FATAL_FAILURE(MakeFamily(dir, base, child));  // base holds block 0
    std::mt19937_64 rng(3);
    ASSERT_NO_FATAL_FAILURE(Write(child, 5 * kMiB, qltest::RandomBytes(rng, 4096)));  // child holds block 2
    const std::string fixed = dir.file("fixed.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(fixed, 2, 4 * kMiB));
    // Extents have the grain of a block. The child's 4096 bytes at 5 MiB fall in block 2, so 4 to
    // 6 MiB is data. Its block 0 is data through the base, block 1 is held by neither, and blocks
    // 3 to 7 form the last hole: 6 + 10 = 16 MiB. A fixed image stores every sector and has no
    // holes.
    const struct {
        std::string path;
        std::vector<Extent> map;
    } cases[] = {
        {base, {{0, 2 * kMiB, false}, {2 * kMiB, 14 * kMiB, true}}},
        {child, {{0, 2 * kMiB, false}, {2 * kMiB, 2 * kMiB, true}, {4 * kMiB, 2 * kMiB, false}, {6 * kMiB, 10 * kMiB, true}}},
        {fixed, {{0, 4 * kMiB, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        qltest::NbdServer server(dir, c.path);
        ASSERT_TRUE(server.Start({"-r"}));
        const std::vector<Extent> map = Map(server.uri());
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(map.size(), c.map.size()) << server.Log();
        for (size_t i = 0; i < map.size(); ++i) {
            EXPECT_EQ(map[i].offset, c.map[i].offset) << i;
            EXPECT_EQ(map[i].length, c.map[i].length) << i;
            EXPECT_EQ(map[i].hole, c.map[i].hole) << i;
        }
        // A copy that skips the holes still has every byte.
        const std::string out = dir.file("copy.raw");
        const CommandResult copied = Client("nbdcopy " + Quote(server.uri()) + " " + Quote(out));
        ASSERT_EQ(copied.exit_code, 0) << copied.output << server.Log();
        server.Stop();
        EXPECT_EQ(ReadFile(out), Disk(c.path));
    }
}

TEST(NbdkitUxTest, CacheWindowInBlocksOrBytes) {
    if (!HaveClients()) GTEST_SKIP() << "nbdkit or its clients are not installed";
    TempDir dir;
    std::string base;
    std::string child;
    ASSERT_NO_FATAL_FAILURE(MakeFamily(dir, base, child));
    const Bytes expected = Disk(child);
    // The window may change how the disk is read but not what is read, so each accepted value must
    // give the same copy, from 1 up to 64M.
    for (const char *param : {"cache=1", "cache=64M", "cache-size=1", "cache-size=3M"}) {
        SCOPED_TRACE(param);
        qltest::NbdServer server(dir, child);
        ASSERT_TRUE(server.Start({"-r"}, {param}));
        const CommandResult copied = Client("nbdcopy " + Quote(server.uri()) + " " + Quote(dir.file("out.raw")));
        ASSERT_EQ(copied.exit_code, 0) << copied.output << server.Log();
        server.Stop();
        EXPECT_EQ(ReadFile(dir.file("out.raw")), expected);
    }
    // Zero and text that is no number must stop the server at its start.
    for (const char *param : {"cache=0", "cache-size=0", "cache=lots"}) {
        SCOPED_TRACE(param);
        qltest::NbdServer server(dir, child);
        EXPECT_FALSE(server.Start({"-r"}, {param}));
        std::filesystem::remove(dir.file("nbdkit.log"));
    }
}

TEST(NbdkitUxTest, NbdfuseWritesSingleBytes) {
    if (!HaveClients() || !qltest::HaveProgram("nbdfuse") || !std::filesystem::exists("/dev/fuse")) {
        GTEST_SKIP() << "nbdfuse or /dev/fuse is missing";
    }
    TempDir dir;
    const std::string image = dir.file("disk.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(image, 3, 4 * kMiB));
    qltest::NbdServer server(dir, image);
    ASSERT_TRUE(server.Start());
    const std::string mount = dir.file("mnt");
    std::filesystem::create_directory(mount);
    const std::string pidfile = dir.file("fuse.pid");
    // The shell puts nbdfuse in the background with its output in a file, then polls up to 100
    // times at 0.1 s, about 10 s, for a pid file that is not empty. nbdfuse writes that file once
    // it is ready to serve, so exit code 0 means the mount can be used.
    const CommandResult mounted = Client("nbdfuse -P " + Quote(pidfile) + " " + Quote(mount + "/disk") + " " +
                                         Quote(server.uri()) + " >" + Quote(dir.file("fuse.log")) + " 2>&1 & for i in $(seq 100); do [ -s " + Quote(pidfile) +
                                         " ] && exit 0; sleep 0.1; done; exit 1");
    if (mounted.exit_code != 0) GTEST_SKIP() << "nbdfuse cannot mount here: " << mounted.output;
    // With bs=1, dd issues three writes of one byte each. Offset 1000003 is byte 67 of sector
    // 1953, so none is aligned. notrunc keeps dd from truncating the target, and fsync pushes the
    // data out before dd ends.
    const CommandResult written = Client("printf 'ABC' | dd of=" + Quote(mount + "/disk") +
                                         " bs=1 seek=1000003 conv=notrunc,fsync status=none");
    // Unmounted before the write is judged, so a failed write does not leave a mount behind in the
    // temporary directory.
    const CommandResult unmounted = Client("umount " + Quote(mount));
    ASSERT_EQ(written.exit_code, 0) << written.output;
    ASSERT_EQ(unmounted.exit_code, 0) << unmounted.output;
    // nbdfuse leaves once unmounted; its pid file names it.
    const Bytes pid_text = ReadFile(pidfile);
    // stoi stops at the first character that is no digit, so a newline at the end does no harm.
    const pid_t pid = std::stoi(std::string(pid_text.begin(), pid_text.end()));
    // Signal 0 only asks whether the process exists. The wait, at most about 10 s, lets nbdfuse
    // finish with the server before the server is stopped.
    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(100000);
    server.Stop();
    // Comparing the whole disk also shows that the neighbours of the three bytes kept their zeros.
    Bytes expected(4 * kMiB, 0);
    expected[1000003] = 'A';
    expected[1000004] = 'B';
    expected[1000005] = 'C';
    EXPECT_EQ(Disk(image), expected);
}

}  // namespace

// The nbdkit filter over nbdkit's file plugin, against the plugin serving the
// same image: the same bytes and extents, writes that reach the image, a
// read-only export over a read-only plugin, and clean refusals at connection.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/cli.h"
#include "support/hostile_images.h"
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
using Server = qltest::NbdServer;

const std::string kFilter = std::string(QLVHD_BINARY_DIR) + "/nbdkit/nbdkit-qlvhd-filter.so";

void Check(const QlStatus &status, const char *what) {
    ASSERT_EQ(status.code, 0) << what << ": " << status.file << " line " << status.line;
}

Bytes LibraryDisk(const std::string &path) {
    const QlVhdOpenOptions options = qltest::Options(16, true);
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    if (status.code != 0) {
        QlVhdClose(image);
        ADD_FAILURE() << "library cannot open " << path << ": status " << status.code;
        return {};
    }
    Bytes disk = qltest::ReadWholeDisk(image);
    QlVhdClose(image);
    return disk;
}

// Creates the image and writes random data at the offsets through the library.
void MakeLevel(const std::string &path, uint32_t type, const std::string &parent, std::mt19937_64 &rng,
               const std::vector<std::pair<uint64_t, uint32_t>> &pieces) {
    const QlVhdCreateParams params =
        qltest::CreateParams(type, type == QLVHD_DISK_DIFFERENCING ? 0 : 49152, 4096,
                             parent.empty() ? nullptr : parent.c_str());
    ASSERT_NO_FATAL_FAILURE(Check(QlVhdCreate(path.c_str(), &params), "create"));
    const QlVhdOpenOptions options = qltest::Options();
    QlVhdImage *image = nullptr;
    const QlStatus opened = QlVhdOpen(path.c_str(), &options, &image);
    if (opened.code != 0) QlVhdClose(image);
    ASSERT_NO_FATAL_FAILURE(Check(opened, "open"));
    for (const auto &[offset, length] : pieces) {
        const Bytes data = qltest::RandomBytes(rng, length);
        const QlStatus written = QlVhdWrite(image, data.data(), offset, length);
        if (written.code != 0) QlVhdClose(image);
        ASSERT_NO_FATAL_FAILURE(Check(written, "write"));
    }
    QlVhdClose(image);
}

enum class Kind { kFixed, kDynamic, kChainOfThree };

void PrintTo(Kind kind, std::ostream *os) {
    *os << (kind == Kind::kFixed ? "Fixed" : kind == Kind::kDynamic ? "Dynamic" : "ChainOfThree");
}

// The served image and the parent= the filter needs for it ("" for none).
struct Image {
    std::string path;
    std::string parent;
};

Image MakeImage(const TempDir &dir, Kind kind) {
    std::mt19937_64 rng(static_cast<uint64_t>(kind) + 11);
    const std::vector<std::pair<uint64_t, uint32_t>> pieces{{0, 65536}, {(3 << 20) + 512, 1 << 20}};
    if (kind != Kind::kChainOfThree) {
        const std::string path = dir.file(kind == Kind::kFixed ? "fixed.vhd" : "dynamic.vhd");
        MakeLevel(path, kind == Kind::kFixed ? QLVHD_DISK_FIXED : QLVHD_DISK_DYNAMIC, "", rng, pieces);
        return {path, ""};
    }
    // Each level written before its child exists: a write changes its identity.
    MakeLevel(dir.file("base.vhd"), QLVHD_DISK_DYNAMIC, "", rng, pieces);
    MakeLevel(dir.file("mid.vhd"), QLVHD_DISK_DIFFERENCING, dir.file("base.vhd"), rng,
              {{(1 << 20) - 4096, 65536}, {20 << 20, 512}});
    MakeLevel(dir.file("top.vhd"), QLVHD_DISK_DIFFERENCING, dir.file("mid.vhd"), rng,
              {{512, 1024}, {(2 << 20) - 512, 8192}});
    return {dir.file("top.vhd"), dir.file("mid.vhd")};
}

void RequireNbdkit() {
    if (!qltest::HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
}

// `nbdkit [options] --filter=qlvhd file file=IMAGE [parent=...]`.
testing::AssertionResult StartFilter(Server &server, const Image &image, const std::vector<std::string> &options = {}) {
    server.UsePlugin("file");
    std::vector<std::string> before = options;
    before.push_back("--filter=" + kFilter);
    std::vector<std::string> params;
    if (!image.parent.empty()) params.push_back("parent=" + image.parent);
    return server.Start(before, params);
}

struct Served {
    Bytes bytes;
    std::string map;
};

// What a client reads from the export: its bytes (qemu-img) and its extents (nbdinfo).
Served ReadExport(const TempDir &dir, const Server &server) {
    Served served;
    const std::string out = dir.file("out.raw");
    const CommandResult convert =
        RunCommand(Bounded("qemu-img convert -f raw " + Quote(server.uri()) + " -O raw " + Quote(out)));
    EXPECT_EQ(convert.exit_code, 0) << convert.output << server.Log();
    served.bytes = ReadFile(out);
    const CommandResult map = RunCommand(Bounded("nbdinfo --map " + Quote(server.uri())));
    EXPECT_EQ(map.exit_code, 0) << map.output << server.Log();
    served.map = map.output;
    return served;
}

class FilterKindTest : public testing::TestWithParam<Kind> {};

TEST_P(FilterKindTest, ServesWhatThePluginServes) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const Image image = MakeImage(dir, GetParam());
    Served by_plugin;
    {
        Server server(dir, image.path);
        ASSERT_TRUE(server.Start());
        by_plugin = ReadExport(dir, server);
        server.Stop();
    }
    ASSERT_EQ(by_plugin.bytes, LibraryDisk(image.path));
    const Bytes file_before = ReadFile(image.path);
    Served by_filter;
    {
        Server server(dir, image.path);
        ASSERT_TRUE(StartFilter(server, image));
        by_filter = ReadExport(dir, server);
        server.Stop();
    }
    EXPECT_TRUE(by_filter.bytes == by_plugin.bytes) << "the filter's bytes differ from the plugin's";
    // A writable export that a client only read leaves the file as it was (its children keep it as parent).
    EXPECT_TRUE(ReadFile(image.path) == file_before) << "reading through the filter changed the file";
    EXPECT_EQ(by_filter.map, by_plugin.map);
    if (GetParam() != Kind::kFixed) {
        EXPECT_NE(by_filter.map.find("hole"), std::string::npos) << by_filter.map;
    }
    const CommandResult check = qltest::cli::Tool("check " + Quote(image.path));
    EXPECT_EQ(check.exit_code, 0) << check.output;
}

TEST_P(FilterKindTest, WritesReachTheImage) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const Image image = MakeImage(dir, GetParam());
    Bytes expected = LibraryDisk(image.path);
    ASSERT_FALSE(expected.empty());
    const uint64_t size = expected.size();
    std::string commands;
    const auto write = [&](const std::string &how, uint8_t byte, uint64_t offset, uint64_t length) {
        commands += " -c " + Quote("write " + how + " " + std::to_string(offset) + " " + std::to_string(length));
        std::fill_n(expected.begin() + static_cast<ptrdiff_t>(offset), length, byte);
    };
    // Blocks 0 and 1 are in every served image: the export keeps its size,
    // so only blocks already in the file take writes (NewBlockNeedsRoom).
    write("-P 0xab", 0xab, 1000, 3000);                 // starts and ends inside sectors
    write("-P 0xcd", 0xcd, 65536, 65536);               // whole sectors
    write("-z", 0, 5000, 1500);                         // zeros, not whole sectors
    write("-P 0x5c", 0x5c, (2 << 20) - 700, 1400);      // across a block boundary
    if (GetParam() == Kind::kFixed) write("-P 0x7e", 0x7e, size - 700, 700);  // up to the end of the disk
    {
        Server server(dir, image.path);
        ASSERT_TRUE(StartFilter(server, image));
        const CommandResult r = RunCommand(Bounded("qemu-io -f raw" + commands + " -c flush " + Quote(server.uri())));
        ASSERT_EQ(r.exit_code, 0) << r.output << server.Log();
        ASSERT_EQ(r.output.find("failed"), std::string::npos) << r.output << server.Log();
        server.Stop();
    }
    EXPECT_TRUE(LibraryDisk(image.path) == expected) << "the image does not hold what was written";
    const CommandResult check = qltest::cli::Tool("check " + Quote(image.path));
    EXPECT_EQ(check.exit_code, 0) << check.output;
    const CommandResult read = qltest::cli::Tool("read " + Quote(image.path) + " 1000 3000");
    EXPECT_EQ(read.exit_code, 0);
    EXPECT_EQ(read.output, std::string(3000, '\xab'));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FilterKindTest, testing::Values(Kind::kFixed, Kind::kDynamic, Kind::kChainOfThree));

// A dynamic image behind a plugin has no room for a new block (its footer
// stays in the export's last sector): the write is refused with ENOSPC and
// the image stays whole.
TEST(FilterTest, NewBlockNeedsRoom) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const Image image = MakeImage(dir, Kind::kDynamic);
    const Bytes before = LibraryDisk(image.path);
    {
        Server server(dir, image.path);
        ASSERT_TRUE(StartFilter(server, image));
        const CommandResult r =
            RunCommand(Bounded("qemu-io -f raw -c 'write -P 1 8M 4096' -c flush " + Quote(server.uri())));
        EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output << server.Log();
        server.Stop();
    }
    EXPECT_TRUE(LibraryDisk(image.path) == before) << "a refused write changed the disk";
    const CommandResult check = qltest::cli::Tool("check " + Quote(image.path));
    EXPECT_EQ(check.exit_code, 0) << check.output;
}

TEST(FilterTest, ReadOnlyPluginGivesReadOnlyExport) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const Image image = MakeImage(dir, Kind::kDynamic);
    const Bytes before = ReadFile(image.path);
    Server server(dir, image.path);
    ASSERT_TRUE(StartFilter(server, image, {"-r"}));
    const CommandResult info = RunCommand(Bounded("nbdinfo --json " + Quote(server.uri())));
    ASSERT_EQ(info.exit_code, 0) << info.output << server.Log();
    const auto json = nlohmann::json::parse(info.output);
    EXPECT_TRUE(json["exports"][0]["is_read_only"].get<bool>()) << info.output;
    const CommandResult write = RunCommand(Bounded("qemu-io -f raw -c 'write -P 1 0 512' " + Quote(server.uri())));
    EXPECT_TRUE(write.exit_code != 0 || write.output.find("failed") != std::string::npos) << write.output;
    server.Stop();
    EXPECT_TRUE(ReadFile(image.path) == before) << "a read-only export changed the image";
}

// The cow filter above gives a read-only source a writable overlay: the
// client reads its writes back (into a block the image has not) and the
// image stays as it was.
TEST(FilterTest, CowAboveGivesWritableOverlay) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const Image image = MakeImage(dir, Kind::kDynamic);
    const Bytes before = ReadFile(image.path);
    Server server(dir, image.path);
    ASSERT_TRUE(StartFilter(server, image, {"--filter=cow"}));
    const CommandResult r = RunCommand(Bounded("qemu-io -f raw -c 'write -P 0x3c 8M 4096' -c 'read -P 0x3c 8M 4096' " +
                                               Quote(server.uri())));
    EXPECT_EQ(r.exit_code, 0) << r.output << server.Log();
    EXPECT_NE(r.output.find("read 4096/4096"), std::string::npos) << r.output << server.Log();
    EXPECT_EQ(r.output.find("Pattern verification failed"), std::string::npos) << r.output;
    server.Stop();
    EXPECT_TRUE(ReadFile(image.path) == before) << "the overlay wrote into the image";
}

// Over the nbd plugin, which here starts the file plugin's server of its own:
// the same disk, and a write that reaches the image through both servers.
TEST(FilterTest, OverTheNbdPlugin) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    const Image image = MakeImage(dir, Kind::kChainOfThree);
    Bytes expected = LibraryDisk(image.path);
    ASSERT_FALSE(expected.empty());
    const std::string out = dir.file("out.raw");
    const std::string run = "qemu-img convert -f raw \"$uri\" -O raw " + Quote(out) +
                            " && qemu-io -f raw -c 'write -P 0x42 1000 3000' \"$uri\"";
    const CommandResult r = RunCommand(Bounded("nbdkit -U - --filter=" + Quote(kFilter) + " nbd command=nbdkit arg=file arg=" +
                                               Quote(image.path) + " parent=" + Quote(image.parent) + " --run " +
                                               Quote(run) + " 2>&1"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(ReadFile(out) == expected) << "the export over the nbd plugin differs from the disk";
    std::fill_n(expected.begin() + 1000, 3000, uint8_t{0x42});
    EXPECT_TRUE(LibraryDisk(image.path) == expected) << r.output;
    const CommandResult check = qltest::cli::Tool("check " + Quote(image.path));
    EXPECT_EQ(check.exit_code, 0) << check.output;
}

// The connection fails, the log says why, and the server goes on serving others.
void ExpectRefusal(const TempDir &dir, Server &server, const std::string &reason) {
    const CommandResult r = RunCommand(Bounded("nbdinfo --size " + Quote(server.uri())));
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(server.Log().find(reason), std::string::npos) << server.Log();
    EXPECT_TRUE(server.Running()) << server.Log();
    (void)dir;
}

TEST(FilterTest, DifferencingImageWithoutParentIsRefused) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    Image image = MakeImage(dir, Kind::kChainOfThree);
    image.parent.clear();
    Server server(dir, image.path);
    ASSERT_TRUE(StartFilter(server, image));
    ExpectRefusal(dir, server, "give its parent with parent=FILE");
}

TEST(FilterTest, WrongParentIsRefused) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    Image image = MakeImage(dir, Kind::kChainOfThree);
    image.parent = dir.file("base.vhd");  // the grandparent, not the parent
    Server server(dir, image.path);
    ASSERT_TRUE(StartFilter(server, image));
    ExpectRefusal(dir, server, "parent= is not its parent");
}

TEST(FilterTest, FileThatIsNoVhdIsRefused) {
    RequireNbdkit();
    if (IsSkipped()) return;
    TempDir dir;
    std::mt19937_64 rng(5);
    const Bytes junk = qltest::RandomBytes(rng, 1 << 20);
    const std::string path = dir.file("junk.vhd");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(junk.data()),
                                                static_cast<std::streamsize>(junk.size()));
    Server server(dir, path);
    ASSERT_TRUE(StartFilter(server, {path, ""}));
    ExpectRefusal(dir, server, "not a VHD image");
}

// Every damaged image the library refuses is refused at connection; the
// others are served without bringing the server down.
TEST(FilterTest, HostileImagesAreRefusedCleanly) {
    RequireNbdkit();
    if (IsSkipped()) return;
    int refused = 0;
    for (const auto &c : qltest::HostileCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = qltest::MakeHostileImage(dir, c);
        const Image image{path, c.disk_type == QLVHD_DISK_DIFFERENCING ? dir.file("parent.vhd") : ""};
        const QlVhdOpenOptions options = qltest::Options(16, true);
        QlVhdImage *opened = nullptr;
        const bool library_opens = QlVhdOpen(path.c_str(), &options, &opened).code == 0;
        QlVhdClose(opened);
        Server server(dir, path);
        ASSERT_TRUE(StartFilter(server, image, {"-r"}));
        if (!library_opens) {
            ExpectRefusal(dir, server, "qlvhd filter:");
            ++refused;
        } else {
            (void)RunCommand(Bounded("qemu-img convert -f raw " + Quote(server.uri()) + " -O raw " +
                                     Quote(dir.file("out.raw"))));
            EXPECT_TRUE(server.Running()) << server.Log();
        }
        server.Stop();
    }
    EXPECT_GT(refused, 0);
}

}  // namespace

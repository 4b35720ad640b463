// The nbdkit filter over nbdkit's curl plugin, against lighttpd serving a
// folder on 127.0.0.1: images read by qemu-img, nbdcopy and nbdinfo --map
// hold the bytes that `qlvhd convert X raw` writes and the extents that our
// plugin reports for the local file; damaged images are refused at
// connection without bringing nbdkit down; the cow filter above gives a
// writable overlay over the read-only HTTP source; the curl plugin's
// credentials reach parents at URLs behind basic authentication.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/cli.h"
#include "support/hostile_images.h"
#include "support/http_server.h"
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

const std::string kPlugin = std::string(QLVHD_BINARY_DIR) + "/nbdkit/nbdkit-qlvhd-plugin.so";

using CurlTest = qltest::CurlFilterTest;

// The disk as the command-line tool exports it from the local file.
Bytes ToolDisk(const TempDir &dir, const std::string &path) {
    const std::string out = dir.file("tool.raw");
    const CommandResult r = qltest::cli::Tool("convert " + Quote(path) + " " + Quote(out) + " --type raw");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return ReadFile(out);
}

// Our plugin's extents of the local file, as nbdinfo --map prints them.
std::string PluginMap(const std::string &path) {
    const CommandResult r = RunCommand(Bounded("nbdkit -U - -r " + Quote(kPlugin) + " file=" + Quote(path) +
                                               " --run 'nbdinfo --map \"$uri\"' 2>&1"));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
}

// A dynamic image (or a child of `parent`) made by the tool, with random data
// in a few places: whole blocks, pieces of blocks, holes between them.
void MakeImage(const TempDir &dir, const std::string &path, const std::string &parent, uint64_t seed) {
    const std::string create = parent.empty() ? "create " + Quote(path) + " 24M --type dynamic"
                                              : "create " + Quote(path) + " --parent " + Quote(parent);
    const CommandResult created = qltest::cli::Tool(create);
    ASSERT_EQ(created.exit_code, 0) << created.output;
    std::mt19937_64 rng(seed);
    const std::string piece = dir.file("piece.bin");
    for (const auto &[offset, length] : {std::pair<uint64_t, size_t>{seed * 4096, 3 << 20},
                                         {(uint64_t{9} << 20) + seed * 512, 70000},
                                         {(uint64_t{20} << 20) - seed * 8192, 8192}}) {
        qltest::WriteFile(piece, qltest::RandomBytes(rng, length));
        const CommandResult r = qltest::cli::Tool("write " + Quote(path) + " " + std::to_string(offset) + " <" + Quote(piece));
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
}

// Three clients, each reading the export into a file of its own.
constexpr const char *kReaders =
    "qemu-img convert -f raw \"$uri\" -O raw qemu.raw && nbdcopy \"$uri\" nbdcopy.raw && nbdinfo --map \"$uri\" >map.txt";

// Reads the served image `name` (whose local copy is at `path`) through the
// filter and checks it against the tool's export and our plugin's extents.
void ExpectReadsAsTheTool(const CurlTest &test, const TempDir &dir, const std::string &name, const std::string &path,
                          const std::string &params) {
    const CommandResult r = test.Over(name, params, "cd " + Quote(dir.path().string()) + " && " + kReaders);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const Bytes expected = ToolDisk(dir, path);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(ReadFile(dir.file("qemu.raw")) == expected) << "qemu-img read other bytes";
    EXPECT_TRUE(ReadFile(dir.file("nbdcopy.raw")) == expected) << "nbdcopy read other bytes";
    const Bytes map = ReadFile(dir.file("map.txt"));
    const std::string served_map(map.begin(), map.end());
    EXPECT_NE(served_map.find("hole"), std::string::npos) << served_map;
    EXPECT_EQ(served_map, PluginMap(path));
}

TEST_F(CurlTest, DynamicImageMadeByTheTool) {
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("disk.vhd"), "", 1));
    ExpectReadsAsTheTool(*this, dir_, "disk.vhd", served("disk.vhd"), "");
}

// Blocks laid out with gaps and out of index order, as Windows writes them.
TEST_F(CurlTest, WindowsFixture) {
    const std::string unpacked = qltest::UnpackFixture(dir_, "windows-dynamic-512m.vhd.gz");
    std::filesystem::rename(unpacked, served("windows.vhd"));
    ExpectReadsAsTheTool(*this, dir_, "windows.vhd", served("windows.vhd"), "");
    EXPECT_EQ(qltest::Sha256Hex(ReadFile(dir_.file("qemu.raw"))),
              "c461afded0b54cc1cfb5441e08f4d7f9d699d2eff7d9526d1cf6ad227da26683");
}

// A chain of three served side by side: the child over HTTP, its parent given
// by parent= as a local file, whose own parent the library finds by its locators.
TEST_F(CurlTest, ChainWithItsParentBesideIt) {
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("base.vhd"), "", 1));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("mid.vhd"), served("base.vhd"), 2));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("top.vhd"), served("mid.vhd"), 3));
    const Bytes before = ReadFile(served("mid.vhd"));
    ExpectReadsAsTheTool(*this, dir_, "top.vhd", served("top.vhd"), "parent=" + Quote(served("mid.vhd")));
    EXPECT_TRUE(ReadFile(served("mid.vhd")) == before) << "reading the chain changed the parent";
}

// The same chain with its parent at a URL: made in another folder, so that
// their locators name files that are gone, and each parent is found beside
// its child on the server.
TEST_F(CurlTest, ChainWithItsParentAtAUrl) {
    const std::string made = dir_.file("made");
    std::filesystem::create_directory(made);
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, made + "/base.vhd", "", 1));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, made + "/mid.vhd", made + "/base.vhd", 2));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, made + "/top.vhd", made + "/mid.vhd", 3));
    for (const char *name : {"base.vhd", "mid.vhd", "top.vhd"}) std::filesystem::rename(made + "/" + name, served(name));
    ExpectReadsAsTheTool(*this, dir_, "top.vhd", served("top.vhd"), "parent=" + Quote(web_.url("mid.vhd")));
}

TEST_F(CurlTest, ParentUrlThatIsMissingOrNotTheParentIsRefused) {
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("base.vhd"), "", 1));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("mid.vhd"), served("base.vhd"), 2));
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("top.vhd"), served("mid.vhd"), 3));
    for (const char *parent : {"gone.vhd", "base.vhd"}) {
        SCOPED_TRACE(parent);
        const CommandResult r = Over("top.vhd", "parent=" + Quote(web_.url(parent)), "nbdinfo --size \"$uri\"", "-r");
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find("qlvhd filter:"), std::string::npos) << r.output;
    }
}

// The cow filter above the read-only source: the client reads back what it
// wrote, into a hole and over data, and the served file stays as it was.
TEST_F(CurlTest, CowAboveGivesWritableOverlay) {
    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("disk.vhd"), "", 1));
    const Bytes before = ReadFile(served("disk.vhd"));
    const CommandResult r = Over("disk.vhd", "",
                                 "qemu-io -f raw -c 'write -P 0x3c 16M 4096' -c 'write -P 0x5a 4096 8192' "
                                 "-c 'read -P 0x3c 16M 4096' -c 'read -P 0x5a 4096 8192' -c flush \"$uri\"",
                                 "--filter=cow");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("read 4096/4096"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("read 8192/8192"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Pattern verification failed"), std::string::npos) << r.output;
    EXPECT_TRUE(ReadFile(served("disk.vhd")) == before) << "the overlay wrote into the served image";
}

// The server asks for a user and password (basic authentication) under
// /private/ and for /base.vhd, sends /moved/NAME to /private/NAME, and
// serves /tokens/ only to requests with its cookie and user agent.
class AuthCurlTest : public CurlTest {
  protected:
    static constexpr const char *kUser = "reader";
    static constexpr const char *kPassword = "s3cret.Pw";
    static constexpr const char *kCookie = "session=ok42";

    void SetUp() override {
        const std::string users = dir_.file("users");
        const std::string line = std::string(kUser) + ":" + kPassword + "\n";
        qltest::WriteFile(users, Bytes(line.begin(), line.end()));
        web_.AddConfig("server.modules += ( \"mod_access\", \"mod_auth\", \"mod_authn_file\", \"mod_redirect\" )\n"
                       "url.redirect = ( \"^/moved/(.*)$\" => \"/private/$1\" )\n"
                       "$HTTP[\"url\"] =~ \"^/tokens/\" {\n"
                       "  $REQUEST_HEADER[\"Cookie\"] != \"" + std::string(kCookie) +
                       "\" { url.access-deny = ( \"\" ) }\n"
                       "  $REQUEST_HEADER[\"User-Agent\"] != \"qlvhd-test\" { url.access-deny = ( \"\" ) }\n"
                       "}\n"
                       "auth.backend = \"plain\"\n"
                       "auth.backend.plain.userfile = \"" + users + "\"\n"
                       "auth.require = ( \"/private/\" => ( \"method\" => \"basic\", \"realm\" => \"backups\", "
                       "\"require\" => \"valid-user\" ),\n"
                       "                 \"/base.vhd\" => ( \"method\" => \"basic\", \"realm\" => \"backups\", "
                       "\"require\" => \"valid-user\" ) )\n");
        CurlTest::SetUp();
    }

    // A chain of three made elsewhere and served under /FOLDER/, each parent found beside its child.
    void ServeChain(const std::string &folder = "private") {
        std::filesystem::create_directory(served(folder));
        const std::string made = dir_.file("made");
        std::filesystem::create_directory(made);
        ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, made + "/base.vhd", "", 1));
        ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, made + "/mid.vhd", made + "/base.vhd", 2));
        ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, made + "/top.vhd", made + "/mid.vhd", 3));
        for (const char *name : {"base.vhd", "mid.vhd", "top.vhd"}) {
            std::filesystem::rename(made + "/" + name, served(folder + "/" + name));
        }
    }

    [[nodiscard]] std::string Base64Credentials() const {
        const CommandResult r = RunCommand("printf %s " + Quote(std::string(kUser) + ":" + kPassword) + " | base64");
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return r.output.substr(0, r.output.find('\n'));
    }
};

// The curl plugin's credentials reach the requests for the parent URL and for
// the parent's own parent: as a literal password, a password file, a header
// before or after another.
TEST_F(AuthCurlTest, ChainBehindAuthenticationReadsAsTheTool) {
    ASSERT_NO_FATAL_FAILURE(ServeChain());
    const std::string password_file = dir_.file("password");
    qltest::WriteFile(password_file, Bytes(kPassword, kPassword + std::strlen(kPassword)));
    const std::string parent = " parent=" + Quote(web_.url("private/mid.vhd"));
    for (const std::string &credentials :
         {std::string("user=") + kUser + " password=" + kPassword,
          std::string("user=") + kUser + " password=+" + Quote(password_file),
          "header=" + Quote("Authorization: Basic " + Base64Credentials()) + " header='X-Other: 1'",
          "header='X-Other: 1' header=" + Quote("Authorization: Basic " + Base64Credentials())}) {
        SCOPED_TRACE(credentials);
        ExpectReadsAsTheTool(*this, dir_, "private/top.vhd", served("private/top.vhd"), credentials + parent);
    }
}

// A cookie, given or read from a file, and the user agent reach the requests for the parents.
TEST_F(AuthCurlTest, CookieAndUserAgentReachTheParents) {
    ASSERT_NO_FATAL_FAILURE(ServeChain("tokens"));
    const std::string cookie_file = dir_.file("cookie");
    qltest::WriteFile(cookie_file, Bytes(kCookie, kCookie + std::strlen(kCookie)));
    const std::string parent = " user-agent=qlvhd-test parent=" + Quote(web_.url("tokens/mid.vhd"));
    for (const std::string &cookie : {"cookie=" + std::string(kCookie), "cookie=+" + Quote(cookie_file)}) {
        SCOPED_TRACE(cookie);
        ExpectReadsAsTheTool(*this, dir_, "tokens/top.vhd", served("tokens/top.vhd"), cookie + parent);
    }
    // Without either of them the server refuses even the child.
    for (const std::string &half : {"cookie=" + std::string(kCookie), std::string("user-agent=qlvhd-test")}) {
        SCOPED_TRACE(half);
        const CommandResult refused = Over("tokens/top.vhd", half, "nbdinfo --size \"$uri\"", "-r");
        EXPECT_NE(refused.exit_code, 0) << refused.output;
    }
}

// The child is served to anyone, its parents only with a password: without
// one, or with a wrong one, the client's connection is refused naming the
// parent's URL (and the grandparent's, when that is the one refused) and the
// server's answer, and no password is printed.
TEST_F(AuthCurlTest, ParentWithoutCredentialsIsRefusedWithTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(ServeChain());
    for (const char *name : {"base.vhd", "mid.vhd", "top.vhd"}) {
        std::filesystem::copy_file(served(std::string("private/") + name), served(name));
    }
    const std::string parent_url = web_.url("private/mid.vhd");
    const std::string authority = parent_url.substr(std::strlen("http://"));
    const std::string answer = ": the server answered HTTP 401: ";
    for (const auto &[params, message] : {
             std::pair<std::string, std::string>{"parent=" + Quote(parent_url), parent_url + answer},
             {"user=" + std::string(kUser) + " password=wrong.Pw parent=" + Quote(parent_url), parent_url + answer},
             {"parent=" + Quote("http://" + std::string(kUser) + ":wrong.Pw@" + authority),
              "http://" + std::string(kUser) + "@" + authority + answer},
             {"parent=" + Quote(web_.url("mid.vhd")), web_.url("mid.vhd") + ": " + web_.url("base.vhd") + answer},
         }) {
        SCOPED_TRACE(params);
        const CommandResult r = Over("top.vhd", params, "nbdinfo --size \"$uri\"", "-r");
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find("qlvhd filter: cannot open the parent " + message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("wrong.Pw"), std::string::npos) << r.output;
    }
}

// The parent's URL answers with a redirect, followed unless the plugin is told not to.
TEST_F(AuthCurlTest, RedirectOfTheParentFollowedAsThePluginFollowsIt) {
    ASSERT_NO_FATAL_FAILURE(ServeChain());
    const std::string credentials = "user=" + std::string(kUser) + " password=" + kPassword;
    const std::string parent = " parent=" + Quote(web_.url("moved/mid.vhd"));
    ExpectReadsAsTheTool(*this, dir_, "private/top.vhd", served("private/top.vhd"), credentials + parent);
    const CommandResult r =
        Over("private/top.vhd", credentials + " followlocation=false" + parent, "nbdinfo --size \"$uri\"", "-r");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("cannot open the parent " + web_.url("moved/mid.vhd") + ": the server answered HTTP 30"),
              std::string::npos)
        << r.output;
}

// A password that the plugin reads from a descriptor is gone when the filter
// would read it: parent=URL is refused at startup, saying what to give instead.
TEST_F(AuthCurlTest, PasswordFromADescriptorIsRefusedWithParentUrl) {
    ASSERT_NO_FATAL_FAILURE(ServeChain());
    const std::string password_file = dir_.file("password");
    qltest::WriteFile(password_file, Bytes(kPassword, kPassword + std::strlen(kPassword)));
    const std::string params =
        "user=" + std::string(kUser) + " password=-3 parent=" + Quote(web_.url("private/mid.vhd"));
    const CommandResult r = Over("private/top.vhd", params, "nbdinfo --size \"$uri\"", "-r 3<" + Quote(password_file));
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("give password=+FILE to share it with parent=URL"), std::string::npos) << r.output;
}

// The server speaks HTTPS with a certificate of its own making, which no
// store of the system's vouches for.
class TlsCurlTest : public AuthCurlTest {
  protected:
    void SetUp() override {
        if (!qltest::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
        if (access("/usr/lib/lighttpd/mod_openssl.so", R_OK) != 0) GTEST_SKIP() << "lighttpd has no mod_openssl";
        const CommandResult made = RunCommand(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
            "-keyout " + Quote(dir_.file("key.pem")) + " -out " + Quote(certificate()) + " 2>&1");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        web_.AddConfig("server.modules += ( \"mod_openssl\" )\nssl.engine = \"enable\"\n"
                       "ssl.pemfile = \"" + certificate() + "\"\nssl.privkey = \"" + dir_.file("key.pem") + "\"\n");
        AuthCurlTest::SetUp();
    }

    [[nodiscard]] std::string certificate() const { return dir_.file("cert.pem"); }
    [[nodiscard]] std::string https(const std::string &name) const { return "https" + web_.url(name).substr(4); }
};

// What the plugin is told of the server's certificate goes for the parents' requests too.
TEST_F(TlsCurlTest, ChainOverHttpsWithTheServersCertificate) {
    ASSERT_NO_FATAL_FAILURE(ServeChain());
    for (const std::string &trust : {std::string("sslverify=false"), "cainfo=" + Quote(certificate())}) {
        SCOPED_TRACE(trust);
        const std::string params = "user=" + std::string(kUser) + " password=" + kPassword + " " + trust +
                                   " parent=" + Quote(https("private/mid.vhd"));
        const CommandResult r = OverUrl(https("private/top.vhd"), params,
                                        "nbdcopy \"$uri\" " + Quote(dir_.file("nbdcopy.raw")), "-r");
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(ReadFile(dir_.file("nbdcopy.raw")) == ToolDisk(dir_, served("private/top.vhd")));
    }
}

bool LibraryOpens(const std::string &path) {
    const QlVhdOpenOptions options = qltest::Options(16, true);
    QlVhdImage *image = nullptr;
    const bool opened = QlVhdOpen(path.c_str(), &options, &image).code == 0;
    QlVhdClose(image);
    return opened;
}

// A client's connection fails with the filter's reason in nbdkit's log, and
// nbdkit itself lives on: --run then exits with nbdinfo's status 1, not a signal's.
void ExpectRefused(const CurlTest &test, const std::string &name, const std::string &params) {
    const CommandResult r = test.Over(name, params, "nbdinfo --size \"$uri\"", "-r");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("qlvhd filter:"), std::string::npos) << r.output;
}

// The damaged images of the hostile table that the library refuses, a file of
// random bytes and an image cut short.
TEST_F(CurlTest, DamagedImagesAreRefusedAtConnection) {
    int refused = 0;
    for (const auto &c : qltest::HostileCases()) {
        SCOPED_TRACE(c.name);
        TempDir made;
        const std::string path = qltest::MakeHostileImage(made, c);
        if (LibraryOpens(path)) continue;
        const std::string name = "hostile-" + std::to_string(refused++) + ".vhd";
        std::filesystem::copy_file(path, served(name));
        ExpectRefused(*this, name,
                      c.disk_type == QLVHD_DISK_DIFFERENCING ? "parent=" + Quote(made.file("parent.vhd")) : "");
    }
    EXPECT_GT(refused, 10);

    std::mt19937_64 rng(9);
    qltest::WriteFile(served("junk.vhd"), qltest::RandomBytes(rng, 1 << 20));
    ExpectRefused(*this, "junk.vhd", "");

    ASSERT_NO_FATAL_FAILURE(MakeImage(dir_, served("cut.vhd"), "", 1));
    std::filesystem::resize_file(served("cut.vhd"), (1 << 20) + 100);
    ASSERT_FALSE(LibraryOpens(served("cut.vhd")));
    ExpectRefused(*this, "cut.vhd", "");
}

}  // namespace

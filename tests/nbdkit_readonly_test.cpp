// What the plugin offers for files it cannot serve as asked: a file the server
// may not write (a read-only mount, mode 444 for a server that is not root)
// is exported read-only, as nbdkit's file plugin does, and an image of another
// format is refused with its name. The write-access probe behind the first
// asks the system without touching the image.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/fake_syscalls.h"
#include "support/nbd_server.h"
#include "support/test_support.h"

namespace {

using qltest::Bounded;
using qltest::CommandResult;
using qltest::Quote;
using qltest::ReadFile;
using qltest::RunCommand;
using qltest::TempDir;

void Create(const std::string &path) {
    const QlVhdCreateParams params = qltest::CreateParams(QLVHD_DISK_DYNAMIC, 16 << 11);
    const QlStatus status = QlVhdCreate(path.c_str(), &params);
    ASSERT_EQ(status.code, 0) << "create " << path << ": " << status.file << " line " << status.line;
}

bool HaveClients() {
    return qltest::HaveProgram("nbdkit") && qltest::HaveProgram("qemu-io") && qltest::HaveProgram("nbdinfo");
}

// What the server tells clients: read-only or not.
bool ExportedReadOnly(const qltest::NbdServer &server) {
    const CommandResult info = RunCommand(Bounded("nbdinfo --json " + Quote(server.uri())));
    EXPECT_EQ(info.exit_code, 0) << info.output << server.Log();
    if (info.exit_code != 0) return false;
    return nlohmann::json::parse(info.output)["exports"][0]["is_read_only"].get<bool>();
}

CommandResult WriteSector(const qltest::NbdServer &server) {
    return RunCommand(Bounded("qemu-io -f raw -c 'write -P 0x5a 0 512' " + Quote(server.uri())));
}

// The folder bound read-only onto a second name while it lives.
class ReadOnlyBind {
  public:
    ReadOnlyBind(const std::string &source, const std::string &target) : target_(target) {
        std::filesystem::create_directory(target);
        if (RunCommand("mount --bind " + Quote(source) + " " + Quote(target)).exit_code != 0) return;
        bound_ = true;
        mounted_ = RunCommand("mount -o remount,bind,ro " + Quote(target)).exit_code == 0;
    }
    ~ReadOnlyBind() {
        if (bound_) (void)RunCommand("umount " + Quote(target_));
    }
    ReadOnlyBind(const ReadOnlyBind &) = delete;
    ReadOnlyBind &operator=(const ReadOnlyBind &) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }

  private:
    std::string target_;
    bool bound_ = false;
    bool mounted_ = false;
};

TEST(NbdkitReadOnlyTest, AFileOnAReadOnlyMountIsExportedReadOnly) {
    if (!HaveClients()) GTEST_SKIP() << "nbdkit or its clients are not installed";
    TempDir dir;
    std::filesystem::create_directory(dir.file("images"));
    const std::string image = dir.file("images/disk.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(image));
    const std::vector<uint8_t> before = ReadFile(image);
    {
        const ReadOnlyBind bind(dir.file("images"), dir.file("ro"));
        if (!bind.mounted()) GTEST_SKIP() << "no read-only bind mount here (needs CAP_SYS_ADMIN)";
        qltest::NbdServer server(dir, dir.file("ro/disk.vhd"));
        ASSERT_TRUE(server.Start());
        EXPECT_TRUE(ExportedReadOnly(server));
        const CommandResult written = WriteSector(server);
        EXPECT_NE(written.exit_code, 0) << written.output;
        server.Stop();
        EXPECT_EQ(server.Log().find("write refused"), std::string::npos) << "a write reached the plugin: " << server.Log();
    }
    EXPECT_EQ(ReadFile(image), before);
    // The same file under its writable name is offered for writing.
    qltest::NbdServer server(dir, image);
    ASSERT_TRUE(server.Start());
    EXPECT_FALSE(ExportedReadOnly(server));
    const CommandResult written = WriteSector(server);
    EXPECT_EQ(written.exit_code, 0) << written.output << server.Log();
    server.Stop();
    EXPECT_NE(ReadFile(image), before);
}

TEST(NbdkitReadOnlyTest, AFileTheServerMayNotWriteIsExportedReadOnly) {
    if (!HaveClients()) GTEST_SKIP() << "nbdkit or its clients are not installed";
    // Root writes files of mode 444: the server then gives up root for nobody.
    std::vector<std::string> options;
    if (geteuid() == 0) {
        if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "there is no user nobody to serve as";
        options = {"-u", "nobody"};
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string image = dir.file("disk.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(image));
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    const std::vector<uint8_t> before = ReadFile(image);
    qltest::NbdServer server(dir, image);
    ASSERT_TRUE(server.Start(options));
    EXPECT_TRUE(ExportedReadOnly(server));
    EXPECT_NE(WriteSector(server).exit_code, 0);
    server.Stop();
    EXPECT_EQ(server.Log().find("write refused"), std::string::npos) << server.Log();
    EXPECT_EQ(ReadFile(image), before);
}

TEST(NbdkitReadOnlyTest, ImagesOfOtherFormatsAreRefusedByName) {
    if (!qltest::HaveProgram("nbdkit") || !qltest::HaveProgram("qemu-img")) {
        GTEST_SKIP() << "nbdkit or qemu-img is not installed";
    }
    TempDir dir;
    for (const auto &[format, name] : {std::pair{"vhdx", "VHDX"}, {"qcow2", "qcow2"}, {"vmdk", "VMDK"}}) {
        SCOPED_TRACE(format);
        const std::string image = dir.file(std::string("disk.") + format);
        const CommandResult made = RunCommand("qemu-img create -q -f " + std::string(format) + " " + Quote(image) + " 16M");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        qltest::NbdServer server(dir, image);
        EXPECT_FALSE(server.Start());
        const std::string log = server.Log();
        EXPECT_NE(log.find(std::string("cannot serve it: it is a ") + name + " image, not a VHD: serve it with qemu-nbd -f " +
                           format),
                  std::string::npos)
            << log;
        std::filesystem::remove(dir.file("nbdkit.log"));
    }
}

int g_refusal = 0;

int RefusingWriteOpen(const char *path, int flags, mode_t mode) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = g_refusal;
        return -1;
    }
    return ::open(path, flags, mode);
}

TEST(NbdkitReadOnlyTest, TheWriteProbeReportsTheRefusalAndTouchesNothing) {
    TempDir dir;
    const std::string image = dir.file("disk.vhd");
    ASSERT_NO_FATAL_FAILURE(Create(image));
    const std::vector<uint8_t> before = ReadFile(image);
    struct stat st_before {};
    ASSERT_EQ(stat(image.c_str(), &st_before), 0);
    {
        // A reader holds the image: the probe takes no lock to collide with.
        const QlVhdOpenOptions options = qltest::Options(16, true);
        QlVhdImage *reader = nullptr;
        ASSERT_EQ(QlVhdOpen(image.c_str(), &options, &reader).code, 0);
        const QlStatus probed = QlVhdProbeWriteAccess(image.c_str());
        QlVhdClose(reader);
        EXPECT_EQ(probed.code, 0) << probed.file << " line " << probed.line;
    }
    struct stat st_after {};
    ASSERT_EQ(stat(image.c_str(), &st_after), 0);
    EXPECT_EQ(ReadFile(image), before);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    EXPECT_EQ(QlVhdStatusErrno(QlVhdProbeWriteAccess(dir.file("missing.vhd").c_str())), ENOENT);
    qltest::ScopedSyscalls syscalls;
    syscalls.table().open = RefusingWriteOpen;
    for (const int refusal : {EROFS, EACCES}) {
        SCOPED_TRACE(refusal);
        g_refusal = refusal;
        EXPECT_EQ(QlVhdStatusErrno(QlVhdProbeWriteAccess(image.c_str())), refusal);
    }
    EXPECT_NE(QlVhdProbeWriteAccess(nullptr).code, 0);
}

}  // namespace

// Locks that qemu sees: every pair of a qlvhd open (read-only, read-write,
// creation) and a qemu user of the same image (qemu-io read-only or
// read-write, qemu-nbd -r or read-write), in both orders. A writer on either
// side and any user on the other refuse each other: qlvhd with -32, qemu with
// its own lock error; readers share. qemu is run as a black box.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace {

using qltest::Quote;

enum class Ours { kReadOnly, kReadWrite, kCreate };
enum class Qemu { kIoReadOnly, kIoReadWrite, kNbdReadOnly, kNbdReadWrite };

struct Pair {
    Ours ours;
    Qemu qemu;
    bool shares;  // both sides open; otherwise the second one is refused
};

constexpr Pair kPairs[] = {
    {Ours::kReadOnly, Qemu::kIoReadOnly, true},     {Ours::kReadOnly, Qemu::kIoReadWrite, false},
    {Ours::kReadOnly, Qemu::kNbdReadOnly, true},    {Ours::kReadOnly, Qemu::kNbdReadWrite, false},
    {Ours::kReadWrite, Qemu::kIoReadOnly, false},   {Ours::kReadWrite, Qemu::kIoReadWrite, false},
    {Ours::kReadWrite, Qemu::kNbdReadOnly, false},  {Ours::kReadWrite, Qemu::kNbdReadWrite, false},
    {Ours::kCreate, Qemu::kIoReadOnly, false},      {Ours::kCreate, Qemu::kIoReadWrite, false},
    {Ours::kCreate, Qemu::kNbdReadOnly, false},     {Ours::kCreate, Qemu::kNbdReadWrite, false},
};

const char *Name(Ours ours) {
    switch (ours) {
        case Ours::kReadOnly: return "qlvhd_ro";
        case Ours::kReadWrite: return "qlvhd_rw";
        case Ours::kCreate: return "qlvhd_create";
    }
    return "?";
}

const char *Name(Qemu qemu) {
    switch (qemu) {
        case Qemu::kIoReadOnly: return "qemu_io_ro";
        case Qemu::kIoReadWrite: return "qemu_io_rw";
        case Qemu::kNbdReadOnly: return "qemu_nbd_ro";
        case Qemu::kNbdReadWrite: return "qemu_nbd_rw";
    }
    return "?";
}

bool IsNbd(Qemu qemu) { return qemu == Qemu::kNbdReadOnly || qemu == Qemu::kNbdReadWrite; }
bool QemuReadOnly(Qemu qemu) { return qemu == Qemu::kIoReadOnly || qemu == Qemu::kNbdReadOnly; }

bool LockRefusal(const std::string &output) {
    return output.find("Failed to") != std::string::npos && output.find("lock") != std::string::npos;
}

// OFD locks that some process holds on the file, as /proc/locks lists them.
bool FileLocked(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("OFDLCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

template <typename Condition>
bool WaitFor(Condition condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class LocksInterop : public ::testing::TestWithParam<Pair> {
  protected:
    void SetUp() override {
        if (!qltest::HaveProgram("qemu-io") || !qltest::HaveProgram("qemu-nbd")) {
            GTEST_SKIP() << "qemu-io and qemu-nbd (Debian qemu-utils) are needed to see qemu's locks";
        }
        image_ = dir_.file("image.vhd");
        const QlVhdCreateParams params = qltest::CreateParams(3, 2048, 64);
        ASSERT_EQ(QlVhdCreate(image_.c_str(), &params).code, 0);
    }

    void TearDown() override { StopServer(); }

    std::string QemuCommand(Qemu qemu, const std::string &io_command) const {
        const std::string read_only = QemuReadOnly(qemu) ? " -r" : "";
        if (IsNbd(qemu)) {
            // The forked server keeps its output in a file, so that the command ends when the parent does.
            const std::string log = Quote(dir_.file("nbd.log"));
            return "qemu-nbd --fork --pid-file " + Quote(dir_.file("nbd.pid")) + read_only + " -f vpc -k " +
                   Quote(dir_.file("nbd.sock")) + " " + Quote(image_) + " >" + log + " 2>&1; status=$?; cat " + log +
                   "; exit $status";
        }
        return "qemu-io" + read_only + " -f vpc -c " + Quote(io_command) + " " + Quote(image_);
    }

    // Runs the qemu user while qlvhd holds the image; true when qemu opened it.
    bool QemuOpens(Qemu qemu) {
        const qltest::CommandResult result = qltest::RunCommand(QemuCommand(qemu, "read 0 512"));
        if (result.exit_code == 0) {
            if (IsNbd(qemu)) TakeServer();
            StopServer();
            return true;
        }
        EXPECT_TRUE(LockRefusal(result.output)) << "qemu failed, but not on a lock: " << result.output;
        return false;
    }

    // Starts the qemu user and leaves it holding the image.
    void HoldWithQemu(Qemu qemu) {
        if (IsNbd(qemu)) {
            const qltest::CommandResult result = qltest::RunCommand(QemuCommand(qemu, ""));
            ASSERT_EQ(result.exit_code, 0) << result.output;
            TakeServer();
        } else {
            const qltest::CommandResult result =
                qltest::RunCommand(QemuCommand(qemu, "sleep 60000") + " >/dev/null 2>&1 & echo $!");
            ASSERT_EQ(result.exit_code, 0) << result.output;
            server_ = std::stoi(result.output);
        }
        ASSERT_TRUE(WaitFor([&] { return FileLocked(image_); })) << "qemu never locked the image";
    }

    void TakeServer() {
        std::ifstream pid_file(dir_.file("nbd.pid"));
        pid_file >> server_;
    }

    // Ends the qemu process that this test started and waits until it is gone
    // (or a zombie: its descriptors and locks are released then).
    void StopServer() {
        if (server_ <= 0) return;
        const pid_t pid = std::exchange(server_, 0);
        ::kill(pid, SIGTERM);
        EXPECT_TRUE(WaitFor([&] { return Gone(pid); })) << "qemu did not end";
    }

    // qemu's locks may outlive its process a little (its asynchronous I/O
    // drops the last reference to the file later): wait until no process,
    // this one included, holds a lock on the image.
    void WaitUnlocked() const {
        EXPECT_TRUE(WaitFor([&] { return !FileLocked(image_); })) << "locks on the image stay after their holders ended";
    }

    static bool Gone(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string skip;
        std::string state;
        if (!(stat >> skip >> skip >> state)) return true;
        return state == "Z" || state == "X";
    }

    QlStatus OpenOurs(Ours ours, QlVhdImage **image) const {
        const QlVhdOpenOptions options = qltest::Options(4, ours == Ours::kReadOnly);
        return QlVhdOpen(image_.c_str(), &options, image);
    }

    static QlStatus CreateOver(const std::string &path) {
        const QlVhdCreateParams params = qltest::CreateParams(3, 4096, 64);
        return QlVhdCreate(path.c_str(), &params);
    }

    qltest::TempDir dir_;
    std::string image_;
    pid_t server_ = 0;
};

// Runs a check while a creation holds its target locked: at its first fsync.
class DuringCreation {
  public:
    explicit DuringCreation(std::function<void()> check) {
        check_ = std::move(check);
        next_ = &syscalls_.next();
        syscalls_.table().fsync = Fsync;
    }
    ~DuringCreation() {
        check_ = nullptr;
        next_ = nullptr;
    }
    DuringCreation(const DuringCreation &) = delete;
    DuringCreation &operator=(const DuringCreation &) = delete;

  private:
    static int Fsync(int fd) {
        if (check_) std::exchange(check_, nullptr)();
        return next_->fsync(fd);
    }
    inline static std::function<void()> check_;
    inline static const QlOsSyscalls *next_ = nullptr;
    qltest::ScopedSyscalls syscalls_;
};

TEST_P(LocksInterop, QlvhdFirst) {
    const Pair pair = GetParam();
    if (pair.ours == Ours::kCreate) {
        bool opened = true;
        QlStatus created{};
        {
            DuringCreation during([&] { opened = QemuOpens(pair.qemu); });
            created = CreateOver(image_);
        }
        EXPECT_EQ(created.code, 0);
        EXPECT_EQ(opened, pair.shares) << Name(pair.qemu) << " during a creation";
        return;
    }
    QlVhdImage *image = nullptr;
    const QlStatus status = OpenOurs(pair.ours, &image);
    ASSERT_EQ(status.code, 0);
    EXPECT_EQ(QemuOpens(pair.qemu), pair.shares) << Name(pair.qemu) << " while " << Name(pair.ours) << " holds the image";
    QlVhdClose(image);
    WaitUnlocked();
    // Released with the handle: qemu opens now whatever the mode.
    EXPECT_TRUE(QemuOpens(pair.qemu)) << "the locks outlived the handle";
}

TEST_P(LocksInterop, QemuFirst) {
    const Pair pair = GetParam();
    ASSERT_NO_FATAL_FAILURE(HoldWithQemu(pair.qemu));
    const std::vector<uint8_t> before = qltest::ReadFile(image_);
    QlVhdImage *image = nullptr;
    const QlStatus status = pair.ours == Ours::kCreate ? CreateOver(image_) : OpenOurs(pair.ours, &image);
    QlVhdClose(image);
    EXPECT_EQ(status.code, pair.shares ? 0 : -32) << Name(pair.ours) << " while " << Name(pair.qemu) << " holds it";
    if (!pair.shares) {
        EXPECT_EQ(status.os_error, 32u);
        EXPECT_TRUE(qltest::ReadFile(image_) == before) << "a refused open or creation changed the file";
    }
    StopServer();
    WaitUnlocked();
    // Once qemu is gone the same open succeeds.
    const QlStatus again = pair.ours == Ours::kCreate ? CreateOver(image_) : OpenOurs(pair.ours, &image);
    QlVhdClose(image);
    EXPECT_EQ(again.code, 0) << "after qemu ended";
}

INSTANTIATE_TEST_SUITE_P(Pairs, LocksInterop, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair> &param) {
                             return std::string(Name(param.param.ours)) + "_" + Name(param.param.qemu);
                         });

}  // namespace

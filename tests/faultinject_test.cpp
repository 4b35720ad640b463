// Faults in every system call that create, open, read, write, flush and
// close make, one call of one kind at a time, with the errno that call can
// give: each kind either reaches the host as a failure record from a known
// module with the translated code, or is harmless and the operation succeeds.
// Nothing crashes or leaks a descriptor; after a fault the file still opens
// and holds every byte flushed before the call, and a retry succeeds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace {

using qltest::Call;
using qltest::FaultInjector;

constexpr uint32_t kSector = 512;
constexpr uint64_t kDiskSectors = 1024;
constexpr uint32_t kBlockSectors = 16;
constexpr uint32_t kBlock = kBlockSectors * kSector;

enum class Operation {
    kCreateDynamic, kCreateDifferencing, kCreateFixedOnBlockDevice, kOpen, kOpenBlockDevice, kRead, kWrite, kFlush,
    kFlushEarly, kClose
};

const char *Name(Operation op) {
    static const std::map<Operation, const char *> names = {
        {Operation::kCreateDynamic, "create dynamic"}, {Operation::kCreateDifferencing, "create differencing"},
        {Operation::kCreateFixedOnBlockDevice, "create fixed on a block device"},
        {Operation::kOpen, "open"}, {Operation::kOpenBlockDevice, "open block device"},
        {Operation::kRead, "read"}, {Operation::kWrite, "write"}, {Operation::kFlush, "flush"},
        {Operation::kFlushEarly, "flush early"}, {Operation::kClose, "close"}};
    return names.at(op);
}

enum Module : unsigned { kPlatform = 1, kEngine = 2, kCache = 4 };

// One way for a call of one kind to fail, and what the host must see then.
struct FaultKind {
    Call call;
    int error;          // 0: a short transfer
    int32_t code;       // of the record; 0: the operation succeeds all the same
    uint32_t os_error;  // 0: the record carries none
    unsigned modules;   // where the record may come from
    bool may_absorb;    // a fallback may route around the failure
};

constexpr FaultKind kKinds[] = {
    {Call::kOpen, ENOSPC, -112, 112, kPlatform, false},
    {Call::kOpen, EIO, -31, 1117, kPlatform, false},
    {Call::kOpen, EINTR, 0, 0, 0, false},
    {Call::kClose, EIO, 0, 0, 0, false},
    // Path data that cannot be read makes the parent search try the next locator.
    {Call::kPread, EIO, -31, 1117, kPlatform, true},
    {Call::kPread, EINTR, 0, 0, 0, false},
    {Call::kPread, 0, 0, 0, 0, false},
    {Call::kPwrite, ENOSPC, -112, 112, kPlatform, false},
    {Call::kPwrite, EIO, -31, 1117, kPlatform, false},
    {Call::kPwrite, EINTR, 0, 0, 0, false},
    {Call::kPwrite, 0, 0, 0, 0, false},
    {Call::kFsync, EIO, -31, 1117, kPlatform, false},
    {Call::kFsync, EINTR, 0, 0, 0, false},
    {Call::kFtruncate, EFBIG, -112, 112, kPlatform, false},
    {Call::kFtruncate, EIO, -31, 1117, kPlatform, false},
    {Call::kFtruncate, EINTR, 0, 0, 0, false},
    {Call::kFstat, EIO, -31, 1117, kPlatform, false},
    // Existence checks report from the engine; a parent locator that names no
    // file is passed over, and a creation target that cannot be seen is new.
    {Call::kStat, EIO, -31, 1117, kEngine, true},
    {Call::kFlock, EWOULDBLOCK, -32, 32, kPlatform, false},
    {Call::kFlock, EINTR, 0, 0, 0, false},
    {Call::kFcntl, EIO, -31, 1117, kPlatform, false},
    {Call::kRealpath, EIO, -31, 1117, kPlatform, false},
    {Call::kGetrandom, ENOSYS, 0, 0, 0, false},
    {Call::kGetrandom, EINTR, 0, 0, 0, false},
    // The module that wanted the memory reports; a locator's buffer is passed over.
    {Call::kMmap, ENOMEM, -8, 0, kPlatform | kEngine | kCache, true},
    {Call::kMunmap, EINVAL, 0, 0, 0, false},
    {Call::kClockGettime, EINVAL, 0, 0, 0, false},
    {Call::kIoctl, EIO, -31, 1117, kPlatform, false},
    // Early write-back is advisory: the device flush that follows reports the device's errors.
    {Call::kSyncFileRange, EIO, 0, 0, 0, false},
    {Call::kSyncFileRange, EINTR, 0, 0, 0, false},
    // Another program holds a conflicting OFD lock; a file system without such locks keeps the flock alone.
    {Call::kFcntlLock, EAGAIN, -32, 32, kPlatform, false},
    {Call::kFcntlLock, EACCES, -32, 32, kPlatform, false},
    {Call::kFcntlLock, ENOLCK, 0, 0, 0, false},
    {Call::kFcntlLock, EIO, -31, 1117, kPlatform, false},
    // A device that cannot zero a range itself has it written with zeros.
    {Call::kFallocate, EOPNOTSUPP, 0, 0, 0, false},
    {Call::kFallocate, EIO, -31, 1117, kPlatform, false},
    // Huge pages for a large BAT are advisory: without them the memory comes in small pages.
    {Call::kMadvise, EINVAL, 0, 0, 0, false},
    {Call::kMadvise, ENOMEM, 0, 0, 0, false},
    // The file system's alignment report is optional (older kernels lack it): without it the handle is probed.
    {Call::kStatx, ENOSYS, 0, 0, 0, false},
    {Call::kStatx, EIO, 0, 0, 0, false},
};

bool FromModule(unsigned modules, const char *file) {
    const std::map<std::string, Module> names = {
        {"qlos_win.cpp", kPlatform}, {"qlvhd.cpp", kEngine}, {"vhd_cache.cpp", kCache}};
    const auto found = names.find(file);
    return found != names.end() && (modules & found->second) != 0;
}

std::string Describe(const FaultKind &kind) {
    return kind.error == 0 ? "short" : std::strerror(kind.error);
}

std::string Describe(const QlStatus &s) {
    return "code " + std::to_string(s.code) + " os_error " + std::to_string(s.os_error) + " (" +
           std::to_string(s.has_os_error) + ") at " + s.file + ":" + std::to_string(s.line);
}

bool Opens(Operation op) { return op == Operation::kOpen || op == Operation::kOpenBlockDevice; }
bool Creates(Operation op) {
    return op == Operation::kCreateDynamic || op == Operation::kCreateDifferencing ||
           op == Operation::kCreateFixedOnBlockDevice;
}

// A session on one image: the state before the operation, and what the
// operation and its retry must leave.
class Session {
  public:
    explicit Session(Operation op) : op_(op), path_(dir_.file("image.vhd")), parent_(dir_.file("parent.vhd")) {
        std::mt19937_64 rng(7);
        Create(parent_, 3, nullptr);
        Fill(parent_, rng, 0, 4 * kBlock);
        flushed_ = parent_disk_;
        model_ = flushed_;
        if (Creates(op)) {
            flushed_ = op == Operation::kCreateDifferencing ? parent_disk_ : std::vector<uint8_t>(parent_disk_.size());
            model_ = flushed_;
            // A device full of old bytes, which the new fixed disk must not show.
            if (op == Operation::kCreateFixedOnBlockDevice) {
                qltest::WriteFile(path_, std::vector<uint8_t>(kDiskSectors * kSector + 4 * kBlock, 0x6D));
                devices_.emplace();
            }
            return;
        }
        Create(path_, 4, parent_.c_str());
        Fill(path_, rng, 2 * kBlock, 4 * kBlock);
        // Made as files (a device does not grow), then opened as devices.
        if (op == Operation::kOpenBlockDevice) devices_.emplace();
        if (Opens(op)) return;
        const QlVhdOpenOptions options = qltest::Options(1);
        Expect(QlVhdOpen(path_.c_str(), &options, &image_), "open");
        if (op == Operation::kFlushEarly) Expect(QlVhdSetFlushMode(image_, QLVHD_FLUSH_EARLY), "set the flush mode");
        // Dirty data in the window, which the operation has to write back.
        Write(rng, 3 * kBlock + 2 * kSector, 3 * kSector);
        Write(rng, 9 * kBlock, kBlock);
    }
    ~Session() { QlVhdClose(image_); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    QlStatus Run() {
        switch (op_) {
            case Operation::kCreateDynamic: return CreateRecord(path_, 3, nullptr);
            case Operation::kCreateDifferencing: return CreateRecord(path_, 4, parent_.c_str());
            case Operation::kCreateFixedOnBlockDevice: return CreateRecord(path_, 2, nullptr);
            case Operation::kOpen:
            case Operation::kOpenBlockDevice: {
                const QlVhdOpenOptions options = qltest::Options(1);
                QlVhdClose(image_);
                image_ = nullptr;
                return QlVhdOpen(path_.c_str(), &options, &image_);
            }
            case Operation::kRead: {
                // Blocks in the file but not in the window, which holds dirty data.
                std::vector<uint8_t> bytes(2 * kBlock);
                const QlStatus status = QlVhdRead(image_, bytes.data(), 4 * kBlock, 2 * kBlock);
                if (status.code == 0) {
                    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), model_.begin() + 4 * kBlock));
                }
                return status;
            }
            case Operation::kWrite: return QlVhdWrite(image_, fresh_.data(), 30 * kBlock, kBlock);
            case Operation::kFlush:
            case Operation::kFlushEarly: return QlVhdFlush(image_);
            case Operation::kClose:
                QlVhdClose(image_);
                image_ = nullptr;
                return {};
        }
        return {};
    }

    // After a successful run (or retry) the data written so far is the model.
    void Succeeded() {
        created_ = true;
        if (op_ == Operation::kWrite) std::copy(fresh_.begin(), fresh_.end(), model_.begin() + 30 * kBlock);
        if (op_ == Operation::kFlush || op_ == Operation::kFlushEarly || op_ == Operation::kClose) flushed_ = model_;
    }

    // The file as it stands opens and holds every flushed byte; a sector
    // written since may hold either its old or its new data. A creation
    // that failed promises nothing.
    bool CheckFlushedData() {
        if (Creates(op_) && !created_) return true;
        const std::string copy = dir_.file("copy.vhd");
        qltest::WriteFile(copy, qltest::ReadFile(path_));
        const std::vector<uint8_t> disk = ReadAll(copy);
        if (disk.size() != model_.size()) return false;
        for (size_t at = 0; at < disk.size(); at += kSector) {
            const bool old_data = std::memcmp(&disk[at], &flushed_[at], kSector) == 0;
            const bool new_data = std::memcmp(&disk[at], &model_[at], kSector) == 0;
            if (!old_data && !new_data) {
                ADD_FAILURE() << "sector " << at / kSector << " holds neither its flushed nor its new data";
                return false;
            }
        }
        return true;
    }

    // The operation done again without faults, then the closed image read back.
    void RetryAndCheck() {
        if (op_ != Operation::kClose) {
            const QlStatus status = Run();
            ASSERT_EQ(status.code, 0) << "retry of " << Name(op_) << ": " << Describe(status);
            Succeeded();
        }
        QlVhdClose(image_);
        image_ = nullptr;
        if (op_ == Operation::kClose) {
            CheckFlushedData();
            return;
        }
        EXPECT_TRUE(ReadAll(path_) == model_) << "the image does not hold the data written";
    }

  private:
    void Expect(const QlStatus &status, const char *what) {
        ASSERT_EQ(status.code, 0) << what << ": " << Describe(status);
    }
    static QlStatus CreateRecord(const std::string &path, uint32_t type, const char *parent) {
        const QlVhdCreateParams params{0, 1, kDiskSectors, type, kBlockSectors, parent, 0};
        return QlVhdCreate(path.c_str(), &params);
    }
    void Create(const std::string &path, uint32_t type, const char *parent) {
        Expect(CreateRecord(path, type, parent), "create");
    }
    void Fill(const std::string &path, std::mt19937_64 &rng, uint64_t offset, uint32_t length) {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(1);
        Expect(QlVhdOpen(path.c_str(), &options, &image), "open to fill");
        if (path == parent_) parent_disk_.assign(kDiskSectors * kSector, 0);
        const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, length);
        Expect(QlVhdWrite(image, bytes.data(), offset, length), "fill");
        QlVhdClose(image);
        auto &disk = path == parent_ ? parent_disk_ : flushed_;
        std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(offset));
        model_ = flushed_;
        fresh_ = qltest::RandomBytes(rng, kBlock);
    }
    void Write(std::mt19937_64 &rng, uint64_t offset, uint32_t length) {
        const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, length);
        Expect(QlVhdWrite(image_, bytes.data(), offset, length), "write");
        std::copy(bytes.begin(), bytes.end(), model_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    static std::vector<uint8_t> ReadAll(const std::string &path) {
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2, true);
        QlOsSetLastError(0);  // a failed check would report the injected error still pending
        const QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
        std::vector<uint8_t> disk;
        EXPECT_EQ(status.code, 0) << "open " << path << ": " << Describe(status);
        if (status.code == 0) disk = qltest::ReadWholeDisk(image);
        QlVhdClose(image);
        return disk;
    }

    qltest::TempDir dir_;
    std::optional<qltest::EmulateBlockDevices> devices_;
    Operation op_;
    std::string path_;
    std::string parent_;
    QlVhdImage *image_ = nullptr;
    bool created_ = false;
    std::vector<uint8_t> parent_disk_;
    std::vector<uint8_t> flushed_;
    std::vector<uint8_t> model_;
    std::vector<uint8_t> fresh_;
};

// Calls of each kind that the operation makes.
std::map<Call, uint64_t> CountCalls(Operation op) {
    Session session(op);
    std::map<Call, uint64_t> counts;
    {
        FaultInjector injector;
        EXPECT_EQ(session.Run().code, 0) << Name(op) << " fails without faults";
        for (const Call call : qltest::kAllCalls) counts[call] = injector.calls(call);
    }
    return counts;
}

size_t OpenDescriptors() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

enum class Outcome { kFailed, kAbsorbed, kUnreported };

// What the host saw, against what this kind of failure must give.
Outcome Judge(Operation op, const FaultKind &kind, const QlStatus &status) {
    if (op == Operation::kClose) return Outcome::kUnreported;  // close reports nothing
    if (status.code == 0) {
        EXPECT_TRUE(kind.code == 0 || kind.may_absorb) << "the failure went unreported";
        return Outcome::kAbsorbed;
    }
    EXPECT_NE(kind.code, 0) << "a harmless failure failed the operation: " << Describe(status);
    EXPECT_EQ(status.code, kind.code) << Describe(status);
    EXPECT_EQ(status.os_error, kind.os_error) << Describe(status);
    EXPECT_EQ(status.has_os_error, kind.os_error != 0 ? 1u : 0u) << Describe(status);
    EXPECT_TRUE(FromModule(kind.modules, status.file)) << Describe(status);
    return Outcome::kFailed;
}

// One fault at one site; failures are reported, and the next site is tried all the same.
Outcome TryFault(Operation op, const FaultKind &kind, uint64_t n) {
    const size_t descriptors = OpenDescriptors();
    Outcome outcome{};
    {
        Session session(op);
        QlStatus status{};
        {
            FaultInjector injector;
            if (kind.error == 0) {
                injector.ShortTransfer(kind.call, n, kSector);
            } else {
                injector.FailCall(kind.call, n, kind.error);
            }
            status = session.Run();
        }
        outcome = Judge(op, kind, status);
        // A harmless failure leaves what the operation leaves without one.
        if (outcome == Outcome::kAbsorbed || (outcome == Outcome::kUnreported && kind.code == 0)) session.Succeeded();
        const bool intact = session.CheckFlushedData();
        EXPECT_TRUE(intact) << "after the fault the file does not open or lost flushed data";
        if (intact) session.RetryAndCheck();
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors leaked";
    return outcome;
}

class FaultInjection : public ::testing::TestWithParam<Operation> {};

TEST_P(FaultInjection, EveryCallOfEveryKindFailedOnceInTurn) {
    const Operation op = GetParam();
    const std::map<Call, uint64_t> counts = CountCalls(op);
    std::map<Call, std::map<Outcome, unsigned>> tally;
    for (const FaultKind &kind : kKinds) {
        for (uint64_t n = 1; n <= counts.at(kind.call); ++n) {
            SCOPED_TRACE(std::string(Name(op)) + ": " + qltest::CallName(kind.call) + " #" + std::to_string(n) + " " +
                         Describe(kind));
            ++tally[kind.call][TryFault(op, kind, n)];
        }
    }
    std::string line;
    unsigned sites = 0;
    for (auto &[call, outcomes] : tally) {
        const unsigned failed = outcomes[Outcome::kFailed], absorbed = outcomes[Outcome::kAbsorbed],
                       unreported = outcomes[Outcome::kUnreported];
        sites += failed + absorbed + unreported;
        line += std::string(" ") + qltest::CallName(call) + " " + std::to_string(counts.at(call)) + " (" +
                std::to_string(failed) + "/" + std::to_string(absorbed) + "/" + std::to_string(unreported) + ")";
    }
    std::printf("[ faults ] %s: %u sites; calls (failed/absorbed/unreported):%s\n", Name(op), sites, line.c_str());
}

TEST_P(FaultInjection, EintrStormIsAbsorbed) {
    Session session(GetParam());
    QlStatus status{};
    {
        FaultInjector injector;
        injector.EintrStorm(5);
        status = session.Run();
    }
    ASSERT_EQ(status.code, 0) << Describe(status);
    session.Succeeded();
    EXPECT_TRUE(session.CheckFlushedData());
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultInjection,
                         ::testing::Values(Operation::kCreateDynamic, Operation::kCreateDifferencing,
                                           Operation::kCreateFixedOnBlockDevice, Operation::kOpen,
                                           Operation::kOpenBlockDevice, Operation::kRead, Operation::kWrite,
                                           Operation::kFlush, Operation::kFlushEarly, Operation::kClose),
                         [](const ::testing::TestParamInfo<Operation> &param) {
                             std::string name = Name(param.param);
                             for (char &c : name) c = c == ' ' ? '_' : c;
                             return name;
                         });

}  // namespace

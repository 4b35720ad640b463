// Faults in every open, read, write, fsync and truncation that create, open,
// read, write, flush and close make, one at a time: ENOSPC and EIO reach the
// host as a record of the platform module with the translated code; short
// transfers and EINTR storms are absorbed. After a fault the file still opens
// and holds every byte flushed before the call, and a retry succeeds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "qlvhd/qlvhd.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace {

using qltest::Call;
using qltest::FaultInjector;

constexpr uint32_t kSector = 512;
constexpr uint64_t kDiskSectors = 1024;
constexpr uint32_t kBlockSectors = 16;
constexpr uint32_t kBlock = kBlockSectors * kSector;
constexpr Call kCalls[] = {Call::kOpen, Call::kPread, Call::kPwrite, Call::kFsync, Call::kFtruncate};

enum class Operation { kCreateDynamic, kCreateDifferencing, kOpen, kRead, kWrite, kFlush, kClose };

const char *Name(Operation op) {
    static const std::map<Operation, const char *> names = {
        {Operation::kCreateDynamic, "create dynamic"}, {Operation::kCreateDifferencing, "create differencing"},
        {Operation::kOpen, "open"}, {Operation::kRead, "read"}, {Operation::kWrite, "write"},
        {Operation::kFlush, "flush"}, {Operation::kClose, "close"}};
    return names.at(op);
}

const char *Name(Call call) {
    static const std::map<Call, const char *> names = {{Call::kOpen, "open"}, {Call::kPread, "pread"},
                                                       {Call::kPwrite, "pwrite"}, {Call::kFsync, "fsync"},
                                                       {Call::kFtruncate, "ftruncate"}};
    return names.at(call);
}

struct Fault {
    Call call;
    uint64_t n;
    int error;     // 0: a short transfer
};

std::string Describe(const QlStatus &s) {
    return "code " + std::to_string(s.code) + " os_error " + std::to_string(s.os_error) + " (" +
           std::to_string(s.has_os_error) + ") at " + s.file + ":" + std::to_string(s.line);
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
        if (op == Operation::kCreateDynamic || op == Operation::kCreateDifferencing) {
            flushed_ = op == Operation::kCreateDynamic ? std::vector<uint8_t>(parent_disk_.size()) : parent_disk_;
            model_ = flushed_;
            return;
        }
        Create(path_, 4, parent_.c_str());
        Fill(path_, rng, 2 * kBlock, 4 * kBlock);
        if (op == Operation::kOpen) return;
        const QlVhdOpenOptions options = qltest::Options(1);
        Expect(QlVhdOpen(path_.c_str(), &options, &image_), "open");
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
            case Operation::kOpen: {
                const QlVhdOpenOptions options = qltest::Options(1);
                QlVhdClose(image_);
                image_ = nullptr;
                return QlVhdOpen(path_.c_str(), &options, &image_);
            }
            case Operation::kRead: {
                // Blocks in the file but not in the window: the window moves and writes back.
                std::vector<uint8_t> bytes(2 * kBlock);
                const QlStatus status = QlVhdRead(image_, bytes.data(), 4 * kBlock, 2 * kBlock);
                if (status.code == 0) {
                    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), model_.begin() + 4 * kBlock));
                }
                return status;
            }
            case Operation::kWrite: return QlVhdWrite(image_, fresh_.data(), 30 * kBlock, kBlock);
            case Operation::kFlush: return QlVhdFlush(image_);
            case Operation::kClose:
                QlVhdClose(image_);
                image_ = nullptr;
                return {};
        }
        return {};
    }

    // After a successful run (or retry) the data written so far is the model.
    void Succeeded() {
        if (op_ == Operation::kWrite) std::copy(fresh_.begin(), fresh_.end(), model_.begin() + 30 * kBlock);
        if (op_ == Operation::kFlush || op_ == Operation::kClose) flushed_ = model_;
    }

    // The file as it stands opens and holds every flushed byte; a sector
    // written since may hold either its old or its new data.
    bool CheckFlushedData() {
        if (op_ == Operation::kCreateDynamic || op_ == Operation::kCreateDifferencing) return true;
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
    Operation op_;
    std::string path_;
    std::string parent_;
    QlVhdImage *image_ = nullptr;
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
        for (const Call call : kCalls) counts[call] = injector.calls(call);
    }
    return counts;
}

void ExpectPlatformRecord(const QlStatus &status, int error) {
    const uint32_t os_error = error == ENOSPC ? 112 : 1117;
    EXPECT_EQ(status.code, error == ENOSPC ? -112 : -31) << Describe(status);
    EXPECT_EQ(status.os_error, os_error) << Describe(status);
    EXPECT_EQ(status.has_os_error, 1u) << Describe(status);
    EXPECT_STREQ(status.file, "qlos_win.cpp") << Describe(status);
}

enum class Outcome { kFailed, kAbsorbed, kUnreported };

// One fault at one site; failures are reported, and the next site is tried all the same.
Outcome TryFault(Operation op, const Fault &fault) {
    Session session(op);
    QlStatus status{};
    {
        FaultInjector injector;
        if (fault.error == 0) {
            injector.ShortTransfer(fault.call, fault.n, kSector);
        } else {
            injector.FailCall(fault.call, fault.n, fault.error);
        }
        status = session.Run();
    }
    Outcome outcome = Outcome::kFailed;
    bool intact = true;
    if (op == Operation::kClose) {
        outcome = Outcome::kUnreported;  // close reports nothing: what it left must hold every flushed byte
        intact = session.CheckFlushedData();
    } else if (status.code == 0) {
        outcome = Outcome::kAbsorbed;
        session.Succeeded();
    } else {
        EXPECT_NE(fault.error, 0) << "a short transfer must be absorbed: " << Describe(status);
        if (fault.error != 0) ExpectPlatformRecord(status, fault.error);
        intact = session.CheckFlushedData();
    }
    EXPECT_TRUE(intact) << "after the fault the file does not open or lost flushed data";
    if (intact) session.RetryAndCheck();
    return outcome;
}

class FaultInjection : public ::testing::TestWithParam<Operation> {};

TEST_P(FaultInjection, EveryCallFailedOnceInTurn) {
    const Operation op = GetParam();
    const std::map<Call, uint64_t> counts = CountCalls(op);
    unsigned sites = 0;
    std::map<Outcome, unsigned> tally;
    for (const Call call : kCalls) {
        for (uint64_t n = 1; n <= counts.at(call); ++n) {
            std::vector<int> errors = {ENOSPC, EIO};
            if (call == Call::kPread || call == Call::kPwrite) errors.push_back(0);
            for (const int error : errors) {
                SCOPED_TRACE(std::string(Name(op)) + ": " + Name(call) + " #" + std::to_string(n) + " " +
                             (error == 0 ? "short" : std::strerror(error)));
                ++sites;
                ++tally[TryFault(op, {call, n, error})];
            }
        }
    }
    std::printf("[ faults ] %-20s calls: open %lu pread %lu pwrite %lu fsync %lu ftruncate %lu; fault sites %u: "
                "failed %u, absorbed %u, unreported %u\n",
                Name(op), static_cast<unsigned long>(counts.at(Call::kOpen)),
                static_cast<unsigned long>(counts.at(Call::kPread)), static_cast<unsigned long>(counts.at(Call::kPwrite)),
                static_cast<unsigned long>(counts.at(Call::kFsync)),
                static_cast<unsigned long>(counts.at(Call::kFtruncate)), sites, tally[Outcome::kFailed],
                tally[Outcome::kAbsorbed], tally[Outcome::kUnreported]);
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
                         ::testing::Values(Operation::kCreateDynamic, Operation::kCreateDifferencing, Operation::kOpen,
                                           Operation::kRead, Operation::kWrite, Operation::kFlush, Operation::kClose),
                         [](const ::testing::TestParamInfo<Operation> &param) {
                             std::string name = Name(param.param);
                             for (char &c : name) c = c == ' ' ? '_' : c;
                             return name;
                         });

}  // namespace

// Faults through the Windows system-call table: every call of every kind
// that a session makes (create, open, write, flush, write, close) failed once
// in turn; the session interrupted at every write (from that write on,
// nothing more reaches the file); and the power lost at every write, end of
// file and flush, where what no FlushFileBuffers made durable is dropped,
// kept, kept in random sectors or kept only in its new file lengths. Each
// failure reaches the host with the system's own error number, no handle is
// left open, and afterwards the image opens with every byte that a successful
// flush made durable; a byte not yet flushed reads as before or as after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/ql_status.h"
#include "qlvhd/qlvhd.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace {

enum Kind {
    kCreateFileW, kCloseHandle, kReadFile, kWriteFile, kSetFilePointer, kSetEndOfFile, kGetFileSize,
    kFlushFileBuffers, kGetFileType, kGetFileInformationByHandle, kGetFileAttributesW, kGetFileAttributesExW,
    kGetFullPathNameW, kGetLongPathNameW, kFindFirstFileW, kVirtualAlloc, kUuidCreate, kKinds
};
constexpr const char *kKindNames[kKinds] = {
    "CreateFileW", "CloseHandle", "ReadFile", "WriteFile", "SetFilePointer", "SetEndOfFile", "GetFileSize",
    "FlushFileBuffers", "GetFileType", "GetFileInformationByHandle", "GetFileAttributesW", "GetFileAttributesExW",
    "GetFullPathNameW", "GetLongPathNameW", "FindFirstFileW", "VirtualAlloc", "UuidCreate"};

constexpr DWORD kInjected = ERROR_DISK_FULL;

enum class Survival { kNone, kAll, kRandomSectors, kLengthsOnly };

// What the device holds of one file written through the table, and the
// changes since the last flush (a write's bytes, or a new length).
struct Tracked {
    std::string path;
    std::vector<uint8_t> durable;
    struct Change {
        uint64_t offset = 0;  // write: where; length change: the new length
        std::vector<uint8_t> bytes;
        bool length_change = false;
    };
    std::vector<Change> pending;
    bool write_through = false;
};

// Counts every call per kind; fails call number `fail_at` of kind `fail_kind`,
// or, once `cut` is set, every call that would change the file. With a power
// cut point, the power fails in place of that write, end of file or flush
// (counted over all files) and what was not flushed is settled afterwards.
struct Injector {
    const QlOsSyscalls *next = nullptr;
    uint64_t calls[kKinds] = {};
    int fail_kind = -1;
    uint64_t fail_at = 0;
    uint64_t cut_at_write = 0;  // 0: no cut
    bool cut = false;
    uint64_t power_cut_at = 0;  // 0: the power stays on; else the point numbered from 1
    uint64_t points = 0;
    Survival survival = Survival::kNone;
    std::mt19937_64 rng{1};
    std::map<HANDLE, size_t> handles;  // handle -> index into files
    std::vector<Tracked> files;
};
Injector *g_injector = nullptr;

bool Fails(Kind kind) {
    Injector &in = *g_injector;
    const uint64_t n = ++in.calls[kind];
    if (kind == kWriteFile && in.cut_at_write != 0 && n >= in.cut_at_write) in.cut = true;
    const bool changes_file = kind == kWriteFile || kind == kSetEndOfFile || kind == kFlushFileBuffers;
    if (changes_file && in.power_cut_at != 0 && ++in.points >= in.power_cut_at) in.cut = true;
    if ((in.fail_kind == kind && in.fail_at == n) || (in.cut && changes_file)) {
        SetLastError(kInjected);
        return true;
    }
    return false;
}

std::vector<uint8_t> FileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Apply(std::vector<uint8_t> &bytes, const Tracked::Change &change) {
    if (change.length_change) {
        bytes.resize(change.offset);
        return;
    }
    if (bytes.size() < change.offset + change.bytes.size()) bytes.resize(change.offset + change.bytes.size());
    std::copy(change.bytes.begin(), change.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(change.offset));
}

Tracked *TrackedFile(HANDLE handle) {
    const auto found = g_injector->handles.find(handle);
    return found == g_injector->handles.end() ? nullptr : &g_injector->files[found->second];
}

void Record(HANDLE handle, Tracked::Change change) {
    Tracked *file = TrackedFile(handle);
    if (file == nullptr) return;
    if (file->write_through) {
        Apply(file->durable, change);
    } else {
        file->pending.push_back(std::move(change));
    }
}

// The bytes that survive a file's power loss.
std::vector<uint8_t> Survivors(Injector &in, const Tracked &file) {
    std::vector<uint8_t> bytes = file.durable;
    for (const Tracked::Change &change : file.pending) {
        if (in.survival == Survival::kAll || (change.length_change && in.survival == Survival::kLengthsOnly)) {
            Apply(bytes, change);
        } else if (in.survival == Survival::kRandomSectors) {
            if (change.length_change) {
                if (in.rng() % 2 == 0) Apply(bytes, change);
                continue;
            }
            for (size_t at = 0; at < change.bytes.size(); at += 512) {
                if (in.rng() % 2 != 0) continue;
                const size_t length = std::min<size_t>(512, change.bytes.size() - at);
                Tracked::Change piece{change.offset + at, {change.bytes.begin() + at, change.bytes.begin() + at + length}};
                Apply(bytes, piece);
            }
        }
    }
    return bytes;
}

HANDLE WINAPI FaultyCreateFileW(LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g) {
    if (Fails(kCreateFileW)) return INVALID_HANDLE_VALUE;
    const std::string path = std::filesystem::path(a).string();
    // What the device holds before this open (creation empties the file once it opens).
    std::vector<uint8_t> before = FileBytes(path);
    const HANDLE handle = g_injector->next->CreateFileW(a, b, c, d, e, f, g);
    if (handle == INVALID_HANDLE_VALUE || (b & GENERIC_WRITE) == 0 || g_injector->power_cut_at == 0) return handle;
    Injector &in = *g_injector;
    const auto same = [&](const Tracked &t) { return t.path == path; };
    auto found = std::find_if(in.files.begin(), in.files.end(), same);
    if (found == in.files.end()) {
        in.files.push_back({path, std::move(before), {}, false});
        found = in.files.end() - 1;
    }
    found->write_through = (f & FILE_FLAG_WRITE_THROUGH) != 0;
    in.handles[handle] = static_cast<size_t>(found - in.files.begin());
    if (e == CREATE_ALWAYS) Record(handle, {0, {}, true});
    return handle;
}
// A failing close still releases the handle, as the system does.
BOOL WINAPI FaultyCloseHandle(HANDLE a) {
    g_injector->handles.erase(a);
    const BOOL closed = g_injector->next->CloseHandle(a);
    return Fails(kCloseHandle) ? FALSE : closed;
}
BOOL WINAPI FaultyReadFile(HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
    return Fails(kReadFile) ? FALSE : g_injector->next->ReadFile(a, b, c, d, e);
}
uint64_t PositionOf(HANDLE handle, LPOVERLAPPED at) {
    if (at != nullptr) return uint64_t{at->OffsetHigh} << 32 | at->Offset;
    LARGE_INTEGER position{};
    (void)SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT);
    return static_cast<uint64_t>(position.QuadPart);
}

BOOL WINAPI FaultyWriteFile(HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
    if (Fails(kWriteFile)) return FALSE;
    const uint64_t offset = PositionOf(a, e);
    const BOOL written = g_injector->next->WriteFile(a, b, c, d, e);
    if (written) {
        const auto *bytes = static_cast<const uint8_t *>(b);
        Record(a, {offset, {bytes, bytes + *d}, false});
    }
    return written;
}
DWORD WINAPI FaultySetFilePointer(HANDLE a, LONG b, PLONG c, DWORD d) {
    return Fails(kSetFilePointer) ? INVALID_SET_FILE_POINTER : g_injector->next->SetFilePointer(a, b, c, d);
}
BOOL WINAPI FaultySetEndOfFile(HANDLE a) {
    if (Fails(kSetEndOfFile)) return FALSE;
    const uint64_t length = PositionOf(a, nullptr);
    const BOOL done = g_injector->next->SetEndOfFile(a);
    if (done) Record(a, {length, {}, true});
    return done;
}
DWORD WINAPI FaultyGetFileSize(HANDLE a, LPDWORD b) {
    return Fails(kGetFileSize) ? INVALID_FILE_SIZE : g_injector->next->GetFileSize(a, b);
}
BOOL WINAPI FaultyFlushFileBuffers(HANDLE a) {
    if (Fails(kFlushFileBuffers)) return FALSE;
    const BOOL done = g_injector->next->FlushFileBuffers(a);
    if (Tracked *file = TrackedFile(a); done && file != nullptr) {
        for (const Tracked::Change &change : file->pending) Apply(file->durable, change);
        file->pending.clear();
    }
    return done;
}
DWORD WINAPI FaultyGetFileType(HANDLE a) {
    return Fails(kGetFileType) ? FILE_TYPE_UNKNOWN : g_injector->next->GetFileType(a);
}
BOOL WINAPI FaultyGetFileInformationByHandle(HANDLE a, LPBY_HANDLE_FILE_INFORMATION b) {
    return Fails(kGetFileInformationByHandle) ? FALSE : g_injector->next->GetFileInformationByHandle(a, b);
}
DWORD WINAPI FaultyGetFileAttributesW(LPCWSTR a) {
    return Fails(kGetFileAttributesW) ? INVALID_FILE_ATTRIBUTES : g_injector->next->GetFileAttributesW(a);
}
BOOL WINAPI FaultyGetFileAttributesExW(LPCWSTR a, GET_FILEEX_INFO_LEVELS b, LPVOID c) {
    return Fails(kGetFileAttributesExW) ? FALSE : g_injector->next->GetFileAttributesExW(a, b, c);
}
DWORD WINAPI FaultyGetFullPathNameW(LPCWSTR a, DWORD b, LPWSTR c, LPWSTR *d) {
    return Fails(kGetFullPathNameW) ? 0 : g_injector->next->GetFullPathNameW(a, b, c, d);
}
DWORD WINAPI FaultyGetLongPathNameW(LPCWSTR a, LPWSTR b, DWORD c) {
    return Fails(kGetLongPathNameW) ? 0 : g_injector->next->GetLongPathNameW(a, b, c);
}
HANDLE WINAPI FaultyFindFirstFileW(LPCWSTR a, LPWIN32_FIND_DATAW b) {
    return Fails(kFindFirstFileW) ? INVALID_HANDLE_VALUE : g_injector->next->FindFirstFileW(a, b);
}
LPVOID WINAPI FaultyVirtualAlloc(LPVOID a, SIZE_T b, DWORD c, DWORD d) {
    return Fails(kVirtualAlloc) ? nullptr : g_injector->next->VirtualAlloc(a, b, c, d);
}
RPC_STATUS RPC_ENTRY FaultyUuidCreate(UUID *a) {
    return Fails(kUuidCreate) ? RPC_S_UUID_NO_ADDRESS : g_injector->next->UuidCreate(a);
}

// Installs the counting, failing table for its lifetime.
class FaultScope {
  public:
    explicit FaultScope(Injector *injector) {
        injector->next = &syscalls_.next();
        g_injector = injector;
        QlOsSyscalls &t = syscalls_.table();
        t.CreateFileW = FaultyCreateFileW;
        t.CloseHandle = FaultyCloseHandle;
        t.ReadFile = FaultyReadFile;
        t.WriteFile = FaultyWriteFile;
        t.SetFilePointer = FaultySetFilePointer;
        t.SetEndOfFile = FaultySetEndOfFile;
        t.GetFileSize = FaultyGetFileSize;
        t.FlushFileBuffers = FaultyFlushFileBuffers;
        t.GetFileType = FaultyGetFileType;
        t.GetFileInformationByHandle = FaultyGetFileInformationByHandle;
        t.GetFileAttributesW = FaultyGetFileAttributesW;
        t.GetFileAttributesExW = FaultyGetFileAttributesExW;
        t.GetFullPathNameW = FaultyGetFullPathNameW;
        t.GetLongPathNameW = FaultyGetLongPathNameW;
        t.FindFirstFileW = FaultyFindFirstFileW;
        t.VirtualAlloc = FaultyVirtualAlloc;
        t.UuidCreate = FaultyUuidCreate;
    }
    ~FaultScope() { g_injector = nullptr; }
    FaultScope(const FaultScope &) = delete;
    FaultScope &operator=(const FaultScope &) = delete;

  private:
    qltest::ScopedSyscalls syscalls_;
};

constexpr uint32_t kBlockSectors = 128;  // 64 KiB blocks: a few blocks make a chain of allocations
constexpr uint64_t kBlock = uint64_t{kBlockSectors} * 512;
constexpr uint64_t kDisk = 8 * kBlock;

std::string Describe(const QlStatus &status) {
    return "code " + std::to_string(status.code) + " os_error " + std::to_string(status.os_error) + " line " +
           std::to_string(status.line) + " of " + status.file;
}

// A differencing image over a dynamic base, and a session on the child:
// writes, a flush, more writes, close. Each write covers whole sectors; the
// two phases never share a sector.
class Session {
  public:
    Session() : base_(dir_.file("base.vhd")), child_(dir_.file("child.vhd")), before_(kDisk, 0) {
        QlVhdCreateParams params = qltest::CreateParams(3, kDisk / 512, kBlockSectors);
        EXPECT_EQ(QlVhdCreate(base_.c_str(), &params).code, 0);
        std::mt19937_64 rng(7);
        const std::vector<uint8_t> bytes = qltest::RandomBytes(rng, 3 * kBlock);
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2);
        EXPECT_EQ(QlVhdOpen(base_.c_str(), &options, &image).code, 0);
        EXPECT_EQ(QlVhdWrite(image, bytes.data(), kBlock, static_cast<uint32_t>(bytes.size())).code, 0);
        QlVhdClose(image);
        std::copy(bytes.begin(), bytes.end(), before_.begin() + kBlock);
        first_ = qltest::RandomBytes(rng, 2 * kBlock);
        second_ = qltest::RandomBytes(rng, kBlock);
    }

    // The phase of the session that runs under faults; its first failure.
    QlStatus Run() {
        QlVhdCreateParams params = qltest::CreateParams(4, 0, kBlockSectors, base_.c_str());
        const QlStatus made = QlVhdCreate(child_.c_str(), &params);
        if (made.code != 0) return made;
        created_ = true;
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(1);
        const QlStatus opened = QlVhdOpen(child_.c_str(), &options, &image);
        if (opened.code != 0) {
            QlVhdClose(image);
            return opened;
        }
        QlStatus status = QlVhdWrite(image, first_.data(), kFirstAt, static_cast<uint32_t>(first_.size()));
        if (status.code == 0) status = QlVhdFlush(image);
        if (status.code == 0) flushed_ = true;
        if (status.code == 0) status = QlVhdWrite(image, second_.data(), kSecondAt, static_cast<uint32_t>(second_.size()));
        QlVhdClose(image);
        return status;
    }

    // After the faults: the child opens (once created) with every flushed
    // byte; the others read as before or as after.
    void Check() const {
        if (!created_) return;
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options(2, true);
        QlOsSetLastError(0);
        const QlStatus status = QlVhdOpen(child_.c_str(), &options, &image);
        // A creation that reported success made an image that opens, whatever came after.
        if (status.code != 0) {
            ADD_FAILURE() << "the created image does not open: " << Describe(status);
            QlVhdClose(image);
            return;
        }
        const std::vector<uint8_t> disk = qltest::ReadWholeDisk(image);
        QlVhdClose(image);
        ASSERT_EQ(disk.size(), kDisk);
        for (uint64_t sector = 0; sector < kDisk / 512; ++sector) {
            const uint64_t at = sector * 512;
            const uint8_t *now = disk.data() + at;
            const bool old = std::memcmp(now, before_.data() + at, 512) == 0;
            if (at >= kFirstAt && at < kFirstAt + first_.size()) {
                const bool written = std::memcmp(now, first_.data() + (at - kFirstAt), 512) == 0;
                ASSERT_TRUE(flushed_ ? written : written || old) << "sector " << sector;
            } else if (at >= kSecondAt && at < kSecondAt + second_.size()) {
                ASSERT_TRUE(old || std::memcmp(now, second_.data() + (at - kSecondAt), 512) == 0) << "sector " << sector;
            } else {
                ASSERT_TRUE(old) << "sector " << sector;
            }
        }
    }

  private:
    static constexpr uint64_t kFirstAt = kBlock / 2;  // over the base's data and a block of its own
    static constexpr uint64_t kSecondAt = 5 * kBlock;

    qltest::TempDir dir_;
    std::string base_;
    std::string child_;
    std::vector<uint8_t> before_;
    std::vector<uint8_t> first_;
    std::vector<uint8_t> second_;
    bool created_ = false;
    bool flushed_ = false;
};

// After the session: every file written through the table holds what survived.
void Settle(Injector &in) {
    if (!in.cut) return;
    for (const Tracked &file : in.files) qltest::WriteFile(file.path, Survivors(in, file));
}

DWORD OpenHandles() {
    DWORD count = 0;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &count));
    return count;
}

// What the host must see for a failure of this kind.
void JudgeFailure(Kind kind, const QlStatus &status) {
    if (kind == kVirtualAlloc) {
        EXPECT_EQ(status.code, -8) << Describe(status);
        return;
    }
    EXPECT_EQ(status.code, -112) << Describe(status);
    EXPECT_EQ(status.os_error, kInjected) << Describe(status);
    EXPECT_EQ(status.has_os_error, 1u) << Describe(status);
}

TEST(FaultsWin, EveryCallOfEveryKindFailedOnceInTurn) {
    Injector counting;
    {
        Session session;
        const FaultScope scope(&counting);
        ASSERT_EQ(session.Run().code, 0);
    }
    const DWORD handles = OpenHandles();
    std::string tally;
    for (int kind = 0; kind < kKinds; ++kind) {
        unsigned failed = 0;
        unsigned absorbed = 0;
        for (uint64_t n = 1; n <= counting.calls[kind]; ++n) {
            SCOPED_TRACE(std::string(kKindNames[kind]) + " #" + std::to_string(n));
            Session session;
            QlStatus status{};
            {
                Injector injector;
                injector.fail_kind = kind;
                injector.fail_at = n;
                const FaultScope scope(&injector);
                status = session.Run();
            }
            if (status.code != 0) {
                ++failed;
                JudgeFailure(static_cast<Kind>(kind), status);
            } else {
                ++absorbed;
            }
            session.Check();
            EXPECT_EQ(OpenHandles(), handles) << "handles leaked";
        }
        tally += std::string(" ") + kKindNames[kind] + " " + std::to_string(counting.calls[kind]) + " (" +
                 std::to_string(failed) + "/" + std::to_string(absorbed) + ")";
    }
    std::printf("[ faults ] calls (failed/absorbed):%s\n", tally.c_str());
}

TEST(FaultsWin, InterruptedAtEveryWrite) {
    Injector counting;
    {
        Session session;
        const FaultScope scope(&counting);
        ASSERT_EQ(session.Run().code, 0);
    }
    ASSERT_GT(counting.calls[kWriteFile], 0u);
    for (uint64_t n = 1; n <= counting.calls[kWriteFile]; ++n) {
        SCOPED_TRACE("cut at write #" + std::to_string(n));
        Session session;
        QlStatus status{};
        {
            Injector injector;
            injector.cut_at_write = n;
            const FaultScope scope(&injector);
            status = session.Run();
        }
        // An interruption inside close is reported to nobody: close returns nothing.
        if (status.code != 0) {
            EXPECT_EQ(status.os_error, kInjected) << Describe(status);
        }
        session.Check();
    }
}

TEST(FaultsWin, PowerLostAtEveryWriteEndOfFileAndFlush) {
    Injector counting;
    counting.power_cut_at = UINT64_MAX;
    {
        Session session;
        const FaultScope scope(&counting);
        ASSERT_EQ(session.Run().code, 0);
    }
    ASSERT_GT(counting.points, 0u);
    constexpr Survival kSurvivals[] = {Survival::kNone, Survival::kAll, Survival::kRandomSectors,
                                       Survival::kLengthsOnly};
    for (const Survival survival : kSurvivals) {
        for (uint64_t n = 1; n <= counting.points; ++n) {
            SCOPED_TRACE("power lost at point " + std::to_string(n) + ", survival " +
                         std::to_string(static_cast<int>(survival)));
            Session session;
            Injector injector;
            injector.power_cut_at = n;
            injector.survival = survival;
            injector.rng.seed(n);
            {
                const FaultScope scope(&injector);
                (void)session.Run();
            }
            ASSERT_TRUE(injector.cut);
            Settle(injector);
            session.Check();
        }
    }
    std::printf("[ power ] %llu cut points, 4 survivals each\n", static_cast<unsigned long long>(counting.points));
}

}  // namespace

// The hosts' raw files on the Windows table: each Windows call of a session
// (create over an existing file, write, read back, flush) failed in turn
// reaches the caller with the system's own number; short and empty transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/fake_syscalls.h"
#include "support/raw_session.h"
#include "support/test_support.h"

namespace {

enum Kind { kCreateFileW, kGetFileSize, kSetFilePointer, kSetEndOfFile, kWriteFile, kReadFile, kFlushFileBuffers, kKinds };
constexpr const char *kKindNames[kKinds] = {"CreateFileW", "GetFileSize", "SetFilePointer", "SetEndOfFile",
                                            "WriteFile",   "ReadFile",    "FlushFileBuffers"};
constexpr DWORD kInjected = ERROR_DISK_FULL;

// The one kind that fails, and how many bytes a transfer moves at most (0: all).
struct Faults {
    const QlOsSyscalls *next = nullptr;
    int failing = -1;
    DWORD transfer_limit = 0;
    bool write_nothing = false;
};
Faults *g_faults = nullptr;

bool Fails(Kind kind) {
    if (g_faults->failing != kind) return false;
    ::SetLastError(kInjected);
    return true;
}

HANDLE WINAPI FakeCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                              DWORD flags, HANDLE template_file) {
    if (Fails(kCreateFileW)) return INVALID_HANDLE_VALUE;
    return g_faults->next->CreateFileW(name, access, share, security, disposition, flags, template_file);
}
DWORD WINAPI FakeGetFileSize(HANDLE handle, LPDWORD high) {
    if (Fails(kGetFileSize)) return INVALID_FILE_SIZE;
    return g_faults->next->GetFileSize(handle, high);
}
DWORD WINAPI FakeSetFilePointer(HANDLE handle, LONG low, PLONG high, DWORD method) {
    if (Fails(kSetFilePointer)) return INVALID_SET_FILE_POINTER;
    return g_faults->next->SetFilePointer(handle, low, high, method);
}
BOOL WINAPI FakeSetEndOfFile(HANDLE handle) { return !Fails(kSetEndOfFile) && g_faults->next->SetEndOfFile(handle); }
BOOL WINAPI FakeWriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped) {
    if (Fails(kWriteFile)) return FALSE;
    if (g_faults->write_nothing) {
        *count = 0;
        return TRUE;
    }
    if (g_faults->transfer_limit != 0) length = std::min(length, g_faults->transfer_limit);
    return g_faults->next->WriteFile(handle, buffer, length, count, overlapped);
}
BOOL WINAPI FakeReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped) {
    if (Fails(kReadFile)) return FALSE;
    if (g_faults->transfer_limit != 0) length = std::min(length, g_faults->transfer_limit);
    return g_faults->next->ReadFile(handle, buffer, length, count, overlapped);
}
BOOL WINAPI FakeFlushFileBuffers(HANDLE handle) { return !Fails(kFlushFileBuffers) && g_faults->next->FlushFileBuffers(handle); }

class FaultTable {
  public:
    FaultTable() {
        faults_.next = &syscalls_.next();
        g_faults = &faults_;
        QlOsSyscalls &table = syscalls_.table();
        table.CreateFileW = FakeCreateFileW;
        table.GetFileSize = FakeGetFileSize;
        table.SetFilePointer = FakeSetFilePointer;
        table.SetEndOfFile = FakeSetEndOfFile;
        table.WriteFile = FakeWriteFile;
        table.ReadFile = FakeReadFile;
        table.FlushFileBuffers = FakeFlushFileBuffers;
    }
    ~FaultTable() { g_faults = nullptr; }
    FaultTable(const FaultTable &) = delete;
    FaultTable &operator=(const FaultTable &) = delete;
    Faults &faults() { return faults_; }

  private:
    qltest::ScopedSyscalls syscalls_;
    Faults faults_;
};

TEST(RawFilesFaultsWin, EachFailedCallIsReportedWithItsNumber) {
    qltest::TempDir dir;
    const std::string path = dir.file("disk.raw");
    for (int kind = 0; kind < kKinds; ++kind) {
        SCOPED_TRACE(kKindNames[kind]);
        FaultTable table;
        table.faults().failing = kind;
        std::vector<uint8_t> back;
        const QlVhdRawResult result = qltest::RunRawSession(path, &back);
        EXPECT_EQ(result.code, -112);
        EXPECT_EQ(result.system_error, static_cast<int32_t>(kInjected));
    }
}

TEST(RawFilesFaultsWin, ShortTransfersAreCarriedOnAndAnEmptyWriteIsAFullDisk) {
    qltest::TempDir dir;
    const std::string path = dir.file("disk.raw");
    std::vector<uint8_t> back;
    {
        FaultTable table;
        table.faults().transfer_limit = 7;
        ASSERT_EQ(qltest::RunRawSession(path, &back).code, 0);
        EXPECT_EQ(back, std::vector<uint8_t>(qltest::kRawSessionLength, qltest::kRawSessionByte));
    }
    FaultTable table;
    table.faults().write_nothing = true;
    const QlVhdRawResult result = qltest::RunRawSession(path, &back);
    EXPECT_EQ(result.code, -112);
    EXPECT_EQ(result.system_error, 112);
}

}  // namespace

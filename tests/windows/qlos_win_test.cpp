// The platform layer on Windows: the flags each open form hands to CreateFileW,
// sharing refused by the system itself, the system's own error numbers in the
// records, 64-bit sizes, the sector-size probe, path normalisation, the wide
// environment and identifiers. Runs under wine; where wine differs from
// Windows the case says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace {

void ExpectStatus(const QlStatus &status, int32_t code, uint32_t os_error, uint32_t has_os_error) {
    EXPECT_EQ(status.code, code);
    EXPECT_EQ(status.os_error, os_error);
    EXPECT_EQ(status.has_os_error, has_os_error);
    EXPECT_STREQ(status.file, "qlos_win.cpp");
}

struct ScopedFile : QlOsFile {
    ScopedFile() = default;
    ScopedFile(const ScopedFile &) = delete;
    ScopedFile &operator=(const ScopedFile &) = delete;
    ~ScopedFile() { QlOsCloseFile(this); }
};

struct ScopedString {
    char *text = nullptr;
    ~ScopedString() { std::free(text); }
};

QlStatus OpenReadWrite(const char *path, bool unbuffered, QlOsFile *file) {
    return QlOsOpenFile(path, kQlOsOpenExisting, unbuffered, file);
}

using Opener = QlStatus (*)(const char *path, bool unbuffered, QlOsFile *file);
struct NamedOpener {
    const char *name;
    Opener open;
};
constexpr NamedOpener kCreate = {"create", QlOsCreateFile};
constexpr NamedOpener kReadWrite = {"read-write", OpenReadWrite};
constexpr NamedOpener kReadOnly = {"read-only", QlOsOpenFileReadOnly};

std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

// What the last CreateFileW was asked.
struct CreateArguments {
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
};
CreateArguments g_created;
const QlOsSyscalls *g_next = nullptr;
DWORD g_error = 0;  // what the failing fakes leave as the system's error

HANDLE WINAPI RecordingCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                   DWORD disposition, DWORD flags, HANDLE template_file) {
    g_created = {access, share, disposition, flags};
    return g_next->CreateFileW(name, access, share, security, disposition, flags, template_file);
}

TEST(QlOsWinOpen, EachFormAsksForItsAccessSharingAndBuffering) {
    struct Case {
        NamedOpener opener;
        bool unbuffered;
        CreateArguments expected;
    };
    const Case cases[] = {
        {kCreate, false, {GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN}},
        {kCreate, true, {GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING}},
        {kReadWrite, false, {GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS}},
        {kReadWrite, true,
         {GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH}},
        {kReadOnly, false,
         {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL}},
        {kReadOnly, true, {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING}},
    };
    const qltest::TempDir dir;
    const std::string path = dir.file("flags.vhd");
    qltest::WriteFile(path, std::vector<uint8_t>(4096));
    qltest::ScopedSyscalls syscalls;
    g_next = &syscalls.next();
    syscalls.table().CreateFileW = RecordingCreateFileW;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.opener.name) + (c.unbuffered ? " unbuffered" : " buffered"));
        ScopedFile file;
        ASSERT_EQ(c.opener.open(path.c_str(), c.unbuffered, &file).code, 0);
        EXPECT_EQ(g_created.access, c.expected.access);
        EXPECT_EQ(g_created.share, c.expected.share);
        EXPECT_EQ(g_created.disposition, c.expected.disposition);
        EXPECT_EQ(g_created.flags, c.expected.flags);
        EXPECT_EQ(file.direct, c.unbuffered);
    }
}

TEST(QlOsWinOpen, TheSystemRefusesASecondOpenWithSharingViolation) {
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
        qltest::WriteFile(path, Bytes("contents that must survive"));
        {
            ScopedFile first;
            ASSERT_EQ(c.first.open(path.c_str(), false, &first).code, 0);
            ScopedFile second;
            const QlStatus status = c.second.open(path.c_str(), false, &second);
            if (c.code == 0) {
                ExpectStatus(status, 0, 0, 0);
            } else {
                ExpectStatus(status, -32, ERROR_SHARING_VIOLATION, 1);
                EXPECT_FALSE(QlOsFileValid(second));
            }
        }
        if (c.first.open != QlOsCreateFile) {
            EXPECT_EQ(qltest::ReadFile(path), Bytes("contents that must survive"));
        }
    }
}

// POSIX's lock-free open reads beside a writer; on Windows the writer's
// sharing mode (none) refuses every other open, and the record says so.
TEST(QlOsWinOpen, AnUnlockedOpenIsRefusedBesideAWriterButNotBesideAReader) {
    const qltest::TempDir dir;
    const std::string path = dir.file("image.vhd");
    qltest::WriteFile(path, Bytes("x"));
    {
        ScopedFile writer;
        ASSERT_EQ(OpenReadWrite(path.c_str(), false, &writer).code, 0);
        ScopedFile reader;
        ExpectStatus(QlOsOpenFileUnlocked(path.c_str(), false, &reader), -32, ERROR_SHARING_VIOLATION, 1);
    }
    ScopedFile reader;
    ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), false, &reader).code, 0);
    ScopedFile unlocked;
    EXPECT_EQ(QlOsOpenFileUnlocked(path.c_str(), false, &unlocked).code, 0);
}

TEST(QlOsWinOpen, CreatingOverAFileEmptiesIt) {
    const qltest::TempDir dir;
    const std::string path = dir.file("old.vhd");
    qltest::WriteFile(path, std::vector<uint8_t>(10000, 7));
    ScopedFile file;
    ASSERT_EQ(QlOsCreateFile(path.c_str(), false, &file).code, 0);
    uint64_t size = 1;
    ASSERT_EQ(QlOsGetFileSize(&file, &size).code, 0);
    EXPECT_EQ(size, 0u);
}

TEST(QlOsWinOpen, PathsThatNameNoFile) {
    const qltest::TempDir dir;
    ScopedFile file;
    ExpectStatus(QlOsCreateFile("", false, &file), -8, 8, 1);
    ExpectStatus(OpenReadWrite("", false, &file), -8, 0, 0);
    ExpectStatus(QlOsOpenFileReadOnly("", false, &file), -8, 8, 1);
    EXPECT_FALSE(QlOsFileValid(file));
    ExpectStatus(OpenReadWrite(dir.file("missing.vhd").c_str(), false, &file), -2, ERROR_FILE_NOT_FOUND, 1);
    ExpectStatus(OpenReadWrite(dir.file("no\\such\\folder.vhd").c_str(), false, &file), -2, ERROR_PATH_NOT_FOUND, 1);
    // A folder opens as no file: the system refuses it.
    ExpectStatus(OpenReadWrite(dir.path().string().c_str(), false, &file), -5, ERROR_ACCESS_DENIED, 1);
    // The device namespace is not a place for images here.
    EXPECT_EQ(QlOsOpenFileReadOnly("\\\\.\\PhysicalDrive0", false, &file).code, -50);
}

TEST(QlOsWinFiles, ExistenceOfFoldersMissingFilesAndMalformedNames) {
    const qltest::TempDir dir;
    EXPECT_EQ(QlOsFileExists(dir.path().string().c_str()).code, 0);
    ExpectStatus(QlOsFileExists(dir.file("missing.vhd").c_str()), -2, ERROR_FILE_NOT_FOUND, 1);
    ExpectStatus(QlOsFileExists("bad\xC0\x80name"), -1113, 1113, 1);
}

// Failures carry what GetLastError() said, translated by the table as it stands.
HANDLE WINAPI FailingCreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    SetLastError(g_error);
    return INVALID_HANDLE_VALUE;
}

TEST(QlOsWinFiles, RecordsCarryTheSystemsErrorNumbers) {
    struct Case {
        DWORD error;
        int32_t code;
    };
    const Case cases[] = {{ERROR_WRITE_PROTECT, -19},   {ERROR_NOT_READY, -5023}, {ERROR_BAD_NET_NAME, -67},
                          {ERROR_NETNAME_DELETED, -67}, {ERROR_DISK_FULL, -112},  {ERROR_LOCK_VIOLATION, -31}};
    const qltest::TempDir dir;
    qltest::ScopedSyscalls syscalls;
    syscalls.table().CreateFileW = FailingCreateFileW;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        g_error = c.error;
        ScopedFile file;
        ExpectStatus(OpenReadWrite(dir.file("x.vhd").c_str(), false, &file), c.code, c.error, 1);
    }
}

TEST(QlOsWinFiles, TransfersSizesAndEndOfFile) {
    const qltest::TempDir dir;
    const std::string path = dir.file("data.bin");
    ScopedFile file;
    ASSERT_EQ(QlOsCreateFile(path.c_str(), false, &file).code, 0);
    QlOsCloseFile(&file);
    ASSERT_EQ(OpenReadWrite(path.c_str(), false, &file).code, 0);
    const std::vector<uint8_t> data = Bytes("0123456789abcdef");
    ASSERT_EQ(QlOsSeekFile(&file, 4096).code, 0);
    ASSERT_EQ(QlOsWriteFile(&file, data.data(), static_cast<uint32_t>(data.size())).code, 0);
    std::vector<uint8_t> back(data.size());
    uint32_t count = 0;
    ASSERT_EQ(QlOsReadFileAt(&file, 4096, back.data(), static_cast<uint32_t>(back.size()), &count).code, 0);
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(back, data);
    // At the end: success with nothing read.
    std::vector<uint8_t> tail(4096);
    count = 99;
    ASSERT_EQ(QlOsSeekFile(&file, 4096 + data.size()).code, 0);
    ASSERT_EQ(QlOsReadFile(&file, tail.data(), 4096, &count).code, 0);
    EXPECT_EQ(count, 0u);
    // Beyond 4 GiB: both halves of the position and of the size.
    const uint64_t six_gib = uint64_t{6} << 30;
    ASSERT_EQ(QlOsSetEndOfFile(&file, six_gib).code, 0);
    uint64_t size = 0;
    ASSERT_EQ(QlOsGetFileSize(&file, &size).code, 0);
    EXPECT_EQ(size, six_gib);
    ASSERT_EQ(QlOsWriteFileAt(&file, six_gib - 16, data.data(), 16).code, 0);
    ASSERT_EQ(QlOsReadFileAt(&file, six_gib - 16, back.data(), 16, &count).code, 0);
    EXPECT_EQ(back, data);
    // A position and a size whose low half is all ones are no failure, also when an error of an
    // earlier call is still pending (CreateFileW leaves 183 after it replaced a file).
    const uint64_t all_ones_low = (uint64_t{1} << 33) - 1;
    SetLastError(ERROR_ALREADY_EXISTS);
    ASSERT_EQ(QlOsSetEndOfFile(&file, all_ones_low).code, 0);
    SetLastError(ERROR_ALREADY_EXISTS);
    ASSERT_EQ(QlOsGetFileSize(&file, &size).code, 0);
    EXPECT_EQ(size, all_ones_low);
    ASSERT_EQ(QlOsSetEndOfFile(&file, 100).code, 0);
    ASSERT_EQ(QlOsGetFileSize(&file, &size).code, 0);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(QlOsFlushFile(&file).code, 0);
}

BOOL WINAPI ShortWriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped) {
    const BOOL done = g_next->WriteFile(handle, buffer, length / 2, count, overlapped);
    return done;
}

TEST(QlOsWinFiles, AWriteThatTheSystemCompletesInPartIsAShortWrite) {
    const qltest::TempDir dir;
    ScopedFile file;
    ASSERT_EQ(QlOsCreateFile(dir.file("short.bin").c_str(), false, &file).code, 0);
    qltest::ScopedSyscalls syscalls;
    g_next = &syscalls.next();
    syscalls.table().WriteFile = ShortWriteFile;
    const std::vector<uint8_t> data(1024, 1);
    ExpectStatus(QlOsWriteFile(&file, data.data(), 1024), -31, 0, 0);
}

BOOL WINAPI RefusingReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

TEST(QlOsWinFiles, TheProbeFindsTheSmallestAcceptedTransfer) {
    const qltest::TempDir dir;
    const std::string path = dir.file("probe.bin");
    qltest::WriteFile(path, std::vector<uint8_t>(65536, 1));
    {
        ScopedFile buffered;
        ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), false, &buffered).code, 0);
        EXPECT_EQ(QlOsProbeSectorSize(&buffered, 512, 4096), 512);
        EXPECT_EQ(buffered.position, 0u);
    }
    {
        const qltest::Emulate4096Volume volume;
        ScopedFile unbuffered;
        ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), true, &unbuffered).code, 0);
        EXPECT_EQ(QlOsProbeSectorSize(&unbuffered, 512, 4096), 4096);
    }
    {
        // wine does not refuse unaligned unbuffered transfers, so on it the
        // probe of a real unbuffered handle finds 512; Windows gives the
        // volume's sector size. Either is a sector size.
        ScopedFile unbuffered;
        ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), true, &unbuffered).code, 0);
        const int32_t size = QlOsProbeSectorSize(&unbuffered, 512, 4096);
        EXPECT_TRUE(size == 512 || size == 4096) << size;
    }
    qltest::ScopedSyscalls syscalls;
    syscalls.table().ReadFile = RefusingReadFile;
    ScopedFile refused;
    ASSERT_EQ(QlOsOpenFileReadOnly(path.c_str(), true, &refused).code, 0);
    EXPECT_EQ(QlOsProbeSectorSize(&refused, 512, 4096), 0);
    EXPECT_EQ(refused.position, 0u);
}

TEST(QlOsWinFiles, IdentitiesListingsAndDeletion) {
    const qltest::TempDir dir;
    const std::string a = dir.file("a.vhd");
    const std::string b = dir.file("B.vhd");
    qltest::WriteFile(a, Bytes("a"));
    qltest::WriteFile(b, Bytes("b"));
    QlOsFileId id_a;
    QlOsFileId id_b;
    ASSERT_EQ(QlOsGetPathId(a.c_str(), &id_a).code, 0);
    ASSERT_EQ(QlOsGetPathId(b.c_str(), &id_b).code, 0);
    EXPECT_FALSE(id_a == id_b);
    {
        // Also a file that a writer holds has its identity: asking for it needs no access.
        ScopedFile writer;
        ASSERT_EQ(OpenReadWrite(a.c_str(), false, &writer).code, 0);
        QlOsFileId held;
        ASSERT_EQ(QlOsGetPathId(a.c_str(), &held).code, 0);
        EXPECT_TRUE(held == id_a);
        QlOsFileId by_handle;
        ASSERT_EQ(QlOsGetFileId(&writer, &by_handle).code, 0);
        EXPECT_TRUE(by_handle == id_a);
    }
    bool is_file = false;
    ASSERT_EQ(QlOsPathIsFile(a.c_str(), &is_file).code, 0);
    EXPECT_TRUE(is_file);
    ASSERT_EQ(QlOsPathIsFile(dir.path().string().c_str(), &is_file).code, 0);
    EXPECT_FALSE(is_file);
    std::vector<std::string> names;
    ASSERT_EQ(QlOsListFolder(dir.path().string().c_str(), &names).code, 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B.vhd", "a.vhd"}));
    ASSERT_EQ(QlOsDeleteFile(b.c_str()).code, 0);
    ExpectStatus(QlOsFileExists(b.c_str()), -2, ERROR_FILE_NOT_FOUND, 1);
    ExpectStatus(QlOsDeleteFile(b.c_str()), -2, ERROR_FILE_NOT_FOUND, 1);
}

TEST(QlOsWinFiles, APunchedRangeReadsAsZerosAndTheFileKeepsItsLength) {
    const qltest::TempDir dir;
    const std::string path = dir.file("sparse.bin");
    qltest::WriteFile(path, std::vector<uint8_t>(1 << 20, 0xAB));
    ScopedFile file;
    ASSERT_EQ(OpenReadWrite(path.c_str(), false, &file).code, 0);
    const QlStatus status = QlOsPunchHole(&file, 65536, 131072);
    if (status.code != 0) {
        // A file system without sparse files says so with its own error.
        EXPECT_EQ(status.has_os_error, 1u);
        GTEST_SKIP() << "no sparse ranges here: error " << status.os_error;
    }
    std::vector<uint8_t> back(1 << 20);
    uint32_t count = 0;
    ASSERT_EQ(QlOsReadFileAt(&file, 0, back.data(), 1 << 20, &count).code, 0);
    ASSERT_EQ(count, 1u << 20);
    for (size_t i = 0; i < back.size(); ++i) {
        const uint8_t expected = i >= 65536 && i < 65536 + 131072 ? 0 : 0xAB;
        ASSERT_EQ(back[i], expected) << i;
    }
    uint64_t size = 0;
    ASSERT_EQ(QlOsGetFileSize(&file, &size).code, 0);
    EXPECT_EQ(size, 1u << 20);
}

BOOL WINAPI FailingDeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    SetLastError(g_error);
    return FALSE;
}

TEST(QlOsWinFiles, AFileSystemWithoutSparseRangesSaysNotSupported) {
    const qltest::TempDir dir;
    const std::string path = dir.file("fat.bin");
    qltest::WriteFile(path, std::vector<uint8_t>(65536, 1));
    ScopedFile file;
    ASSERT_EQ(OpenReadWrite(path.c_str(), false, &file).code, 0);
    qltest::ScopedSyscalls syscalls;
    syscalls.table().DeviceIoControl = FailingDeviceIoControl;
    g_error = ERROR_INVALID_FUNCTION;
    ExpectStatus(QlOsPunchHole(&file, 0, 4096), -50, ERROR_INVALID_FUNCTION, 1);
    g_error = ERROR_NOT_SUPPORTED;
    ExpectStatus(QlOsPunchHole(&file, 0, 4096), -50, ERROR_NOT_SUPPORTED, 1);
    g_error = ERROR_ACCESS_DENIED;
    ExpectStatus(QlOsPunchHole(&file, 0, 4096), -5, ERROR_ACCESS_DENIED, 1);
}

TEST(QlOsWinPaths, NormalisedFormsOfExistingPaths) {
    const qltest::TempDir dir;
    const std::filesystem::path folder = dir.path() / "VMs";
    std::filesystem::create_directory(folder);
    qltest::WriteFile((folder / "Parent.vhd").string(), Bytes("p"));
    std::string root = std::filesystem::absolute(dir.path()).string();
    ScopedString base;
    ASSERT_EQ(QlOsGetFullPath(root.c_str(), &base.text).code, 0);
    const std::string stored_root = base.text;  // \\?\C:\...\ in the stored case
    ASSERT_EQ(stored_root.rfind("\\\\?\\", 0), 0u) << stored_root;
    ASSERT_EQ(stored_root.back(), '\\');

    std::string lower = root + "\\vms\\parent.vhd";
    lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
    ScopedString full;
    ASSERT_EQ(QlOsGetFullPath(lower.c_str(), &full.text).code, 0);
    EXPECT_EQ(std::string(full.text), stored_root + "VMs\\Parent.vhd");

    ScopedString folder_form;
    ASSERT_EQ(QlOsGetFullPath((root + "\\vms").c_str(), &folder_form.text).code, 0);
    EXPECT_EQ(std::string(folder_form.text), stored_root + "VMs\\");

    // A relative name against the current folder.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    ScopedString relative;
    const QlStatus status = QlOsGetFullPath("parent.vhd", &relative.text);
    std::filesystem::current_path(before);
    ASSERT_EQ(status.code, 0);
    EXPECT_EQ(std::string(relative.text), stored_root + "VMs\\Parent.vhd");

    ScopedString drive;
    ASSERT_EQ(QlOsGetFullPath("c:\\", &drive.text).code, 0);
    EXPECT_EQ(std::string(drive.text), "\\\\?\\C:\\");

    char *missing = reinterpret_cast<char *>(1);
    ExpectStatus(QlOsGetFullPath((root + "\\missing.vhd").c_str(), &missing), -2, ERROR_FILE_NOT_FOUND, 1);
    EXPECT_EQ(missing, nullptr);
    ExpectStatus(QlOsGetFullPath("", &missing), -8, 0, 0);
    ExpectStatus(QlOsGetFullPath(nullptr, &missing), -87, 0, 0);
}

TEST(QlOsWinPaths, AbsoluteForms) {
    struct Case {
        const char *path;
        bool absolute;
    };
    const Case cases[] = {{"C:\\vms\\a.vhd", true}, {"c:/vms/a.vhd", true}, {"\\\\server\\share\\a.vhd", true},
                          {"\\\\?\\C:\\a.vhd", true}, {"C:a.vhd", false},     {"\\vms\\a.vhd", false},
                          {".\\a.vhd", false},        {"a.vhd", false},       {"", false}};
    for (const Case &c : cases) EXPECT_EQ(QlOsPathIsAbsolute(c.path), c.absolute) << c.path;
}

// The normalised form, or "" (and a failure) when the path does not normalise.
std::string Normalised(const std::string &path) {
    ScopedString full;
    const QlStatus status = QlOsGetFullPath(path.c_str(), &full.text);
    EXPECT_EQ(status.code, 0) << path;
    return full.text == nullptr ? std::string() : std::string(full.text);
}

// A folder VMs holding Parent.vhd, and the folder above it in the stored form.
struct PathTree {
    qltest::TempDir dir;
    std::filesystem::path vms = dir.path() / "VMs";
    std::string root = std::filesystem::absolute(dir.path()).string();  // as given, not normalised
    std::string stored_root;                                            // \\?\C:\...\ as stored
    PathTree() {
        std::filesystem::create_directory(vms);
        qltest::WriteFile((vms / "Parent.vhd").string(), Bytes("p"));
        stored_root = Normalised(root);
    }
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The current folder, put back when the test ends however it ends.
struct ScopedCurrentFolder {
    std::filesystem::path before = std::filesystem::current_path();
    explicit ScopedCurrentFolder(const std::filesystem::path &folder) { std::filesystem::current_path(folder); }
    ~ScopedCurrentFolder() { std::filesystem::current_path(before); }
    ScopedCurrentFolder(const ScopedCurrentFolder &) = delete;
    ScopedCurrentFolder &operator=(const ScopedCurrentFolder &) = delete;
};

TEST(QlOsWinPaths, EveryRelativeFormResolvesAgainstTheCurrentFolder) {
    const PathTree tree;
    const std::string parent = tree.stored_root + "VMs\\Parent.vhd";
    const std::string drive = tree.root.substr(0, 2);  // C:
    const std::string on_drive = tree.root.substr(2);  // \users\...\qlvhd-test-N
    ASSERT_EQ(drive[1], ':') << tree.root;
    const ScopedCurrentFolder current(tree.vms);
    const struct {
        std::string path;
        std::string normalised;
    } cases[] = {
        {"parent.vhd", parent},
        {".\\PARENT.VHD", parent},
        {"..\\vms\\parent.vhd", parent},
        {"../vms/./parent.vhd", parent},
        {Lower(drive) + "parent.vhd", parent},             // from the drive's current folder
        {Lower(on_drive) + "\\vms\\parent.vhd", parent},  // rooted on the current drive
        {".", tree.stored_root + "VMs\\"},
        {"..", tree.stored_root},
    };
    for (const auto &c : cases) EXPECT_EQ(Normalised(c.path), c.normalised) << c.path;
}

TEST(QlOsWinPaths, LocalDrivePathsTakeTheLongPathPrefixOnce) {
    const PathTree tree;
    const std::string parent = tree.stored_root + "VMs\\Parent.vhd";
    std::string slashes = Lower(tree.root) + "/vms/parent.vhd";
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    EXPECT_EQ(Normalised(slashes), parent);
    // A drive path with a slash or a dot inside is resolved before the prefix goes on.
    EXPECT_EQ(Normalised(tree.root + "\\vms/parent.vhd"), parent);
    EXPECT_EQ(Normalised(tree.root + "\\VMs\\..\\VMs\\.\\Parent.vhd"), parent);
    EXPECT_EQ(Normalised("\\\\?\\" + Lower(tree.root) + "\\vms\\parent.vhd"), parent);

    // Deeper than MAX_PATH: made through the prefix, named without it.
    std::wstring deep = L"\\\\?\\" + std::filesystem::path(tree.root).wstring();
    std::string plain = tree.root;
    std::string stored = tree.stored_root;
    while (plain.size() < 400) {
        const std::string name = "Folder Of Forty Characters In Mixed Case";
        deep += L"\\" + std::filesystem::path(name).wstring();
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
        plain += "\\" + Lower(name);
        stored += name + "\\";
    }
    const HANDLE file = CreateFileW((deep + L"\\Deep Parent.vhd").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
    const std::string normalised = Normalised(plain + "\\deep parent.vhd");
    EXPECT_EQ(normalised, stored + "Deep Parent.vhd");
    EXPECT_GT(normalised.size(), size_t{MAX_PATH});
}

// A share that the system running the tests may not reach: its lookups are
// answered through the table (a file exists under \\?\UNC\server\share), so
// only the normalisation is seen here, not the share.
constexpr wchar_t kShare[] = L"\\\\?\\UNC\\server\\share\\";
bool OnTheShare(LPCWSTR name) { return std::wcsncmp(name, kShare, std::size(kShare) - 1) == 0; }

DWORD WINAPI ShareLongName(LPCWSTR name, LPWSTR buffer, DWORD capacity) {
    if (!OnTheShare(name)) return QlOsDefaultSyscalls().GetLongPathNameW(name, buffer, capacity);
    const size_t length = std::wcslen(name);
    if (length >= capacity) return static_cast<DWORD>(length + 1);
    std::wcscpy(buffer, name);
    return static_cast<DWORD>(length);
}

DWORD WINAPI ShareAttributes(LPCWSTR name) {
    return OnTheShare(name) ? FILE_ATTRIBUTE_NORMAL : QlOsDefaultSyscalls().GetFileAttributesW(name);
}

HANDLE WINAPI ShareSearch(LPCWSTR name, LPWIN32_FIND_DATAW data) {
    if (OnTheShare(name)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return QlOsDefaultSyscalls().FindFirstFileW(name, data);
}

TEST(QlOsWinPaths, SharesTakeTheUncPrefix) {
    qltest::ScopedSyscalls syscalls;
    syscalls.table().GetLongPathNameW = ShareLongName;
    syscalls.table().GetFileAttributesW = ShareAttributes;
    syscalls.table().FindFirstFileW = ShareSearch;
    const std::string stored = "\\\\?\\UNC\\server\\share\\vms\\x.vhd";
    for (const std::string path : {"\\\\server\\share\\vms\\x.vhd", "//server/share/vms/x.vhd",
                                   "\\\\server\\share\\other\\..\\vms\\.\\x.vhd", stored.c_str()})
        EXPECT_EQ(Normalised(path), stored) << path;
    EXPECT_EQ(QlOsPathVolumeComponents(stored.c_str()), 4u);
}

TEST(QlOsWinPaths, LongNamesComeBackInTheirStoredCase) {
    const PathTree tree;
    const std::filesystem::path folder = tree.dir.path() / "Virtual Machines Of The Lab";
    std::filesystem::create_directory(folder);
    qltest::WriteFile((folder / "Windows Server Base Image.vhd").string(), Bytes("p"));
    const std::string stored = tree.stored_root + "Virtual Machines Of The Lab\\Windows Server Base Image.vhd";
    EXPECT_EQ(Normalised(Lower(tree.root) + "\\virtual machines of the lab\\WINDOWS SERVER BASE IMAGE.VHD"), stored);

    // The short 8.3 names of the same components come back long.
    std::wstring short_form(MAX_PATH, L'\0');
    const std::wstring long_form = (folder / "Windows Server Base Image.vhd").wstring();
    short_form.resize(GetShortPathNameW(long_form.c_str(), short_form.data(), MAX_PATH));
    if (short_form.empty() || short_form.find(L'~') == std::wstring::npos)
        GTEST_SKIP() << "this volume gives no short names: error " << GetLastError();
    EXPECT_EQ(Normalised(std::filesystem::path(short_form).string()), stored);
}

TEST(QlOsWinText, TheEnvironmentIsReadWide) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"QL_VHD_TEST_VALUE", L"caf\u00e9 \U0001F600"));
    ScopedString value{QlOsGetEnv("QL_VHD_TEST_VALUE")};
    ASSERT_NE(value.text, nullptr);
    EXPECT_STREQ(value.text, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    ASSERT_TRUE(SetEnvironmentVariableW(L"QL_VHD_TEST_VALUE", L""));
    EXPECT_EQ(QlOsGetEnv("QL_VHD_TEST_VALUE"), nullptr);
    ASSERT_TRUE(SetEnvironmentVariableW(L"QL_VHD_TEST_VALUE", nullptr));
    EXPECT_EQ(QlOsGetEnv("QL_VHD_TEST_VALUE"), nullptr);
    EXPECT_EQ(QlOsGetEnv(""), nullptr);
}

RPC_STATUS RPC_ENTRY LocalOnlyUuidCreate(UUID *uuid) {
    std::memset(uuid, 0x5A, sizeof *uuid);
    return RPC_S_UUID_LOCAL_ONLY;
}

TEST(QlOsWinSystem, IdentifiersComeFromUuidCreate) {
    uint8_t a[16] = {};
    uint8_t b[16] = {};
    ASSERT_EQ(QlOsCreateUuid(a), 1);
    ASSERT_EQ(QlOsCreateUuid(b), 1);
    EXPECT_EQ(QlOsUuidEqual(a, b), 0);
    EXPECT_EQ(a[7] >> 4, 4);  // UuidCreate makes version-4 identifiers
    qltest::ScopedSyscalls syscalls;
    syscalls.table().UuidCreate = LocalOnlyUuidCreate;
    EXPECT_EQ(QlOsCreateUuid(a), 0);
    EXPECT_EQ(a[0], 0x5A);  // left as UuidCreate left it
}

TEST(QlOsWinSystem, PagesAreAlignedAndZeroAndTheClockIsUnixTime) {
    QlPageBuffer pages(3 * 4096 + 1);
    ASSERT_TRUE(pages);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pages.data()) % 4096, 0u);
    EXPECT_TRUE(std::all_of(pages.data(), pages.data() + pages.size(), [](uint8_t v) { return v == 0; }));
    if (sizeof(size_t) == 4) {
        // A size beyond what a 32-bit process can address gives no buffer, not a cut-down one.
        const QlPageBuffer too_large(uint64_t{1} << 32 | 4096);
        EXPECT_FALSE(too_large);
        EXPECT_EQ(too_large.size(), 0u);
    }
    // The same seconds as the C library's clock (a tick may pass in between).
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t now = QlOsUnixTimeNow();
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace

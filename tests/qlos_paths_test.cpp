// Path normalisation and volume-root recognition.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qlos_win/qlos_win.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace {

// Compares the three result fields only, and leaves a record's file and line unchecked. The checks
// are EXPECT, so one call reports every field that differs and the calling test goes on.
void ExpectStatus(const QlStatus &status, int32_t code, uint32_t os_error, uint32_t has_os_error) {
    EXPECT_EQ(status.code, code);
    EXPECT_EQ(status.os_error, os_error);
    EXPECT_EQ(status.has_os_error, has_os_error);
}

// Runs the test from another working folder, and returns to the first.
class ScopedWorkingDir {
  public:
    // previous_ is read in the initialiser, before the body changes the folder, so it holds the
    // old folder. If the change throws, the object was never built, its destructor does not run,
    // and the folder is still the old one.
    explicit ScopedWorkingDir(const std::filesystem::path &dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // The working folder belongs to the whole process, so a later test would inherit it. In the
    // test below the object is declared after the temporary folder and so destroyed first: the
    // process leaves the folder before that folder's own destructor runs.
    ~ScopedWorkingDir() { std::filesystem::current_path(previous_); }
    ScopedWorkingDir(const ScopedWorkingDir &) = delete;
    ScopedWorkingDir &operator=(const ScopedWorkingDir &) = delete;

  private:
    std::filesystem::path previous_;
};

TEST(QlOsGetFullPath, NamesExistingFilesAbsolutelyAndMarksDirectories) {
    const qltest::TempDir dir;
    // The temporary folder itself may lie behind a link.
    const std::string root = std::filesystem::canonical(dir.path()).string();
    // "sub" has to exist: the "./sub/.." case passes through it, and realpath resolves only
    // components that are there.
    std::filesystem::create_directories(dir.path() / "VMs" / "sub");
    qltest::WriteFile(dir.file("VMs/Parent.vhd"), {1});
    std::filesystem::create_symlink(dir.path() / "VMs", dir.path() / "link");
    qltest::WriteFile(dir.file("VMs/\xC3\xA9t\xC3\xA9.vhd"), {2});
    // From here relative paths start in VMs/sub, so "../Parent.vhd" must come out as root +
    // "/VMs/Parent.vhd" and "." as root + "/VMs/sub/".
    const ScopedWorkingDir inside(dir.path() / "VMs" / "sub");
    struct Case {
        std::string path;
        std::string full;
    };
    // A folder's result ends in exactly one slash, whether or not the input had one, while a
    // file's has none. "/" already ends in its slash and must not become "//". The link case shows
    // that the target's name is returned, not the link's.
    const Case cases[] = {
        {dir.file("VMs/Parent.vhd"), root + "/VMs/Parent.vhd"},
        {dir.file("VMs/./sub/../Parent.vhd"), root + "/VMs/Parent.vhd"},
        {dir.file("link/Parent.vhd"), root + "/VMs/Parent.vhd"},
        {"../Parent.vhd", root + "/VMs/Parent.vhd"},
        {"../\xC3\xA9t\xC3\xA9.vhd", root + "/VMs/\xC3\xA9t\xC3\xA9.vhd"},
        {dir.file("VMs"), root + "/VMs/"},
        {dir.file("VMs/"), root + "/VMs/"},
        {".", root + "/VMs/sub/"},
        {"/", "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char *full = nullptr;
        ExpectStatus(QlOsGetFullPath(c.path.c_str(), &full), 0, 0, 0);
        // Ownership is taken before the ASSERT below, which leaves the test at once when it fails.
        const QlUniqueStr owned(full);
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(std::string(full), c.full);
    }
}

// Takes the place of realpath in the syscall table. EACCES becomes Windows error 5, which gives
// status code -5.
char *FailingRealpath(const char *, char *) {
    errno = EACCES;
    return nullptr;
}

TEST(QlOsGetFullPath, FailuresLeaveNoResult) {
    const qltest::TempDir dir;
    struct Case {
        std::string path;
        int32_t code;
        uint32_t os_error;
        uint32_t has_os_error;
    };
    // A missing file and a missing parent folder both end as error 2 with code -2. An empty path
    // and one with bad UTF-8 give -8 and no OS error number.
    const Case cases[] = {
        {dir.file("missing.vhd"), -2, 2, 1},
        {dir.file("missing/child.vhd"), -2, 2, 1},
        {"", -8, 0, 0},
        {"bad\xFF.vhd", -8, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The result starts out non-null, so the null check below proves that the failing call
        // cleared it.
        char *full = QlOsStrConcat("stale", "");
        // The call overwrites full without freeing the old string, so a second pointer is kept for
        // the free at the end of the round.
        char *const stale = full;
        ExpectStatus(QlOsGetFullPath(c.path.c_str(), &full), c.code, c.os_error, c.has_os_error);
        EXPECT_EQ(full, nullptr);
        std::free(stale);
    }

    // The address serves only as a recognisable non-null value; it is compared, never freed.
    char sentinel = 0;
    char *untouched = &sentinel;
    ExpectStatus(QlOsGetFullPath(nullptr, &untouched), -87, 0, 0);
    EXPECT_EQ(untouched, &sentinel) << "a null argument returns before touching the result";
    ExpectStatus(QlOsGetFullPath("/", nullptr), -87, 0, 0);

    qltest::ScopedSyscalls syscalls;
    // The real realpath would succeed for "/", so the failure seen here can come only from the
    // replacement.
    syscalls.table().realpath = FailingRealpath;
    char *full = nullptr;
    ExpectStatus(QlOsGetFullPath("/", &full), -5, 5, 1);
    EXPECT_EQ(full, nullptr);
}

TEST(QlOsIsVolumeRoot, RecognisesTheWindowsVolumeForms) {
    struct Case {
        std::u16string path;
        bool root;
    };
    // Accepted are a letter with a colon, bare or behind one of three prefixes, and a volume GUID
    // in braces with 8-4-4-4-12 hex digits, in either case. A trailing backslash makes the answer
    // false. The later refusals change one thing each: a digit too few or too many, a G, a plus
    // for a dash, a wrong bracket or letter. The last five mix or misplace the characters of the
    // prefixes.
    const Case cases[] = {
        {u"C:", true},
        {u"z:", true},
        {u"\\\\?\\C:", true},
        {u"\\\\.\\c:", true},
        {u"\\??\\D:", true},
        {u"\\\\?\\volume{0123abcd-0123-4567-89ab-0123456789AB}", true},
        {u"\\\\.\\VOLUME{FFFFFFFF-ffff-0000-9999-aAbBcCdDeEfF}", true},
        {u"C:\\", false},
        {u"\\\\?\\C:\\", false},
        {u"C:x", false},
        {u"1:", false},
        {u"::", false},
        {u"", false},
        {u"\\\\?\\volume{0123abcd-0123-4567-89ab-0123456789A}", false},
        {u"\\\\?\\volume{0123abcd-0123-4567-89ab-0123456789ABC}", false},
        {u"\\\\?\\volume{0123abcd-0123-4567-89ab-0123456789AG}", false},
        {u"\\\\?\\volume{0123abcd+0123-4567-89ab-0123456789AB}", false},
        {u"\\\\?\\volume(0123abcd-0123-4567-89ab-0123456789AB}", false},
        {u"\\\\?\\volumf{0123abcd-0123-4567-89ab-0123456789AB}", false},
        {u"\\\\?\\volume{0123abcd-0123-4567-89ab-0123456789AB}\\", false},
        {u"\\?\\\\C:", false},
        {u"\\\\??C:", false},
        {u"\\\\?/C:", false},
        {u"/\\?\\C:", false},
        {u"\\?.\\C:", false},
    };
    // The path is narrowed unit by unit for the message only, which loses nothing because the
    // paths in the table are ASCII.
    for (const Case &c : cases)
        EXPECT_EQ(QlOsIsVolumeRoot(c.path.c_str()), c.root) << std::string(c.path.begin(), c.path.end());
    EXPECT_FALSE(QlOsIsVolumeRoot(nullptr));
}

}  // namespace

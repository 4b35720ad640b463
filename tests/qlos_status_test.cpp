// Status records, the thread's last error and both error translations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "qlos_win/ql_status.h"

namespace {

// The record that QL_SUCCESS() makes here must carry this name in its file field, as
// StampTheSiteAndPassRecordsOnWhole checks.
constexpr const char *kQlModule = "qlos_status_test";

// The code is mostly the negated error number, as 5 gives -5. Folded numbers share another's code,
// as 183 gives the -80 of error 80, and 0x80090352 keeps its own bits, reinterpreted as signed.
struct Translation {
    uint32_t error;
    int32_t code;
};

// Every listed number, the folds among them, and numbers around and between the ranges.
constexpr Translation kTranslations[] = {
    {0, 0},           {2, -2},          {3, -2},          {4, -4},          {5, -5},          {8, -8},
    {13, -13},        {19, -19},        {21, -5023},      {23, -23},        {32, -32},        {34, -34},
    {50, -50},        {53, -53},        {64, -67},        {67, -67},        {71, -71},        {80, -80},
    {86, -86},        {87, -87},        {112, -112},      {121, -121},      {123, -123},      {126, -2},
    {170, -170},      {183, -80},       {193, -1392},     {234, -234},      {327, -327},      {1113, -1113},
    {1219, -1219},    {1326, -1326},    {1327, -1327},    {1328, -1328},    {1329, -1329},    {1330, -1330},
    {1331, -1331},    {1380, -1380},    {1385, -1380},    {1392, -1392},    {1396, -1396},    {1450, -1450},
    {1630, -1630},    {5023, -5023},    {6000, -6000},    {6001, -6001},    {6002, -6002},
    // Not listed: the default.
    {1, -31},         {6, -31},         {31, -31},        {122, -31},       {235, -31},       {326, -31},
    {328, -31},       {1112, -31},      {1117, -31},      {1325, -31},      {1384, -31},      {1386, -31},
    {1449, -31},      {1451, -31},      {5022, -31},      {5999, -31},      {6003, -31},      {0x80090351, -31},
    {0x80090353, -31}, {0xFFFFFFFF, -31},
    {0x80090352, static_cast<int32_t>(0x80090352u)},
};

TEST(QlOsTranslateError, MapsEveryNumberAsTheTableSays) {
    for (const Translation &t : kTranslations) EXPECT_EQ(QlOsTranslateError(t.error), t.code) << "error " << t.error;
}

// The table above names every number with a code of its own: any other
// number, swept over the whole range that Windows errors use and the high
// status values, is a general failure, so an entry too many is found too.
TEST(QlOsTranslateError, EveryNumberNotNamedIsGeneralFailure) {
    // Rows with code -31 do not count as named, so numbers such as 1 and 31 still go through the
    // sweep. Error 0 is named, because its code is 0.
    const auto named = [](uint32_t error) {
        for (const Translation &t : kTranslations) {
            if (t.error == error && t.code != -31) return true;
        }
        return false;
    };
    // The sweep holds 20001 low numbers, 1024 from 0x80090000, 256 from 0xC0000000 and 4 single
    // ones: 21285 in all.
    std::vector<uint32_t> errors;
    for (uint32_t e = 0; e <= 20000; ++e) errors.push_back(e);
    for (uint32_t e = 0x80090000; e <= 0x800903FF; ++e) errors.push_back(e);
    for (uint32_t e = 0xC0000000; e <= 0xC00000FF; ++e) errors.push_back(e);
    for (const uint32_t e : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) errors.push_back(e);
    unsigned general = 0;
    for (const uint32_t e : errors) {
        if (named(e)) continue;
        // ASSERT stops at the first wrong number; a broken default would otherwise print thousands
        // of failures.
        ASSERT_EQ(QlOsTranslateError(e), -31) << "error " << e << " has a code that the table does not name";
        ++general;
    }
    // Guards against a sweep that checks nothing, for instance if named() matched too much. With
    // 48 named numbers, 21237 remain. A shorter sweep or many more named rows would need a new
    // bound.
    EXPECT_GT(general, 20000u);
}

// Translating is a pure lookup: the pending number must survive, or a caller that reads the last
// error after translating would get the wrong one.
TEST(QlOsTranslateError, LeavesTheLastErrorAlone) {
    QlOsSetLastError(1234);
    (void)QlOsTranslateError(5);
    EXPECT_EQ(QlOsGetLastError(), 1234u);
}

struct ErrnoCase {
    int errno_value;
    uint32_t error;
};

// This is the first of two steps, errno to Windows number, which QlOsTranslateError then turns
// into a code: ENXIO gives 21 and then -5023. Several errno values share a number, and those
// without an entry, 0 and -1 among them, give 31. EWOULDBLOCK and EAGAIN have the same value on
// Linux.
constexpr ErrnoCase kErrnoCases[] = {
    {ENOENT, 2},   {ENOTDIR, 3},   {EMFILE, 4},       {ENFILE, 4},   {EACCES, 5},  {EPERM, 5},
    {EISDIR, 5},   {EBADF, 5},     {ENOMEM, 8},       {EROFS, 19},   {ENXIO, 21},  {ENODEV, 21},
    {EWOULDBLOCK, 32}, {EAGAIN, 32}, {EOPNOTSUPP, 50}, {EEXIST, 80}, {EINVAL, 87}, {ENOSPC, 112},
    {EDQUOT, 112}, {EFBIG, 112},   {ETIMEDOUT, 121},  {EBUSY, 170},  {ENAMETOOLONG, 206}, {EILSEQ, 1113},
    {EIO, 1117},   {ELOOP, 31},    {ENOTEMPTY, 31},   {EINTR, 31},   {0, 31},      {-1, 31},
};

TEST(QlOsErrnoToWindows, MapsErrnoIntoTheWindowsNumbering) {
    for (const ErrnoCase &c : kErrnoCases)
        EXPECT_EQ(QlOsErrnoToWindows(c.errno_value), c.error) << "errno " << c.errno_value;
}

// The expected array starts zeroed and takes at most its size less one characters, so it always
// ends in NUL. Comparing the whole field, not just the string, also catches leftover bytes behind
// the name.
void ExpectFileField(const QlStatus &status, const char *name) {
    char expected[sizeof status.file] = {};
    std::strncpy(expected, name, sizeof expected - 1);
    EXPECT_EQ(std::memcmp(status.file, expected, sizeof expected), 0) << "file field of " << name;
}

TEST(QlStatusMake, WritesEveryFieldAndNulFillsTheName) {
    const QlStatus status = QlStatusMake(-112, 112, 1, 4321, "vhd_cache.cpp");
    EXPECT_EQ(status.code, -112);
    EXPECT_EQ(status.os_error, 112u);
    EXPECT_EQ(status.has_os_error, 1u);
    EXPECT_EQ(status.line, 4321u);
    ExpectFileField(status, "vhd_cache.cpp");
}

TEST(QlStatusMake, KeepsTheLastByteNulForALongName) {
    const QlStatus status = QlStatusMake(0, 0, 0, 1, "a_module_name_of_thirty_bytes");
    EXPECT_EQ(status.file[sizeof status.file - 1], '\0');
    // The name has 29 characters. The first 17, "a_module_name_of_", stay, and the closing NUL
    // takes the place after them.
    EXPECT_EQ(std::string(status.file), std::string("a_module_name_of_thirty_bytes").substr(0, 17));
}

// Both expected records come from the same pending error: form2 from QlStatusFromLastError, form3
// from QlStatusCheckFailed.
struct PendingCase {
    uint32_t pending;
    QlStatus form2;  // code, os_error, has_os_error
    QlStatus form3;
};

TEST(QlStatusForms, FromTheLastErrorAndTheCheckFallBack) {
    // The two forms differ only when no error is pending. With 0, form2 reports code 0 and still
    // marks an OS error as present, while form3 falls back to -87 without one. The zero line and
    // empty file in these rows are not compared; the loop checks those fields separately.
    const PendingCase cases[] = {
        {0, {0, 0, 1, 0, {}}, {-87, 0, 0, 0, {}}},
        {3, {-2, 3, 1, 0, {}}, {-2, 3, 1, 0, {}}},
        {122, {-31, 122, 1, 0, {}}, {-31, 122, 1, 0, {}}},
        {0x80090352, {static_cast<int32_t>(0x80090352u), 0x80090352, 1, 0, {}},
         {static_cast<int32_t>(0x80090352u), 0x80090352, 1, 0, {}}},
    };
    for (const PendingCase &c : cases) {
        // Set once for both calls, so the first form must leave the last error in place for the
        // second.
        QlOsSetLastError(c.pending);
        const QlStatus form2 = QlStatusFromLastError(10, "qlvhd.cpp");
        const QlStatus form3 = QlStatusCheckFailed(20, "qlvhd.cpp");
        EXPECT_EQ(form2.code, c.form2.code) << c.pending;
        EXPECT_EQ(form2.os_error, c.form2.os_error) << c.pending;
        EXPECT_EQ(form2.has_os_error, c.form2.has_os_error) << c.pending;
        EXPECT_EQ(form3.code, c.form3.code) << c.pending;
        EXPECT_EQ(form3.os_error, c.form3.os_error) << c.pending;
        EXPECT_EQ(form3.has_os_error, c.form3.has_os_error) << c.pending;
        EXPECT_EQ(form2.line, 10u);
        EXPECT_EQ(form3.line, 20u);
        ExpectFileField(form3, "qlvhd.cpp");
    }
}

// QL_OS_FAILURE() takes no argument, so the error number is put in the thread's last error first.
QlStatus FailsWithTooManyFiles() {
    QlOsSetLastError(4);
    return QL_OS_FAILURE();
}

// With fail set, QL_TRY returns the callee's record and the line below is not reached. Otherwise
// execution goes on to -50, a code the callee never gives.
QlStatus PassesTheCalleeOn(bool fail) {
    QL_TRY(fail ? FailsWithTooManyFiles() : QL_SUCCESS());
    return QL_STATUS(-50);
}

TEST(QlStatusMacros, StampTheSiteAndPassRecordsOnWhole) {
    // The next line must stay directly below this one: a line put between them makes the expected
    // number wrong.
    const unsigned line = __LINE__ + 1;
    const QlStatus success = QL_SUCCESS();
    EXPECT_EQ(success.code, 0);
    EXPECT_EQ(success.has_os_error, 0u);
    EXPECT_EQ(success.line, line);
    ExpectFileField(success, kQlModule);

    const QlStatus passed = PassesTheCalleeOn(true);
    // Both records are stamped at the same line inside FailsWithTooManyFiles, so they can be equal
    // byte for byte. Had QL_TRY stamped its own line, the comparison would fail.
    const QlStatus direct = FailsWithTooManyFiles();
    EXPECT_EQ(std::memcmp(&passed, &direct, sizeof passed), 0) << "QL_TRY must return the callee's record unchanged";
    EXPECT_EQ(PassesTheCalleeOn(false).code, -50);

    // records and codes run in parallel, so a new entry needs its partner at the same index. These
    // records carry no OS error, although the calls above set the last error to 4.
    const QlStatus records[] = {QL_INVALID_ARG(), QL_NO_MEMORY(), QL_SHORT_WRITE()};
    const int32_t codes[] = {-87, -8, -31};
    for (size_t i = 0; i < std::size(records); ++i) {
        EXPECT_EQ(records[i].code, codes[i]);
        EXPECT_EQ(records[i].os_error, 0u);
        EXPECT_EQ(records[i].has_os_error, 0u);
    }
}

TEST(QlOsLastError, BelongsToEachThread) {
    QlOsSetLastError(32);
    // Starts at a value the thread should not read, so the 0 checked below must come from the new
    // thread's own last error.
    uint32_t seen_by_other = 99;
    std::thread other([&] {
        seen_by_other = QlOsGetLastError();
        QlOsSetLastError(5);
    });
    // join comes before the read of seen_by_other, which both threads use without a lock. The
    // other thread's 5 must not replace this thread's 32.
    other.join();
    EXPECT_EQ(seen_by_other, 0u);
    EXPECT_EQ(QlOsGetLastError(), 32u);
}

}  // namespace

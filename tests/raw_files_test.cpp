// The hosts' raw files (QlVhdRaw*): locks by mode, transfers, sizes, streams
// and path kinds, the same on both platforms (this file runs in the Windows
// build under wine too).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kNotFound = -2;
constexpr int32_t kInUse = -32;
constexpr int32_t kInvalid = -87;

struct RawCloser {
    void operator()(QlVhdRawFile *file) const { QlVhdRawClose(file); }
};
using RawHandle = std::unique_ptr<QlVhdRawFile, RawCloser>;

// Opens, and keeps what the open handed out whatever it reports.
QlVhdRawResult Open(const std::string &path, uint32_t mode, RawHandle *handle) {
    QlVhdRawFile *file = nullptr;
    const QlVhdRawResult result = QlVhdRawOpen(path.c_str(), mode, &file);
    handle->reset(file);
    return result;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST(RawFiles, WhatIsWrittenAtAnOffsetReadsBackAndThePastEndIsShort) {
    qltest::TempDir dir;
    const std::string path = dir.file("disk.raw");
    RawHandle file;
    ASSERT_EQ(Open(path, QLVHD_RAW_CREATE, &file).code, 0);
    const std::vector<uint8_t> data = Pattern(5000, 3);
    ASSERT_EQ(QlVhdRawWriteAt(file.get(), 1000, data.data(), static_cast<uint32_t>(data.size())).code, 0);
    uint64_t size = 0;
    ASSERT_EQ(QlVhdRawGetSize(file.get(), &size).code, 0);
    EXPECT_EQ(size, 6000u);
    std::vector<uint8_t> back(8000, 0xee);
    uint32_t count = 0;
    ASSERT_EQ(QlVhdRawReadAt(file.get(), 1000, back.data(), static_cast<uint32_t>(back.size()), &count).code, 0);
    EXPECT_EQ(count, 5000u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 5000), data);
    ASSERT_EQ(QlVhdRawResize(file.get(), 2000).code, 0);
    ASSERT_EQ(QlVhdRawGetSize(file.get(), &size).code, 0);
    EXPECT_EQ(size, 2000u);
    ASSERT_EQ(QlVhdRawFlush(file.get()).code, 0);
    file.reset();
    const std::vector<uint8_t> on_disk = qltest::ReadFile(path);
    ASSERT_EQ(on_disk.size(), 2000u);
    EXPECT_EQ(std::vector<uint8_t>(on_disk.begin(), on_disk.begin() + 1000), std::vector<uint8_t>(1000, 0));
    EXPECT_EQ(std::vector<uint8_t>(on_disk.begin() + 1000, on_disk.end()), std::vector<uint8_t>(data.begin(), data.begin() + 1000));
}

// A writer shares nothing; readers share with readers. A refused create leaves the file as it was.
TEST(RawFiles, OpensLockAsImagesDo) {
    qltest::TempDir dir;
    const std::string path = dir.file("disk.raw");
    const std::vector<uint8_t> data = Pattern(4096, 9);
    qltest::WriteFile(path, data);
    struct Case {
        uint32_t first;
        uint32_t second;
        int32_t code;
    };
    const Case cases[] = {
        {QLVHD_RAW_READ, QLVHD_RAW_READ, 0},           {QLVHD_RAW_READ, QLVHD_RAW_READ_WRITE, kInUse},
        {QLVHD_RAW_READ_WRITE, QLVHD_RAW_READ, kInUse}, {QLVHD_RAW_READ_WRITE, QLVHD_RAW_CREATE, kInUse},
        {QLVHD_RAW_READ, QLVHD_RAW_CREATE, kInUse},     {QLVHD_RAW_CREATE, QLVHD_RAW_READ, kInUse},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        if (c.first == QLVHD_RAW_CREATE) qltest::WriteFile(path, data);
        {
            RawHandle first;
            RawHandle second;
            ASSERT_EQ(Open(path, c.first, &first).code, 0);
            const QlVhdRawResult result = Open(path, c.second, &second);
            EXPECT_EQ(result.code, c.code);
            if (c.code != 0) {
                EXPECT_NE(result.system_error, 0);
            }
        }
        if (c.first != QLVHD_RAW_CREATE) {
            EXPECT_EQ(qltest::ReadFile(path), data);
        }
    }
}

TEST(RawFiles, CreateEmptiesAnExistingFileAndOpenFindsNoMissingOne) {
    qltest::TempDir dir;
    const std::string path = dir.file("disk.raw");
    qltest::WriteFile(path, Pattern(3000, 1));
    RawHandle file;
    ASSERT_EQ(Open(path, QLVHD_RAW_CREATE, &file).code, 0);
    uint64_t size = 1;
    ASSERT_EQ(QlVhdRawGetSize(file.get(), &size).code, 0);
    EXPECT_EQ(size, 0u);
    file.reset();
    for (const uint32_t mode : {QLVHD_RAW_READ, QLVHD_RAW_READ_WRITE, QLVHD_RAW_STREAM_IN}) {
        const QlVhdRawResult result = Open(dir.file("missing.raw"), mode, &file);
        EXPECT_EQ(result.code, kNotFound) << mode;
        EXPECT_NE(result.system_error, 0) << mode;
        EXPECT_EQ(file, nullptr);
    }
    EXPECT_EQ(Open(path, 99, &file).code, kInvalid);
    EXPECT_EQ(QlVhdRawOpen(path.c_str(), QLVHD_RAW_READ, nullptr).code, kInvalid);
}

// A stream goes front to back from its own position, whatever the offsets of earlier transfers.
TEST(RawFiles, StreamsReadAndWriteInOrder) {
    qltest::TempDir dir;
    const std::string path = dir.file("stream.raw");
    qltest::WriteFile(path, {});
    const std::vector<uint8_t> first = Pattern(700, 5);
    const std::vector<uint8_t> second = Pattern(300, 77);
    {
        RawHandle out;
        ASSERT_EQ(Open(path, QLVHD_RAW_STREAM_OUT, &out).code, 0);
        ASSERT_EQ(QlVhdRawWriteNext(out.get(), first.data(), static_cast<uint32_t>(first.size())).code, 0);
        ASSERT_EQ(QlVhdRawWriteNext(out.get(), second.data(), static_cast<uint32_t>(second.size())).code, 0);
        EXPECT_EQ(QlVhdRawIsTerminal(out.get()), 0);
    }
    RawHandle in;
    ASSERT_EQ(Open(path, QLVHD_RAW_STREAM_IN, &in).code, 0);
    std::vector<uint8_t> back(600);
    uint32_t count = 0;
    ASSERT_EQ(QlVhdRawReadNext(in.get(), back.data(), 600, &count).code, 0);
    ASSERT_EQ(count, 600u);
    ASSERT_EQ(QlVhdRawReadNext(in.get(), back.data(), 600, &count).code, 0);
    ASSERT_EQ(count, 400u);
    std::vector<uint8_t> tail(first.begin() + 600, first.end());
    tail.insert(tail.end(), second.begin(), second.end());
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 400), tail);
    ASSERT_EQ(QlVhdRawReadNext(in.get(), back.data(), 600, &count).code, 0);
    EXPECT_EQ(count, 0u);
}

TEST(RawFiles, PathKindsAndAllocatedSize) {
    qltest::TempDir dir;
    const std::string path = dir.file("disk.raw");
    qltest::WriteFile(path, Pattern(65536, 2));
    EXPECT_EQ(QlVhdRawPathKind(path.c_str()), QLVHD_PATH_REGULAR);
    EXPECT_EQ(QlVhdRawPathKind(dir.path().string().c_str()), QLVHD_PATH_DIRECTORY);
    EXPECT_EQ(QlVhdRawPathKind(dir.file("missing").c_str()), QLVHD_PATH_NONE);
    EXPECT_EQ(QlVhdRawPathKind(nullptr), QLVHD_PATH_NONE);
    uint64_t allocated = 0;
    ASSERT_EQ(QlVhdRawAllocatedSize(path.c_str(), &allocated).code, 0);
    EXPECT_GE(allocated, 65536u);
    EXPECT_EQ(QlVhdRawAllocatedSize(dir.file("missing").c_str(), &allocated).code, kNotFound);
}

// The system's words carry the number they stand for.
TEST(RawFiles, ErrorTextNamesTheNumberAndFitsTheBuffer) {
    qltest::TempDir dir;
    RawHandle file;
    const QlVhdRawResult result = Open(dir.file("missing.raw"), QLVHD_RAW_READ, &file);
    char text[200];
    QlVhdRawErrorText(result, text, sizeof text);
    const std::string said(text);
    EXPECT_NE(said.find(" " + std::to_string(result.system_error) + ")"), std::string::npos) << said;
    EXPECT_GT(said.find(" ("), 0u) << said;
    char small[8];
    std::memset(small, 'x', sizeof small);
    QlVhdRawErrorText(result, small, sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    // A refusal of the library's own has no system error: its words and code, never "success".
    const QlVhdRawResult refused = Open(dir.file("x"), 99, &file);
    EXPECT_EQ(refused.system_error, 0);
    QlVhdRawErrorText(refused, text, sizeof text);
    EXPECT_STREQ(text, "invalid argument (code -87)");
}

// Where the system has unnamed files they take a name once written; where it has none the answer is -50.
TEST(RawFiles, AnUnnamedFileIsNamedByLinkOrNotSupported) {
    qltest::TempDir dir;
    QlVhdRawFile *raw = nullptr;
    const QlVhdRawResult result = QlVhdRawCreateUnnamed(dir.path().string().c_str(), &raw);
    RawHandle file(raw);
    if (result.code == -50) {
        EXPECT_EQ(file, nullptr);
        GTEST_SKIP() << "no unnamed files here";
    }
    ASSERT_EQ(result.code, 0);
    const std::vector<uint8_t> data = Pattern(1234, 4);
    ASSERT_EQ(QlVhdRawWriteAt(file.get(), 0, data.data(), static_cast<uint32_t>(data.size())).code, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    ASSERT_EQ(QlVhdRawLink(file.get(), dir.file("named.raw").c_str()).code, 0);
    file.reset();
    EXPECT_EQ(qltest::ReadFile(dir.file("named.raw")), data);
}

}  // namespace

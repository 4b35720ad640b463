#include "tools/os_file.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "tools/fs_paths.h"
#include "tools/tool_error.h"

namespace {

// Largest transfer of one call.
constexpr uint64_t kPiece = uint64_t{1} << 30;

constexpr int32_t kCodeNotFound = -2;
constexpr int32_t kCodeInUse = -32;

uint32_t RawMode(OsFile::Mode mode) {
    switch (mode) {
        case OsFile::Mode::kRead: return QLVHD_RAW_READ;
        case OsFile::Mode::kReadWrite: return QLVHD_RAW_READ_WRITE;
        case OsFile::Mode::kCreate: return QLVHD_RAW_CREATE;
    }
    return QLVHD_RAW_READ;
}

std::string SystemWords(QlVhdRawResult result) {
    char text[256];
    QlVhdRawErrorText(result, text, sizeof text);
    return text;
}

uint32_t PieceOf(size_t left) { return static_cast<uint32_t>(std::min<uint64_t>(kPiece, left)); }

}  // namespace

OsFile::OsFile(const std::string &path, Mode mode) : path_(path) {
    const QlVhdRawResult result = QlVhdRawOpen(path.c_str(), RawMode(mode), &file_);
    if (result.code != 0) FailWith(mode == Mode::kCreate ? "create" : "open", result);
}

std::optional<OsFile> OsFile::CreateUnnamed(const std::string &folder) {
    QlVhdRawFile *raw = nullptr;
    const QlVhdRawResult result = QlVhdRawCreateUnnamed(folder.c_str(), &raw);
    if (result.code == -50) return std::nullopt;
    OsFile file(folder, raw);
    if (result.code != 0) file.FailWith("create a file in", result);
    return file;
}

void OsFile::Link(const std::string &path) {
    const QlVhdRawResult result = QlVhdRawLink(file_, path.c_str());
    if (result.code != 0) Fail("cannot create", path, SystemWords(result));
    path_ = path;
}

OsFile::~OsFile() { QlVhdRawClose(file_); }

OsFile::OsFile(OsFile &&other) noexcept : path_(std::move(other.path_)), file_(std::exchange(other.file_, nullptr)) {}

void OsFile::FailWith(const char *action, QlVhdRawResult result) const {
    const std::string text = SystemWords(result);
    const size_t tag = std::min(text.rfind(" ("), text.size());
    std::string reason = text.substr(0, tag);
    if (result.code == kCodeInUse) reason = InUseReason(path_);
    if (const std::string missing = result.code == kCodeNotFound ? MissingFolder(path_) : ""; !missing.empty()) reason = missing;
    Fail(std::string("cannot ") + action, path_, reason + text.substr(tag));
}

uint64_t OsFile::Size() {
    uint64_t size = 0;
    if (const QlVhdRawResult result = QlVhdRawGetSize(file_, &size); result.code != 0) FailWith("get the size of", result);
    return size;
}

void OsFile::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        const uint32_t length = PieceOf(buffer.size() - done);
        uint32_t got = 0;
        if (const QlVhdRawResult result = QlVhdRawReadAt(file_, offset + done, buffer.data() + done, length, &got); result.code != 0) {
            FailWith("read", result);
        }
        done += got;
        if (got < length) break;
    }
    std::fill(buffer.begin() + static_cast<ptrdiff_t>(done), buffer.end(), uint8_t{0});
}

void OsFile::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
    for (size_t done = 0; done < data.size();) {
        const uint32_t length = PieceOf(data.size() - done);
        if (const QlVhdRawResult result = QlVhdRawWriteAt(file_, offset + done, data.data() + done, length); result.code != 0) {
            FailWith("write", result);
        }
        done += length;
    }
}

void OsFile::Resize(uint64_t length) {
    if (const QlVhdRawResult result = QlVhdRawResize(file_, length); result.code != 0) FailWith("resize", result);
}

void OsFile::Flush() {
    if (const QlVhdRawResult result = QlVhdRawFlush(file_); result.code != 0) FailWith("flush", result);
}

void OsFile::StartWriteBack(uint64_t offset, uint64_t length) { QlVhdRawStartWriteBack(file_, offset, length); }

void FlushFolderOf(const std::string &path) {
    if (const QlVhdRawResult result = QlVhdRawFlushFolderOf(path.c_str()); result.code != 0) {
        const std::filesystem::path folder = PathOf(path).parent_path();
        Fail("cannot flush", folder.empty() ? "." : TextOf(folder), SystemWords(result));
    }
}

bool IsBlockDevice(const std::string &path) { return QlVhdRawPathKind(path.c_str()) == QLVHD_PATH_BLOCK_DEVICE; }

bool IsStreamPath(const std::string &path) { return path == "-" || QlVhdRawPathKind(path.c_str()) == QLVHD_PATH_FIFO; }

OsStream::OsStream(const std::string &path, Mode mode) {
    const bool reading = mode == Mode::kRead;
    name_ = path != "-" ? path : reading ? "standard input" : "standard output";
    const QlVhdRawResult result = QlVhdRawOpen(path.c_str(), reading ? QLVHD_RAW_STREAM_IN : QLVHD_RAW_STREAM_OUT, &file_);
    if (result.code != 0) FailWith("open", result);
    // A terminal is a slip of the command line: nobody types a disk, or reads one off the screen.
    if (QlVhdRawIsTerminal(file_) != 0) {
        QlVhdRawClose(std::exchange(file_, nullptr));
        Fail(reading ? "will not read a disk from" : "will not write a disk to", name_,
             "it is a terminal; redirect it to a file or a pipe");
    }
}

OsStream::~OsStream() { QlVhdRawClose(file_); }

void OsStream::FailWith(const char *action, QlVhdRawResult result) const {
    Fail(std::string("cannot ") + action, name_, SystemWords(result));
}

size_t OsStream::Read(std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        const uint32_t length = PieceOf(buffer.size() - done);
        uint32_t got = 0;
        if (const QlVhdRawResult result = QlVhdRawReadNext(file_, buffer.data() + done, length, &got); result.code != 0) {
            FailWith("read", result);
        }
        done += got;
        if (got < length) break;
    }
    offset_ += done;
    return done;
}

void OsStream::Write(std::span<const uint8_t> data) {
    for (size_t done = 0; done < data.size();) {
        const uint32_t length = PieceOf(data.size() - done);
        if (const QlVhdRawResult result = QlVhdRawWriteNext(file_, data.data() + done, length); result.code != 0) {
            FailWith("write", result);
        }
        done += length;
    }
    offset_ += data.size();
}

void OsStream::WriteZeros(uint64_t count) {
    static constexpr std::array<uint8_t, 65536> kZeros{};
    while (count != 0) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kZeros.size(), count));
        Write(std::span<const uint8_t>(kZeros.data(), length));
        count -= length;
    }
}

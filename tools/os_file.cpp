#include "tools/os_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tools/tool_error.h"

namespace {

// Largest transfer of one platform call.
constexpr uint64_t kPiece = uint64_t{1} << 30;

}  // namespace

OsFile::OsFile(const std::string &path, Mode mode) : path_(path) {
    switch (mode) {
        case Mode::kRead: ThrowOnFailure(QlOsOpenFileReadOnly(path.c_str(), false, &file_), "open", path); break;
        case Mode::kReadWrite:
            ThrowOnFailure(QlOsOpenFile(path.c_str(), kQlOsOpenExisting, false, &file_), "open", path);
            break;
        case Mode::kCreate: ThrowOnFailure(QlOsCreateFile(path.c_str(), false, &file_), "create", path); break;
    }
}

OsFile::~OsFile() {
    if (QlOsFileValid(file_)) QlOsCloseFile(&file_);
}

OsFile::OsFile(OsFile &&other) noexcept : path_(std::move(other.path_)), file_(other.file_) { other.file_ = QlOsFile{}; }

uint64_t OsFile::Size() {
    uint64_t size = 0;
    ThrowOnFailure(QlOsGetFileSize(&file_, &size), "get the size of", path_);
    return size;
}

void OsFile::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
    ThrowOnFailure(QlOsSeekFile(&file_, offset), "read", path_);
    size_t done = 0;
    while (done < buffer.size()) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(kPiece, buffer.size() - done));
        uint32_t got = 0;
        ThrowOnFailure(QlOsReadFile(&file_, buffer.data() + done, length, &got), "read", path_);
        done += got;
        if (got < length) break;
    }
    std::memset(buffer.data() + done, 0, buffer.size() - done);
}

void OsFile::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
    ThrowOnFailure(QlOsSeekFile(&file_, offset), "write", path_);
    for (size_t done = 0; done < data.size();) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(kPiece, data.size() - done));
        ThrowOnFailure(QlOsWriteFile(&file_, data.data() + done, length), "write", path_);
        done += length;
    }
}

void OsFile::Resize(uint64_t length) { ThrowOnFailure(QlOsSetEndOfFile(&file_, length), "resize", path_); }

void OsFile::Flush() { ThrowOnFailure(QlOsFlushFile(&file_), "flush", path_); }

QlOsFileId OsFile::Id() {
    QlOsFileId id;
    ThrowOnFailure(QlOsGetFileId(&file_, &id), "identify", path_);
    return id;
}

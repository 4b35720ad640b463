// A raw file of the tool's own (raw disks read and written by convert,
// compare, read and write), on the library's raw files: VHD files go through
// its images. Locks as the library's files do (shared to read, exclusive to
// write), so a raw source and target cannot be the same file. Every failure
// throws a ToolError naming the file. Also the streams convert reads and
// writes in one pass: standard input and output, FIFOs, character devices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "qlvhd/qlvhd_ops.h"

class OsFile {
  public:
    enum class Mode { kRead, kReadWrite, kCreate };
    OsFile(const std::string &path, Mode mode);
    // A new file without a name in the folder, locked as a created one is:
    // it vanishes with the process unless Link names it. Nothing where the
    // file system has no unnamed files.
    [[nodiscard]] static std::optional<OsFile> CreateUnnamed(const std::string &folder);
    ~OsFile();
    OsFile(OsFile &&other) noexcept;
    OsFile &operator=(OsFile &&other) = delete;
    OsFile(const OsFile &) = delete;
    OsFile &operator=(const OsFile &) = delete;

    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] uint64_t Size();
    // Reads at offset; what lies past the end of the file reads as zeros.
    void ReadAt(uint64_t offset, std::span<uint8_t> buffer);
    void WriteAt(uint64_t offset, std::span<const uint8_t> data);
    // Cuts or extends the file to the length (extension makes a hole).
    void Resize(uint64_t length);
    void Flush();
    // Starts the device writing the range without waiting (advisory: the
    // flush that follows reports the device's errors).
    void StartWriteBack(uint64_t offset, uint64_t length);
    // Gives an unnamed file a name, which must not exist yet.
    void Link(const std::string &path);

  private:
    OsFile(std::string path, QlVhdRawFile *file) : path_(std::move(path)), file_(file) {}
    [[noreturn]] void FailWith(const char *action, QlVhdRawResult result) const;

    std::string path_;
    QlVhdRawFile *file_ = nullptr;
};

// Makes the new names in the folder that holds the path durable.
void FlushFolderOf(const std::string &path);

// True when the path names a block device (links followed); false for anything else or nothing.
[[nodiscard]] bool IsBlockDevice(const std::string &path);
// Standard input and output and FIFOs: read or written once, front to back,
// never sought.
// "-", or a path that names a FIFO (such as /dev/stdout on a pipe); a
// character device such as /dev/null holds no disk.
[[nodiscard]] bool IsStreamPath(const std::string &path);

class OsStream {
  public:
    enum class Mode { kRead, kWrite };
    // "-" is standard input or output; any other path is opened.
    OsStream(const std::string &path, Mode mode);
    ~OsStream();
    OsStream(const OsStream &) = delete;
    OsStream &operator=(const OsStream &) = delete;

    // The name that messages give: "standard input", "standard output" or the path.
    [[nodiscard]] const std::string &name() const { return name_; }
    // Bytes read or written so far: the offset in the stream.
    [[nodiscard]] uint64_t offset() const { return offset_; }
    // Fills the buffer as far as the stream goes; returns the bytes read (fewer only at its end).
    [[nodiscard]] size_t Read(std::span<uint8_t> buffer);
    void Write(std::span<const uint8_t> data);
    // Writes `count` zero bytes.
    void WriteZeros(uint64_t count);

  private:
    [[noreturn]] void FailWith(const char *action, QlVhdRawResult result) const;

    std::string name_;
    QlVhdRawFile *file_ = nullptr;
    uint64_t offset_ = 0;
};

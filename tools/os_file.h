// A raw file of the tool's own (raw disks read and written by convert,
// compare, read and write), on plain POSIX calls: VHD files go through the
// library. Locks as the library's files do (shared to read, exclusive to
// write), so a raw source and target cannot be the same file. Every failure
// throws a ToolError naming the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

class OsFile {
  public:
    enum class Mode { kRead, kReadWrite, kCreate };
    OsFile(const std::string &path, Mode mode);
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

  private:
    [[noreturn]] void FailWith(const char *action, int error) const;

    std::string path_;
    int fd_ = -1;
};

// True when the path names a block device (links followed); false for anything else or nothing.
[[nodiscard]] bool IsBlockDevice(const std::string &path);

// A file of the tool's own (raw disks, and VHD files read byte by byte),
// through the library's platform layer so that its errors read like the
// library's. Every failure throws a ToolError naming the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "qlos_win/qlos_win.h"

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
    [[nodiscard]] QlOsFileId Id();

  private:
    std::string path_;
    QlOsFile file_;
};

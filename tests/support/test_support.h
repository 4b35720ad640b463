// Helpers shared by the tests: temporary folders, files, commands, peers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"

namespace qltest {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
  public:
    TempDir();
    // Inside `parent` instead (for example a memory-backed folder).
    explicit TempDir(const std::filesystem::path &parent);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    [[nodiscard]] const std::filesystem::path &path() const { return path_; }
    // The path of `name` (UTF-8, may hold folders) inside it, as UTF-8.
    [[nodiscard]] std::string file(const std::string &name) const;

  private:
    std::filesystem::path path_;
};

// A path of UTF-8 text, as the library takes it (std::filesystem's narrow
// names are the ANSI code page's on Windows).
[[nodiscard]] std::filesystem::path Utf8Path(const std::string &utf8);
// A path as UTF-8 text.
[[nodiscard]] std::string Utf8Text(const std::filesystem::path &path);

[[nodiscard]] std::vector<uint8_t> ReadFile(const std::string &path);
// An existing file's path in the form the library records and reports it
// (links resolved; on Windows behind the long-path prefix); empty when it cannot.
[[nodiscard]] std::string LibraryPath(const std::string &path);
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);

struct CommandResult {
    int exit_code = -1;  // exit status, or -1 when the command could not run
    std::string output;  // standard output and standard error together
};
// Runs a shell command line.
[[nodiscard]] CommandResult RunCommand(const std::string &command);
// Descriptors (handles on Windows) the process holds open.
[[nodiscard]] size_t OpenDescriptorCount();
// Bytes the file takes on disk (its allocated blocks).
[[nodiscard]] uint64_t AllocatedBytes(const std::string &path);
// Makes a FIFO at the path; false where the file system has none (Windows).
[[nodiscard]] bool MakeFifo(const std::string &path);
// True when the program is on PATH.
[[nodiscard]] bool HaveProgram(const std::string &name);
// Debian's own Python 3, which has the pyvhdi module.
[[nodiscard]] std::string DebianPython();
// Shell-quotes a word.
[[nodiscard]] std::string Quote(const std::string &word);

// Decompresses a fixture of ../shared/fixtures into the folder; returns its path.
[[nodiscard]] std::string UnpackFixture(const TempDir &dir, const std::string &gz_name);
// Hex SHA-256 of bytes.
[[nodiscard]] std::string Sha256Hex(const std::vector<uint8_t> &bytes);

// At most `limit` of the numbers first..last, spread evenly with both ends (all when fewer).
[[nodiscard]] std::vector<uint64_t> SpreadEvenly(uint64_t first, uint64_t last, uint64_t limit);
// `limit`, or less where the environment variable caps it (a slow emulator sets
// QLVHD_TEST_CUTS for cut points, QLVHD_TEST_FAULTS for the calls of each fault); 0 caps nothing.
[[nodiscard]] uint64_t EnvCap(const char *name, uint64_t limit);

// Bytes that differ from run to run but repeat for one seed.
[[nodiscard]] std::vector<uint8_t> RandomBytes(std::mt19937_64 &rng, size_t size);

// Parameters of a new image (block_sectors is not read for fixed images).
[[nodiscard]] QlVhdCreateParams CreateParams(uint32_t disk_type, uint64_t sectors, uint32_t block_sectors = 4096,
                                             const char *parent = nullptr);

// Open options with the given cache units.
[[nodiscard]] QlVhdOpenOptions Options(uint32_t cache_units = 16, bool read_only = false, bool unbuffered = false);

// Whole virtual disk of an open image.
[[nodiscard]] std::vector<uint8_t> ReadWholeDisk(QlVhdImage *image);

// The disk of the last image of a chain (base first) as pyvhdi reads it,
// each image given its parent with set_parent; empty (and a failure) when it cannot.
[[nodiscard]] std::vector<uint8_t> PyvhdiDisk(const TempDir &dir, const std::vector<std::string> &chain);

// UTF-16 bytes (big- or little-endian) of UTF-8 text by glibc's iconv, a
// converter independent of the library's; nothing when iconv refuses the text.
[[nodiscard]] std::optional<std::string> IconvUtf16(const std::string &utf8, bool big_endian);

// UTF-8 of code points (no surrogates) by the system's own converter: glibc's
// iconv, or WideCharToMultiByte on Windows.
[[nodiscard]] std::string SystemUtf8(const std::u32string &text);

// Sets a variable of the process environment, or removes it for a null value,
// through the system's own call (what QlOsGetEnv reads).
void SetEnv(const std::string &name, const char *value);

}  // namespace qltest

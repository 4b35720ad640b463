// In-memory files for the fuzz targets: a system-call table that serves
// open, pread, pwrite, fstat, stat, ftruncate, fsync, flock, fcntl (and the
// open-file-description locks where the table has them), realpath and
// getrandom from memory and gives a fixed clock, so that an execution
// touches no disk. Files live in one folder (kMemFolder); paths outside it
// do not exist. Locks conflict between descriptors as on Linux, so a chain
// that names one file twice meets the same refusal as on disk. Files are
// sparse: a page of memory is taken only where a file is written, what was
// never written reads as zeros, and the bytes a file is put with are
// borrowed until written over. A file grows to kMaxFileBytes at most; past
// that a write or truncation fails as a full volume does. getrandom gives a
// fixed sequence from each Reset, so an input replays alike. Anonymous
// mappings are recycled (cleared) instead of going back to the system,
// which saves the page faults of fresh pages. One instance per process;
// single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qlfuzz {

inline constexpr const char *kMemFolder = "/qlvhd-mem";
inline constexpr uint64_t kMaxFileBytes = uint64_t{64} << 20;
inline constexpr long kFixedUnixTime = 1767225600;  // 2026-01-01

class MemFiles {
  public:
    // Installs the table for the whole process.
    MemFiles();
    // Puts back the table that was in use before.
    ~MemFiles();
    MemFiles(const MemFiles &) = delete;
    MemFiles &operator=(const MemFiles &) = delete;

    // kMemFolder + "/" + name.
    [[nodiscard]] static std::string Path(const std::string &name);
    // Replaces the file's bytes (creating it) by `data`, which is borrowed,
    // not copied: it must stay as it is until the next Put of the name or
    // Reset. Writes to the file leave it alone.
    void Put(const std::string &name, const uint8_t *data, size_t size);
    // A copy of the file's bytes, or nothing when there is no such file.
    [[nodiscard]] std::optional<std::vector<uint8_t>> Get(const std::string &name) const;
    // Removes every file and restarts the random sequence; descriptors or
    // mappings still held are a leak of the library and stop the process.
    void Reset();
};

}  // namespace qlfuzz

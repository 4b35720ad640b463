// qlvhd convert to and from streams (standard input and output, FIFOs,
// character devices), in one pass and in file order.
// Writing: a raw disk, a fixed VHD (its data, then its footer) or a dynamic
// VHD laid out as the library lays out a new one (its footer copy, header and
// BAT, computed from a first pass over the source, then its blocks in BAT
// order, then its footer). Reading: a raw disk, a fixed VHD or a dynamic VHD
// whose blocks come in file order, into a spool beside the target (unnamed
// until the stream is complete, where the file system allows): a raw or
// fixed target, or a dynamic one of a dynamic stream's block size (written
// as the library writes one), is the spool put in place; any other dynamic
// target is converted from it.
// A stream refused on the way leaves nothing behind.
// May call: tools/disk, tools/os_file, the public library interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct StreamConvertRequest {
    std::string source;
    std::string target;
    std::string type;          // of the target: raw, fixed or dynamic
    uint32_t block_size = 0;   // of a dynamic target
    std::string size;          // --size: the source stream is a raw disk of this many bytes
    bool source_raw = false;   // --source-type raw: the stream's bytes are the disk, whatever they look like
    bool target_exists = false;
    bool progress = false;
    bool sync = false;
};

// A disk read from a stream (raw, or as a fixed VHD) under a hidden name
// beside the target; removed with this object unless put in place.
class StreamSpool {
  public:
    explicit StreamSpool(std::string path) : path_(std::move(path)) {}
    ~StreamSpool();
    StreamSpool(StreamSpool &&other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    StreamSpool(const StreamSpool &) = delete;
    StreamSpool &operator=(const StreamSpool &) = delete;
    StreamSpool &operator=(StreamSpool &&) = delete;
    [[nodiscard]] const std::string &path() const { return path_; }
    // Renames it to the target, which it replaces; it is then no longer removed.
    void PutInPlace(const std::string &target, bool sync);

  private:
    std::string path_;
};

// Whether convert has a stream at either end (then ConvertStream does that part).
[[nodiscard]] bool ConvertsStream(const std::string &source, const std::string &target);
// Throws when --size was given for a convert without a source stream.
void CheckStreamOptions(const std::string &source, const std::string &size);
// Writes a stream, or reads one into the target. Nothing is returned when the
// convert is done; a spool when the target is still to be converted from it.
[[nodiscard]] std::optional<StreamSpool> ConvertStream(const StreamConvertRequest &request);

// qlvhd convert to a stream (standard output, a FIFO, a character device),
// in one pass and in file order: a raw disk, a fixed VHD (its data, then its
// footer) or a dynamic VHD laid out as the library lays out a new one (its
// footer copy, header and BAT, computed from a first pass over the source,
// then its blocks in BAT order, then its footer).
// May call: tools/disk, the public library interface.
#pragma once

#include <cstdint>
#include <string>

struct StreamConvertRequest {
    std::string source;
    std::string target;
    std::string type;          // of the target: raw, fixed or dynamic
    uint32_t block_size = 0;   // of a dynamic target
    bool target_exists = false;
    bool progress = false;
};

// Whether convert writes a stream (then ConvertStream does the work).
[[nodiscard]] bool ConvertsStream(const std::string &source, const std::string &target);
void ConvertStream(const StreamConvertRequest &request);

// Small images made by this library in the in-memory folder (mem_files.h):
// the seeds of the image fuzz target, and the base image that the target
// keeps beside every input, so that an input that is a differencing image
// naming kBaseSeed's file has a parent to open. Made under a fresh MemFiles,
// whose random numbers and clock are fixed, the bytes are the same on every
// run, so seeds made once match the base that the target makes at start.
#pragma once

#include <cstdint>
#include <vector>

namespace qlfuzz {

struct Seed {
    const char *name;
    uint32_t disk_type;
    uint64_t sectors;
    uint32_t block_sectors;
    const char *parent;  // differencing only: a seed made before this one
    unsigned writes;     // sectors written through the library, spread over the disk
};

inline constexpr Seed kBaseSeed = {"base.vhd", 3, 256, 8, nullptr, 5};

// The seeds that follow the base, in the order they must be made.
inline constexpr Seed kSeeds[] = {
    {"dynamic-3.vhd", 3, 99, 3, nullptr, 4},
    {"dynamic-empty.vhd", 3, 2048, 4096, nullptr, 0},
    {"dynamic-whole.vhd", 3, 48, 16, nullptr, 48},
    {"fixed.vhd", 2, 16, 0, nullptr, 3},
    {"child-of-base.vhd", 4, 0, 8, "base.vhd", 4},
};

// Creates the seed in the in-memory folder and writes its sectors; on
// failure says why on stderr and returns false.
[[nodiscard]] bool MakeSeed(const Seed &seed);

class MemFiles;
// The bytes of kBaseSeed, made on the first call, which must come while
// `files` is fresh (before any input), as in the seeds' own making.
[[nodiscard]] const std::vector<uint8_t> &BaseImage(MemFiles &files);

}  // namespace qlfuzz

// The crafted images of the hostile-metadata table: each one a small image
// with a few blocks in use, damaged in one field or layout, for every part
// of the library that takes image files to check itself against.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/test_support.h"

namespace qltest {

inline constexpr uint64_t kHostileDiskSize = 1 << 20;
inline constexpr uint32_t kHostileBlockSectors = 64;

struct HostileCase {
    const char *name;
    uint32_t disk_type;  // of the image before the damage
    std::function<void(std::vector<uint8_t> &, const VhdLayout &)> damage;
};

[[nodiscard]] const std::vector<HostileCase> &HostileCases();

// Content with a few allocated blocks, so that BAT entries are in use.
[[nodiscard]] std::vector<uint8_t> HostileContent();
// A spec of the table's size and block size with a Unique Id from the seed.
[[nodiscard]] VhdSpec HostileSpec(uint32_t disk_type, uint64_t id_seed);
// Writes the damaged image "image.vhd" (with an intact "parent.vhd" for
// differencing ones) into the folder and returns its path.
[[nodiscard]] std::string MakeHostileImage(const TempDir &dir, const HostileCase &c);

}  // namespace qltest

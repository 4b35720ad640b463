// The crafted images of the hostile-metadata table: an image with a few
// allocated blocks, damaged in one way each (header fields out of range, BAT
// entries into the metadata or past the file, bad cookies and checksums,
// truncated files). Shared by every test that must refuse or survive them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/test_support.h"

namespace qltest {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kHostileDiskSize = 1 << 20;
constexpr uint32_t kHostileBlockSectors = 64;

struct HostileCase {
    const char *name;
    uint32_t disk_type;  // of the image before the damage
    std::function<void(Bytes &, const VhdLayout &)> damage;
};

[[nodiscard]] const std::vector<HostileCase> &HostileCases();
// Content with a few allocated blocks, so that BAT entries are in use.
[[nodiscard]] Bytes HostileContent();
[[nodiscard]] VhdSpec HostileSpec(uint32_t disk_type, uint64_t id_seed);
// Writes the damaged image (with an intact parent "parent.vhd" for
// differencing ones) and returns its path.
[[nodiscard]] std::string MakeHostileImage(const TempDir &dir, const HostileCase &c);

}  // namespace qltest

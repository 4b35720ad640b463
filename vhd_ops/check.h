// The structure check, shared by the check interface and repair.
#pragma once

#include <string>
#include <vector>

#include "vhd_ops/inspect.h"

struct VhdOpsFinding {
    uint32_t kind = QLVHD_FINDING_CORRUPTION;
    uint32_t code = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string text;
    QlStatus status{};
};

// Every finding of the loaded file, in the order check reports them. The
// library's own open of the image is tried too (a finding when it refuses).
[[nodiscard]] std::vector<VhdOpsFinding> VhdOpsCheckLayout(VhdFileLayout &layout);

// The finding and the tool's words for a commit into the parent that stopped half way.
[[nodiscard]] std::string VhdOpsCommitInterrupted(const std::string &parent_path);
// A dynamic header whose only fault is its Checksum: every layout field as
// the file confirms it (the fixed fields as the format has them, a
// power-of-two Block Size, exactly the BAT entries that cover Current Size)
// and what those fields lay out holds together (every block inside the file,
// clear of the metadata and of each other, no space that nothing uses).
[[nodiscard]] bool VhdOpsHeaderChecksumOnly(VhdFileLayout &layout);
// Footer copies of a dynamic or differencing image that are alike but for a
// wrong Checksum, over a sound header whose layout holds together.
[[nodiscard]] bool VhdOpsFooterChecksumOnly(VhdFileLayout &layout);

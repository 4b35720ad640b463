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

// A commit of an image that stopped half way, by the engine's rule: the
// image's own link and each below it down to the base carry the coming Time
// Stamp of their parent (depth: how many; 0 when the image's own link does
// not, or its chain does not open).
struct VhdOpsPendingCommit {
    std::string base;  // the path the chain's open took for it
    size_t depth = 0;
};
[[nodiscard]] VhdOpsPendingCommit VhdOpsFindPendingCommit(const char *path, bool unlocked);
// The finding and the tool's words for a commit through the parent (into
// it, or into the base further down) that stopped half way.
[[nodiscard]] std::string VhdOpsCommitInterrupted(const std::string &parent_path, const VhdOpsPendingCommit &commit);
// A dynamic header whose only fault is its Checksum: every layout field as
// the file confirms it (the fixed fields as the format has them, a
// power-of-two Block Size, exactly the BAT entries that cover Current Size)
// and what those fields lay out holds together (every block inside the file,
// clear of the metadata and of each other, no space that nothing uses).
[[nodiscard]] bool VhdOpsHeaderChecksumOnly(VhdFileLayout &layout);
// Footer copies of a dynamic or differencing image that are alike but for a
// wrong Checksum, over a sound header whose layout holds together.
[[nodiscard]] bool VhdOpsFooterChecksumOnly(VhdFileLayout &layout);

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

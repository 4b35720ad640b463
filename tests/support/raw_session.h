// One session of a host's raw file, for the fault tests of both platforms:
// a create over an existing file (so that it is cut), a write, a read back
// and a flush.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/test_support.h"

namespace qltest {

inline constexpr uint8_t kRawSessionByte = 0x5a;
inline constexpr uint32_t kRawSessionLength = 3000;

// The result of the first step that fails, or of the flush; `back` gets what the read gave.
[[nodiscard]] inline QlVhdRawResult RunRawSession(const std::string &path, std::vector<uint8_t> *back) {
    WriteFile(path, std::vector<uint8_t>(100, 1));
    QlVhdRawFile *file = nullptr;
    QlVhdRawResult result = QlVhdRawOpen(path.c_str(), QLVHD_RAW_CREATE, &file);
    const std::vector<uint8_t> data(kRawSessionLength, kRawSessionByte);
    if (result.code == 0) result = QlVhdRawWriteAt(file, 512, data.data(), kRawSessionLength);
    uint32_t count = 0;
    back->assign(kRawSessionLength, 0);
    if (result.code == 0) result = QlVhdRawReadAt(file, 512, back->data(), kRawSessionLength, &count);
    if (result.code == 0 && count != kRawSessionLength) result = {-31, 0};
    if (result.code == 0) result = QlVhdRawFlush(file);
    QlVhdRawClose(file);
    return result;
}

}  // namespace qltest

// The status records that the nbdkit hosts' own I/O callbacks hand to the
// library: a code (0, or a negated Windows error number) and where it came from.
#pragma once

#include <cstdint>
#include <cstring>

#include "qlvhd/qlvhd.h"

namespace qlnbd {

inline QlStatus Record(int32_t code, const char *origin) {
    QlStatus status{};
    status.code = code;
    std::strncpy(status.file, origin, sizeof status.file - 1);
    return status;
}

}  // namespace qlnbd

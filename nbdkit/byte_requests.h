// Requests at any byte over the library's whole 512-byte sectors, shared by
// the nbdkit plugin and filter: a request that starts or ends inside a sector
// reads, patches and writes back that sector. Calls only the public library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"

namespace qlnbd {

constexpr uint32_t kSector = QLVHD_SECTOR_SIZE;

// Never written: the source of zero requests.
inline const uint8_t kZeros[1u << 20] = {};

// Which step of a request failed, and the library's record of it.
struct Failure {
    const char *what = nullptr;
    QlStatus status{};
};

// Reads count bytes at any offset; false with *failure on an error.
[[nodiscard]] inline bool ReadBytes(QlVhdImage *image, uint8_t *out, uint64_t offset, uint32_t count,
                                    Failure *failure) {
    while (count > 0) {
        const auto skew = static_cast<uint32_t>(offset % kSector);
        uint32_t n = 0;
        QlStatus status{};
        if (skew != 0 || count < kSector) {
            uint8_t sector[kSector];
            n = std::min(count, kSector - skew);
            status = QlVhdRead(image, sector, offset - skew, kSector);
            if (status.code == 0) std::memcpy(out, sector + skew, n);
        } else {
            n = count - count % kSector;
            status = QlVhdRead(image, out, offset, n);
        }
        if (status.code != 0) {
            *failure = {"read", status};
            return false;
        }
        out += n;
        offset += n;
        count -= n;
    }
    return true;
}

// Writes count bytes at any offset; a null source writes zeros. Partial
// sectors are patched under `patching` (may be null when requests come one
// at a time), so that two requests in one sector keep each other's bytes.
[[nodiscard]] inline bool WriteBytes(QlVhdImage *image, const uint8_t *data, uint64_t offset, uint32_t count,
                                     std::mutex *patching, Failure *failure) {
    while (count > 0) {
        const auto skew = static_cast<uint32_t>(offset % kSector);
        uint32_t n = 0;
        QlStatus status{};
        if (skew != 0 || count < kSector) {
            uint8_t sector[kSector];
            n = std::min(count, kSector - skew);
            std::unique_lock<std::mutex> lock;
            if (patching != nullptr) lock = std::unique_lock(*patching);
            status = QlVhdRead(image, sector, offset - skew, kSector);
            if (status.code != 0) {
                *failure = {"read", status};
                return false;
            }
            std::memcpy(sector + skew, data != nullptr ? data : kZeros, n);
            status = QlVhdWrite(image, sector, offset - skew, kSector);
        } else {
            n = count - count % kSector;
            if (data == nullptr) n = std::min<uint32_t>(n, sizeof kZeros);
            status = QlVhdWrite(image, data != nullptr ? data : kZeros, offset, n);
        }
        if (status.code != 0) {
            *failure = {"write", status};
            return false;
        }
        if (data != nullptr) data += n;
        offset += n;
        count -= n;
    }
    return true;
}

// The whole sectors of [offset, offset + count): [first, last); the rest are
// parts of sectors ([offset, first) and [last, end)), and a range inside one
// sector has no whole one.
struct SectorSpan {
    uint64_t first;
    uint64_t last;
};

[[nodiscard]] inline SectorSpan WholeSectors(uint64_t offset, uint32_t count) {
    const uint64_t end = offset + count;
    const uint64_t first = std::min(end, (offset + kSector - 1) / kSector * kSector);
    return {first, std::max(first, end / kSector * kSector)};
}

// The allocation of [offset, end) as runs: add(offset, length, allocated)
// returns false to stop with failure->what unset; one run only when `one`.
template <class Add>
[[nodiscard]] bool MapRuns(QlVhdImage *image, uint64_t offset, uint64_t end, bool one, Add add, Failure *failure) {
    while (offset < end) {
        uint64_t run = 0;
        uint8_t allocated = 0;
        const QlStatus status = QlVhdQueryAllocation(image, offset, end - offset, &run, &allocated);
        if (status.code != 0) {
            *failure = {"map", status};
            return false;
        }
        if (!add(offset, run, allocated != 0)) return false;
        offset += run;
        if (one) break;
    }
    return true;
}

}  // namespace qlnbd

/*
 * Keeps a disk level as a byte array plus one flag per sector that tells whether this level wrote
 * it. Read takes the parent's bytes first and lays the flagged sectors over them, recursing up the
 * chain. The parent is a borrowed pointer and must outlive the child.
 */
#include "support/disk_model.h"

#include <algorithm>
#include <stdexcept>

namespace qltest {
namespace {
constexpr uint64_t kSector = 512;
}

// A partial last sector is dropped: size 1000 gives 512. data_ and present_ are sized from size_,
// which works because size_ is declared first.
DiskModel::DiskModel(uint64_t size, const DiskModel *parent)
    : size_(size / kSector * kSector), parent_(parent), data_(size_), present_(size_ / kSector) {}

void DiskModel::Write(uint64_t offset, std::span<const uint8_t> data) {
    // Comparing with size_ - offset, after offset is known to fit, keeps the sum from overflowing.
    if (offset % kSector != 0 || data.size() % kSector != 0 || offset > size_ || data.size() > size_ - offset) {
        throw std::out_of_range("model write outside the disk");
    }
    std::copy(data.begin(), data.end(), data_.begin() + static_cast<ptrdiff_t>(offset));
    std::fill_n(present_.begin() + static_cast<ptrdiff_t>(offset / kSector), data.size() / kSector, true);
}

std::vector<uint8_t> DiskModel::Read(uint64_t offset, uint64_t length) const {
    if (offset > size_ || length > size_ - offset) throw std::out_of_range("model read outside the disk");
    std::vector<uint8_t> out(length);
    // A child may be larger than its parent; what lies past the parent's end stays zero.
    if (parent_ != nullptr && offset < parent_->size()) {
        const std::vector<uint8_t> below = parent_->Read(offset, std::min(length, parent_->size() - offset));
        std::copy(below.begin(), below.end(), out.begin());
    }
    for (uint64_t at = 0; at < length; at += kSector) {
        const uint64_t sector = (offset + at) / kSector;
        if (present_[sector]) std::copy_n(data_.begin() + static_cast<ptrdiff_t>(offset + at), kSector, out.begin() + static_cast<ptrdiff_t>(at));
    }
    return out;
}

void DiskModel::Scatter(std::mt19937_64 &rng, double fraction) {
    const uint64_t sectors = size_ / kSector;
    uint64_t budget = static_cast<uint64_t>(static_cast<double>(sectors) * fraction);
    while (budget > 0 && sectors > 0) {
        // Runs are 1 to 64 sectors, cut to the remaining budget. They may overlap, so 1000 sectors
        // at 0.25 spend a budget of 250 but can cover fewer.
        const uint64_t run = std::min<uint64_t>({budget, 1 + rng() % 64, sectors});
        const uint64_t first = rng() % (sectors - run + 1);
        std::vector<uint8_t> bytes(run * kSector);
        for (auto &b : bytes) b = static_cast<uint8_t>(rng());
        Write(first * kSector, bytes);
        budget -= run;
    }
}

}  // namespace qltest

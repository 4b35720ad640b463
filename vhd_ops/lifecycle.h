// Internals that commit, resize and compact share: an image held for a
// whole-image operation, transfers on its file, the places of its blocks and
// of its locator data, and progress with cancellation.
// May call: the engine's internals, qlos_win.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qlvhd/qlvhd_image.h"
#include "vhd_ops/vhd_ops.h"

namespace vhd_ops {

// An image opened for an operation (VhdOpsOpenExclusive), released without
// any write-back: whatever an operation writes, it writes and makes durable
// itself, so a refusal leaves the file as it was and the Time Stamps stay.
struct ImageReleaser {
    void operator()(QlVhdImage *image) const noexcept;
};
using OpImage = std::unique_ptr<QlVhdImage, ImageReleaser>;
[[nodiscard]] QlStatus OpenForOperation(const char *path, OpImage *image);

// Whole-length transfers on the image's own file; past the end reads zeros.
[[nodiscard]] QlStatus ReadAt(QlVhdImage *image, uint64_t offset, std::span<uint8_t> bytes);
[[nodiscard]] QlStatus WriteAt(QlVhdImage *image, uint64_t offset, std::span<const uint8_t> bytes);
[[nodiscard]] QlStatus Sync(QlVhdImage *image);

// Whether `length` bytes hold only zeros (none do).
[[nodiscard]] bool AllZero(const uint8_t *bytes, size_t length);

// A byte range of the file.
struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
    [[nodiscard]] uint64_t end() const { return offset + length; }
    [[nodiscard]] bool Overlaps(const Extent &other) const {
        return offset < other.end() && other.offset < end();
    }
};

// Locator data areas that lie inside the file, by their Platform Data Space
// (at least their length), ascending.
[[nodiscard]] std::vector<Extent> LocatorAreas(const QlVhdImage *image, uint64_t file_size);

// An allocated block: its index and where its unit (bitmap, data) lies.
struct Unit {
    uint32_t block = 0;
    uint64_t offset = 0;
};
// Allocated blocks in file order.
[[nodiscard]] std::vector<Unit> AllocatedUnits(const QlVhdImage *image);
[[nodiscard]] inline uint32_t UnitSize(const QlVhdImage *image) { return image->bitmap_size + image->block_size; }

// Points a BAT entry at a unit (or kVhdBatUnused) and writes its BAT sector.
[[nodiscard]] QlStatus StoreBatEntry(QlVhdImage *image, uint32_t block, uint32_t entry);
// Writes the whole BAT as it stands in memory.
[[nodiscard]] QlStatus WriteBat(QlVhdImage *image);
// Writes the first sector of the dynamic header as it stands in memory,
// resealed. Only fields of that sector may have changed: a torn write of a
// single sector cannot happen, of two it can.
[[nodiscard]] QlStatus WriteHeaderFirstSector(QlVhdImage *image);

// Makes `end` the end of the block data: the footer in use is written there,
// made durable, and only then is the file cut behind it (a cut that lands
// without its footer would leave a file that ends in anything). A file that
// cannot be cut (a block device) gets the footer where it is pinned; -112
// when `end` lies behind that.
[[nodiscard]] QlStatus EndDataAt(QlVhdImage *image, uint64_t end);
// Writes `footer` at `offset` (a footer in the middle of a growing file).
[[nodiscard]] QlStatus WriteFooterAt(QlVhdImage *image, uint64_t offset, const uint8_t *footer);

// Progress that counts what is done (VhdOpsProgress reports it).
class Progress {
  public:
    Progress(QlVhdProgress callback, void *context, uint64_t total) : report_(callback, context, total) {}
    // Reports `done` (capped at the total); -1223 when the host cancels.
    [[nodiscard]] QlStatus Report(uint64_t done);
    [[nodiscard]] QlStatus Advance(uint64_t bytes) { return Report(done_ + bytes); }

  private:
    VhdOpsProgress report_;
    uint64_t done_ = 0;
};

// Compact's packing of the block data, for resize too: every block moves down
// into free space in file order (its copy durable before its BAT entry names
// it, by way of a bounce place where the two overlap), then the data ends
// behind the last block or piece of locator data. Blocks that overlap each
// other or the metadata are refused before it writes anything.
[[nodiscard]] QlStatus PackBlocks(QlVhdImage *image, Progress &progress);

}  // namespace vhd_ops

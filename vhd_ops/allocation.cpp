// QlVhdQueryAllocation: which runs of the virtual disk any image of a chain
// holds, by whole blocks, from the tables read at open.
#include <algorithm>

#include "qlvhd/qlvhd_image.h"
#include "vhd_ops/vhd_ops.h"

namespace {

constexpr uint32_t kUnusedEntry = 0xFFFFFFFF;

struct Run {
    uint64_t length;
    bool allocated;
};

bool BlockHeld(const QlVhdImage *image, uint64_t block) {
    return block < image->max_table_entries && load_be32(image->bat + block * 4) != kUnusedEntry;
}

// The run from offset up to end over which this one image holds data or not.
Run ImageRun(const QlVhdImage *image, uint64_t offset, uint64_t end) {
    if (offset >= image->current_size) return {end - offset, false};  // past its disk: zeros
    end = std::min(end, image->current_size);
    if (QlVhdIsFixed(image)) return {end - offset, true};
    uint64_t block = offset / image->block_size;
    const bool held = BlockHeld(image, block);
    uint64_t reach = (block + 1) * image->block_size;
    while (reach < end && BlockHeld(image, ++block) == held) reach += image->block_size;
    return {std::min(reach, end) - offset, held};
}

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdQueryAllocation(QlVhdImage *image, uint64_t offset, uint64_t length, uint64_t *run,
                                                   uint8_t *allocated) {
    const QlExportedCall exported_call;
    if (image == nullptr || run == nullptr || allocated == nullptr || !image->open_complete || length == 0 ||
        offset >= image->current_size) {
        return QL_INVALID_ARG();
    }
    const auto lock = QlVhdLockShared(image);  // allocation changes the BAT
    const uint64_t end = offset + std::min(length, image->current_size - offset);
    // Held where any level holds it (the longest such run); a hole only where none does (the shortest run).
    uint64_t held_run = 0;
    uint64_t hole_run = end - offset;
    for (const QlVhdImage *level = image; level != nullptr; level = level->parent) {
        const Run level_run = ImageRun(level, offset, end);
        if (level_run.allocated) {
            held_run = std::max(held_run, level_run.length);
        } else {
            hole_run = std::min(hole_run, level_run.length);
        }
    }
    *allocated = held_run != 0 ? 1 : 0;
    *run = held_run != 0 ? held_run : hole_run;
    return QL_SUCCESS();
}

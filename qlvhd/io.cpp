// Sector I/O: request dispatch, in-block reads with parent fall-through, and
// in-block writes with block allocation.
#include <algorithm>
#include <bit>
#include <cstring>

#include "qlvhd/qlvhd_image.h"

namespace {

constexpr const char *kQlModule = "qlvhd.cpp";
constexpr uint64_t kNoUnit = ~uint64_t{0};
constexpr uint32_t kBitmapSlots = kQlVhdBitmapSlots;

// A run of sectors inside one block.
struct BlockRun {
    uint64_t block = 0;
    uint32_t first = 0;
    uint32_t count = 0;
};

QlStatus QlVhdGetBatEntry(const QlVhdImage *image, uint64_t block, uint32_t *entry) {
    if (block >= image->max_table_entries) return QL_INVALID_ARG();
    *entry = load_be32(image->bat + block * 4);
    return QL_SUCCESS();
}

uint64_t RunOffset(const QlVhdImage *image, const BlockRun &run) {
    return run.block * image->block_size + uint64_t{run.first} * kVhdSector;
}

QlStatus QlVhdReadBlock(QlVhdImage *image, const BlockRun &run, uint8_t *buffer);

// Sectors of the run as the parent chain holds them. A sparse parent with
// the child's block size holds them in the same block at the same place, so
// the run goes down as it is; any other parent reads them through its own
// geometry.
QlStatus ReadFromParent(QlVhdImage *image, const BlockRun &run, uint8_t *buffer) {
    QlVhdImage *parent = image->parent;
    if (parent == nullptr) return QL_CHECK_FAILED();
    const uint64_t offset = RunOffset(image, run);
    const uint64_t length = uint64_t{run.count} * kVhdSector;
    if (!QlVhdIsFixed(parent) && parent->block_size == image->block_size && parent->open_complete &&
        offset + length <= parent->current_size) {
        return QlVhdReadBlock(parent, run, buffer);
    }
    return QlVhdReadRange(parent, buffer, offset, length);
}

// Slots of the per-image bitmap cache: enough for a few hundred blocks,
// never more than 1 MiB of bitmaps; a power of two, so that a block finds
// its slot without a division.
uint32_t BitmapSlots(const QlVhdImage *image) {
    return std::bit_floor(std::clamp<uint32_t>((1u << 20) / image->bitmap_size, 1, kBitmapSlots));
}

uint32_t BitmapSlot(const QlVhdImage *image, uint64_t block) {
    return static_cast<uint32_t>(block & (image->bitmap_slots - 1));
}

// The cached bitmap of the block at unit_offset; null when not cached.
uint8_t *CachedBitmap(QlVhdImage *image, uint64_t block, uint64_t unit_offset) {
    if (!image->bitmaps) return nullptr;
    const uint32_t slot = BitmapSlot(image, block);
    if (image->bitmap_tags[slot] != unit_offset) return nullptr;
    return image->bitmaps.data() + size_t{slot} * image->bitmap_size;
}

// The sector bitmap of an allocated block, read from the image at most once
// until the block is written through the window (a write that bypasses it
// updates the copy): random reads down a chain ask every layer, and writes
// into allocated blocks learn without a read whether they set bits.
QlStatus BlockBitmap(QlVhdImage *image, uint64_t block, uint64_t unit_offset, uint8_t **bitmap) {
    *bitmap = CachedBitmap(image, block, unit_offset);
    if (*bitmap != nullptr) return QL_SUCCESS();
    if (!image->bitmaps) {
        const uint32_t slots = BitmapSlots(image);
        image->bitmaps = QlPageBuffer(size_t{slots} * image->bitmap_size);
        if (!image->bitmaps) return QL_NO_MEMORY();
        image->bitmap_tags.fill(kNoUnit);
        image->bitmap_slots = slots;
    }
    const uint32_t slot = BitmapSlot(image, block);
    uint8_t *bits = image->bitmaps.data() + size_t{slot} * image->bitmap_size;
    if (image->bitmap_tags[slot] != unit_offset) {
        image->bitmap_tags[slot] = kNoUnit;
        QL_TRY(VhdCacheRead(&image->cache, unit_offset, 0, image->bitmap_size, bits));
        image->bitmap_tags[slot] = unit_offset;
    }
    *bitmap = bits;
    return QL_SUCCESS();
}

void ForgetBitmap(QlVhdImage *image, uint64_t block) {
    if (image->bitmaps) image->bitmap_tags[BitmapSlot(image, block)] = kNoUnit;
}

// A chain read resolves each block once: it takes, top down, the layers
// that hold the block in the same place (differencing, the same block size,
// large enough), each with its bitmap, and then hands every run of sectors
// to the topmost layer holding it, or to the parent of the last layer taken
// when none does. At most this many layers at a time; a deeper chain goes on
// from the parent of the last.
constexpr unsigned kResolvedLayers = 16;

// A layer's allocated block as a chain read sees it (no initialisers: a
// read fills only the entries it uses).
struct LayerBlock {
    QlVhdImage *image;
    uint64_t unit_offset;
    const uint8_t *bitmap;
};

// True when the image's parent is differencing and holds the sectors up to
// run_end (a disk offset) in the same block at the same place.
bool ParentSharesBlock(const QlVhdImage *image, uint64_t run_end) {
    const QlVhdImage *parent = image->parent;
    return parent != nullptr && QlVhdIsDifferencing(parent) && parent->block_size == image->block_size &&
           parent->open_complete && run_end <= parent->current_size;
}

// The layers from `image` down that hold the run's block (at most
// kResolvedLayers); *last: the lowest layer looked at, whose parent reads
// what none of them holds.
QlStatus ResolveLayers(QlVhdImage *image, const BlockRun &run, LayerBlock *layers, unsigned *count,
                       QlVhdImage **last) {
    const uint64_t run_end = RunOffset(image, run) + uint64_t{run.count} * kVhdSector;
    unsigned taken = 0;
    for (unsigned looked = 1;; ++looked) {
        uint32_t entry = 0;
        QL_TRY(QlVhdGetBatEntry(image, run.block, &entry));
        if (entry != kVhdBatUnused) {
            const uint64_t unit_offset = uint64_t{entry} * kVhdSector;
            uint8_t *bitmap = CachedBitmap(image, run.block, unit_offset);  // no record formed on the hot path
            if (bitmap == nullptr) QL_TRY(BlockBitmap(image, run.block, unit_offset, &bitmap));
            // The owner search reads each layer's bits there next: asked for now, the lines come in side by side.
            __builtin_prefetch(bitmap + std::min(run.first / 8, image->bitmap_size - 8));
            layers[taken++] = {image, unit_offset, bitmap};
        }
        if (looked == kResolvedLayers || !ParentSharesBlock(image, run_end)) break;
        image = image->parent;
    }
    *count = taken;
    *last = image;
    return QL_SUCCESS();
}

// 64 bits of a block's bitmap from `sector` on, the sector's own at the top
// (zeros past the bitmap's end; a bitmap is whole sectors long).
uint64_t BitsFrom(const LayerBlock &layer, uint32_t sector) {
    const uint32_t byte = std::min(sector / 8, layer.image->bitmap_size - 8);
    return load_be64(layer.bitmap + byte) << (sector - byte * 8);
}

// The first of the layers that holds `sector`, or `count` when none does;
// *length: how many sectors from it on the answer holds for (at most
// *length). A word of bits per layer; only a run that fills it is counted on.
unsigned OwnerOf(const LayerBlock *layers, unsigned count, uint32_t sector, uint32_t *length) {
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t bits = BitsFrom(layers[i], sector);
        const bool held = (bits >> 63) != 0;
        auto same = static_cast<uint32_t>(held ? std::countl_one(bits) : std::countl_zero(bits));
        // The word's low bits may be padding zeros: a clear run that fills it is counted on the bitmap.
        if (same == 64) same = VhdBitmapRunLength(layers[i].bitmap, sector, *length);
        *length = std::min(*length, same);
        if (held) return i;
    }
    return count;
}

// A run of a differencing block, each sector from the topmost layer that holds it.
QlStatus ReadDifferencingBlock(QlVhdImage *image, const BlockRun &run, uint8_t *buffer) {
    std::array<LayerBlock, kResolvedLayers> layers;
    unsigned count = 0;
    QlVhdImage *last = nullptr;
    QL_TRY(ResolveLayers(image, run, layers.data(), &count, &last));
    uint32_t done = 0;
    while (done < run.count) {
        const uint32_t sector = run.first + done;
        uint32_t length = run.count - done;
        const unsigned owner = OwnerOf(layers.data(), count, sector, &length);
        uint8_t *target = buffer + size_t{done} * kVhdSector;
        if (owner == count) {
            QL_TRY(ReadFromParent(last, {run.block, sector, length}, target));
        } else {
            QlVhdImage *layer = layers[owner].image;
            QL_TRY(VhdCacheRead(&layer->cache, layers[owner].unit_offset, layer->bitmap_size + sector * kVhdSector,
                                length * kVhdSector, target));
        }
        done += length;
    }
    return QL_SUCCESS();
}

QlStatus QlVhdReadBlock(QlVhdImage *image, const BlockRun &run, uint8_t *buffer) {
    if (QlVhdIsDifferencing(image)) return ReadDifferencingBlock(image, run, buffer);
    uint32_t entry = 0;
    QL_TRY(QlVhdGetBatEntry(image, run.block, &entry));
    if (entry == kVhdBatUnused) {
        std::memset(buffer, 0, size_t{run.count} * kVhdSector);
        return QL_SUCCESS();
    }
    return VhdCacheRead(&image->cache, uint64_t{entry} * kVhdSector, image->bitmap_size + run.first * kVhdSector,
                        run.count * kVhdSector, buffer);
}

// True when the parent already holds exactly these bytes, so no block is needed.
QlStatus ParentHolds(QlVhdImage *image, const BlockRun &run, const uint8_t *buffer, bool *same) {
    const size_t length = size_t{run.count} * kVhdSector;
    if (image->compare.size() < length) {
        image->compare = QlPageBuffer(image->block_size);
        if (!image->compare) return QL_NO_MEMORY();
    }
    QL_TRY(ReadFromParent(image, run, image->compare.data()));
    *same = std::memcmp(image->compare.data(), buffer, length) == 0;
    return QL_SUCCESS();
}

// True when the bitmap has the bits of `count` sectors from `first` on set.
bool AllSet(const uint8_t *bits, uint32_t first, uint32_t count) {
    return VhdBitmapTest(bits, first) && VhdBitmapRunLength(bits, first, count) == count;
}

// Stored only when it changes: concurrent writers share its line.
void NoteChanged(QlVhdImage *image) {
    if (!image->changed) image->changed = true;
}

// After the run's data went to the file: sets its bits in the block's
// bitmap `bits` and writes the bitmap sectors whose bits it set, if any.
// Where those bits expose sectors (a differencing block that the file's BAT
// names), they wait in the cache for a device flush that makes the data
// durable first, so that a cut between the two leaves the sectors as they
// were. `shared`: among other requests of a concurrent image (positional, no
// cache state; those images are not differencing, so no bits of theirs wait).
QlStatus MarkWrittenThrough(QlVhdImage *image, const BlockRun &run, uint64_t unit_offset, uint8_t *bits, bool shared) {
    constexpr uint32_t kBitsPerSector = kVhdSector * 8;
    NoteChanged(image);
    if (AllSet(bits, run.first, run.count)) return QL_SUCCESS();
    const uint32_t first = run.first / kBitsPerSector;
    const uint32_t bytes = ((run.first + run.count - 1) / kBitsPerSector - first + 1) * kVhdSector;
    VhdBitmapSetRun(bits, run.first, run.count);
    const uint8_t *changed_bits = bits + size_t{first} * kVhdSector;
    const uint32_t within = first * kVhdSector;
    const QlStatus status =
        VhdCacheBitsExpose(&image->cache, unit_offset)
            ? VhdCacheDeferBits(&image->cache, unit_offset, within, bytes, changed_bits)
        : shared ? VhdCacheWriteShared(&image->cache, unit_offset, within, bytes, changed_bits)
                 : VhdCacheWriteThrough(&image->cache, unit_offset, within, bytes, changed_bits);
    if (QlFailed(status)) ForgetBitmap(image, run.block);  // the file may hold the old bits
    return status;
}

// A BAT entry counts sectors in 32 bits (the last value marks a free block);
// a block device ends where it ends.
bool RoomForBlock(const QlVhdImage *image) {
    return image->cache.append_offset / kVhdSector < kVhdBatUnused && VhdCacheRoomForUnit(&image->cache);
}

// A write into an allocated block that the window does not hold goes to the
// file, whatever its size: the data, then its bits (MarkWrittenThrough); the
// rest of the block is neither read nor written.
QlStatus WriteThrough(QlVhdImage *image, const BlockRun &run, uint64_t unit_offset, const uint8_t *buffer) {
    uint8_t *bits = nullptr;
    QL_TRY(BlockBitmap(image, run.block, unit_offset, &bits));
    QL_TRY(VhdCacheWriteThrough(&image->cache, unit_offset, image->bitmap_size + run.first * kVhdSector,
                                run.count * kVhdSector, buffer));
    return MarkWrittenThrough(image, run, unit_offset, bits, false);
}

QlStatus AllocateBlock(QlVhdImage *image, uint64_t block) {
    if (!RoomForBlock(image)) return QL_STATUS(kQlDiskFull);
    QL_TRY(VhdCacheAppend(&image->cache));
    store_be32(image->bat + block * 4, static_cast<uint32_t>(VhdCacheUnitOffset(&image->cache) / kVhdSector));
    return QL_SUCCESS();
}

// A write of a whole new block goes straight to the file behind the last
// block: passing it through the window would only copy it once more.
QlStatus AppendWholeBlock(QlVhdImage *image, const BlockRun &run, const uint8_t *buffer) {
    if (!image->full_bitmap) {
        image->full_bitmap = QlPageBuffer(image->bitmap_size);
        if (!image->full_bitmap) return QL_NO_MEMORY();
        VhdBitmapSetRun(image->full_bitmap.data(), 0, image->block_sectors);
    }
    if (!RoomForBlock(image)) return QL_STATUS(kQlDiskFull);
    uint64_t unit_offset = 0;
    QL_TRY(VhdCacheAppendWhole(&image->cache, image->full_bitmap.data(), image->bitmap_size, buffer, &unit_offset));
    store_be32(image->bat + run.block * 4, static_cast<uint32_t>(unit_offset / kVhdSector));
    image->changed = true;
    return QL_SUCCESS();
}

QlStatus QlVhdWriteBlock(QlVhdImage *image, const BlockRun &run, const uint8_t *buffer) {
    // A differencing image's bits expose sectors: the cache orders them after their data.
    if (QlVhdIsDifferencing(image)) VhdCacheOrderBitmaps(&image->cache, image->bitmap_size);
    uint32_t entry = 0;
    QL_TRY(QlVhdGetBatEntry(image, run.block, &entry));
    if (entry != kVhdBatUnused) {
        const uint64_t unit_offset = uint64_t{entry} * kVhdSector;
        // Loading a whole block into the window to change a few sectors of it
        // costs more than writing them where they lie.
        if (VhdCacheCanWriteThrough(&image->cache, unit_offset)) return WriteThrough(image, run, unit_offset, buffer);
        ForgetBitmap(image, run.block);  // the window's copy of the bitmap changes
        QL_TRY(VhdCacheLookup(&image->cache, unit_offset, false));
    } else {
        // A dynamic block that is not there reads as zeros already; a differencing one reads the parent.
        if (!QlVhdIsDifferencing(image) && VhdAllZero(buffer, size_t{run.count} * kVhdSector)) return QL_SUCCESS();
        if (QlVhdIsDifferencing(image)) {
            bool same = false;
            QL_TRY(ParentHolds(image, run, buffer, &same));
            if (same) return QL_SUCCESS();
        }
        ForgetBitmap(image, run.block);
        if (run.count == image->block_sectors && VhdCacheCanAppendWhole(&image->cache)) {
            return AppendWholeBlock(image, run, buffer);
        }
        QL_TRY(AllocateBlock(image, run.block));
    }
    uint8_t *unit = VhdCacheUnit(&image->cache);
    std::memcpy(unit + image->bitmap_size + size_t{run.first} * kVhdSector, buffer, size_t{run.count} * kVhdSector);
    VhdBitmapSetRun(unit, run.first, run.count);
    image->changed = true;
    return QL_SUCCESS();
}

QlStatus QlVhdTransferFixed(bool is_read, QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint32_t length) {
    QL_TRY(QlVhdFileSeek(&image->file, offset));
    if (!is_read) return QlVhdFileWrite(&image->file, buffer, length);
    uint32_t got = 0;
    QL_TRY(QlVhdFileRead(&image->file, buffer, length, &got));
    std::memset(buffer + got, 0, length - got);  // never hand out what the buffer held before
    return QL_SUCCESS();
}

// Cuts the range at block boundaries and calls op(run, bytes before it) for each piece.
template <typename Op>
QlStatus ForEachBlockRun(const QlVhdImage *image, uint64_t offset, uint32_t length, Op op) {
    uint64_t position = offset;
    uint32_t done = 0;
    while (done < length) {
        const uint64_t within = position % image->block_size;
        const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(length - done, image->block_size - within));
        QL_TRY(op(BlockRun{position / image->block_size, static_cast<uint32_t>(within / kVhdSector), bytes / kVhdSector},
                  done));
        position += bytes;
        done += bytes;
    }
    return QL_SUCCESS();
}

// Hands each block piece of the range to the block operation.
QlStatus QlVhdTransferBlocks(bool is_read, QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint32_t length) {
    if (offset % kVhdSector != 0) return QL_INVALID_ARG();
    return ForEachBlockRun(image, offset, length, [&](const BlockRun &run, uint32_t done) {
        return is_read ? QlVhdReadBlock(image, run, buffer + done) : QlVhdWriteBlock(image, run, buffer + done);
    });
}

// What a request must be, whatever the image (success for one of length 0).
QlStatus CheckRequest(bool is_read, const QlVhdImage *image, const uint8_t *buffer, uint64_t offset, uint32_t length) {
    if (image == nullptr) return QL_NO_MEMORY();
    if (!image->open_complete || length % kVhdSector != 0) return QL_INVALID_ARG();
    if (offset > image->current_size || length > image->current_size - offset) return QL_INVALID_ARG();
    if (!is_read && image->read_only) return QL_STATUS(kQlAccessDenied);
    if (length != 0 && buffer == nullptr) return QL_INVALID_ARG();
    return QL_SUCCESS();
}

QlStatus QlVhdTransfer(bool is_read, QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint32_t length) {
    QL_TRY(CheckRequest(is_read, image, buffer, offset, length));
    if (length == 0) return QL_SUCCESS();
    if (QlVhdIsFixed(image)) return QlVhdTransferFixed(is_read, image, buffer, offset, length);
    return QlVhdTransferBlocks(is_read, image, buffer, offset, length);
}

// ---- requests side by side (QLVHD_OPEN_CONCURRENT) ------------------------------
// A request that only moves bytes of blocks already placed in the file,
// outside the cache window, runs under the shared lock: the BAT and the
// window change only under the exclusive one, so what it saw when it began
// holds until it ends. Reads of free blocks of a dynamic image give zeros
// there too. Everything else (a block to allocate, a block in the window, a
// differencing image, whose reads fill caches of the whole chain) runs alone,
// exactly as on an image that one thread uses.

// True when every piece of the (checked, non-empty) request may run shared.
bool MayRunShared(bool is_read, QlVhdImage *image, const uint8_t *buffer, uint64_t offset, uint32_t length) {
    if (QlVhdIsDifferencing(image)) return false;
    if (QlVhdIsFixed(image)) {
        const uint32_t align = image->file.direct ? image->sector_align : 1;
        return offset % align == 0 && length % align == 0 && reinterpret_cast<uintptr_t>(buffer) % align == 0;
    }
    if (offset % kVhdSector != 0) return false;
    bool shared = true;
    (void)ForEachBlockRun(image, offset, length, [&](const BlockRun &run, uint32_t done) {
        uint32_t entry = kVhdBatUnused;
        if (QlFailed(QlVhdGetBatEntry(image, run.block, &entry))) {
            shared = false;
        } else if (entry == kVhdBatUnused) {
            shared = shared && is_read;
        } else if (!is_read && !image->bitmaps) {
            shared = false;  // an exclusive write sets the bitmap cache up first
        } else {
            shared = shared && VhdCacheCanTransferShared(&image->cache, uint64_t{entry} * kVhdSector, buffer + done);
        }
        return QL_SUCCESS();
    });
    return shared;
}

// A write's data went to the file: its bits go into the bitmap, one thread
// at a time per stripe of bitmap-cache slots. A block whose bits are all set
// in the file, as most written blocks' soon are, needs neither: the write is
// then one system call under the shared lock alone.
QlStatus MarkWrittenShared(QlVhdImage *image, const BlockRun &run, uint32_t entry) {
    std::atomic<uint32_t> &full = image->concurrency->full_blocks[QlBoundedSize(run.block)];  // below Max Table Entries
    if (full.load(std::memory_order_acquire) == entry) {
        NoteChanged(image);
        return QL_SUCCESS();
    }
    auto &stripes = image->concurrency->bitmaps;
    const std::lock_guard lock(stripes[BitmapSlot(image, run.block) % stripes.size()]);
    const uint64_t unit_offset = uint64_t{entry} * kVhdSector;
    uint8_t *bits = nullptr;
    QL_TRY(BlockBitmap(image, run.block, unit_offset, &bits));
    QL_TRY(MarkWrittenThrough(image, run, unit_offset, bits, true));
    // The file now holds these bits (a dynamic image's wait for nothing).
    if (AllSet(bits, 0, image->block_sectors)) full.store(entry, std::memory_order_release);
    return QL_SUCCESS();
}

QlStatus TransferShared(bool is_read, QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint32_t length) {
    if (QlVhdIsFixed(image)) {
        if (!is_read) return QlVhdFileWriteAt(&image->file, offset, buffer, length);
        uint32_t got = 0;
        QL_TRY(QlVhdFileReadAt(&image->file, offset, buffer, length, &got));
        std::memset(buffer + got, 0, length - got);  // never hand out what the buffer held before
        return QL_SUCCESS();
    }
    return ForEachBlockRun(image, offset, length, [&](const BlockRun &run, uint32_t done) {
        const uint32_t entry = load_be32(image->bat + run.block * 4);
        const uint64_t unit_offset = uint64_t{entry} * kVhdSector;
        const uint32_t within = image->bitmap_size + run.first * kVhdSector;
        const uint32_t bytes = run.count * kVhdSector;
        if (is_read) {
            if (unit_offset == uint64_t{kVhdBatUnused} * kVhdSector) {
                std::memset(buffer + done, 0, bytes);
                return QL_SUCCESS();
            }
            return VhdCacheReadShared(&image->cache, unit_offset, within, bytes, buffer + done);
        }
        QL_TRY(VhdCacheWriteShared(&image->cache, unit_offset, within, bytes, buffer + done));
        return MarkWrittenShared(image, run, entry);
    });
}

QlStatus ConcurrentTransfer(bool is_read, QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint32_t length) {
    {
        const std::shared_lock lock(image->concurrency->requests);
        QL_TRY(CheckRequest(is_read, image, buffer, offset, length));
        if (length == 0) return QL_SUCCESS();
        if (MayRunShared(is_read, image, buffer, offset, length)) {
            return TransferShared(is_read, image, buffer, offset, length);
        }
    }
    const std::unique_lock lock(image->concurrency->requests);
    return QlVhdTransfer(is_read, image, buffer, offset, length);
}

QlStatus Transfer(bool is_read, QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint32_t length) {
    if (image != nullptr && image->concurrency) return ConcurrentTransfer(is_read, image, buffer, offset, length);
    return QlVhdTransfer(is_read, image, buffer, offset, length);
}

}  // namespace

QlStatus QlVhdReadRange(QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint64_t length) {
    const uint64_t whole = image->current_size / kVhdSector * kVhdSector;
    const uint64_t inside = offset >= whole ? 0 : std::min(length, whole - offset);
    std::memset(buffer + inside, 0, QlBoundedSize(length - inside));  // a smaller parent reads as zeros beyond its end
    constexpr uint64_t kPiece = 1u << 30;
    for (uint64_t done = 0; done < inside; done += kPiece) {
        const auto piece = static_cast<uint32_t>(std::min(kPiece, inside - done));
        QL_TRY(QlVhdTransfer(true, image, buffer + done, offset + done, piece));
    }
    return QL_SUCCESS();
}

void QlVhdForgetBitmaps(QlVhdImage *image) {
    image->bitmap_tags.fill(kNoUnit);
    if (image->concurrency && image->concurrency->full_blocks) {
        for (uint32_t block = 0; block < image->max_table_entries; ++block) {
            image->concurrency->full_blocks[block].store(kVhdBatUnused, std::memory_order_relaxed);
        }
    }
}

QlStatus QlVhdWriteLocked(QlVhdImage *image, const uint8_t *buffer, uint64_t offset, uint32_t length) {
    return QlVhdTransfer(false, image, const_cast<uint8_t *>(buffer), offset, length);  // never stored into
}

extern "C" QLVHD_API QlStatus QlVhdRead(QlVhdImage *image, void *buffer, uint64_t offset, uint32_t length) {
    const QlExportedCall exported_call;
    return Transfer(true, image, static_cast<uint8_t *>(buffer), offset, length);
}

extern "C" QLVHD_API QlStatus QlVhdWrite(QlVhdImage *image, const void *buffer, uint64_t offset, uint32_t length) {
    const QlExportedCall exported_call;
    // The write path never stores into the caller's buffer.
    return Transfer(false, image, static_cast<uint8_t *>(const_cast<void *>(buffer)), offset, length);
}

// Append cache: window moves, write-back with trailing-footer follow-up,
// lookups and appends.
#include "vhd_cache/vhd_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace {

constexpr const char *kQlModule = "vhd_cache.cpp";
constexpr uint32_t kFooterSize = 512;

// Units needed so that stepping back from any block reaches an aligned window start.
uint32_t MinimumUnits(uint32_t unit_size, uint32_t sector_align) {
    return sector_align / std::gcd(unit_size, sector_align);
}

// QL_VHD_CACHE_SIZE, parsed as strtol in base 0; negative counts mean "no preset size".
uint32_t UnitCountFromEnvironment(uint32_t unit_count) {
    const QlUniqueStr value(QlOsGetEnv("QL_VHD_CACHE_SIZE"));
    if (!value) return unit_count;
    const long parsed = std::strtol(value.get(), nullptr, 0);
    return parsed <= 0 ? 0 : static_cast<uint32_t>(std::min<long>(parsed, UINT32_MAX));
}

// Allocates the window on first use: the units, then room for a transfer
// rounded up to the alignment and for a trailing footer behind the last unit.
QlStatus EnsureBuffer(VhdCache *cache) {
    if (cache->buffer) return QL_SUCCESS();
    cache->unit_count = std::max(cache->unit_count, MinimumUnits(cache->unit_size, cache->sector_align));
    const uint64_t capacity = uint64_t{cache->unit_count} * cache->unit_size;
    if (capacity + 2 * cache->sector_align > UINT32_MAX) return QL_NO_MEMORY();
    QlPageBuffer buffer(static_cast<size_t>(capacity + 2 * cache->sector_align));
    if (!buffer) return QL_NO_MEMORY();
    cache->buffer = std::move(buffer);
    cache->capacity = static_cast<uint32_t>(capacity);
    cache->touched_end = 0;
    return QL_SUCCESS();
}

// A device flush where the mode asks for one; the writes around it keep their order either way.
QlStatus Barrier(VhdCache *cache) { return cache->device_flush ? QlVhdFileFlush(cache->file) : QL_SUCCESS(); }

// The store keeps whole alignment units: what one transfer writes.
uint8_t *PendingSector(const VhdCache *cache, uint32_t slot) {
    return cache->pending.data() + size_t{slot} * cache->sector_align;
}

uint64_t *PendingOffsets(const VhdCache *cache) {
    return reinterpret_cast<uint64_t *>(PendingSector(cache, cache->pending_slots));
}

// Bitmap sectors that may wait at once: at most a 64th of the window's
// memory (with 512-byte alignment an 8 MiB window keeps those of 256
// blocks, 512 MiB in 2 MiB blocks), at least 16 and at most 256 of them.
uint32_t PendingSlots(const VhdCache *cache) {
    const uint64_t window = uint64_t{std::max(cache->unit_count, 1u)} * cache->unit_size;
    return static_cast<uint32_t>(std::clamp<uint64_t>(window / (64u * cache->sector_align), 16, 256));
}

// Writes the waiting bitmap sectors; only after a barrier.
QlStatus WritePending(VhdCache *cache) {
    while (cache->pending_count > 0) {
        const uint32_t last = cache->pending_count - 1;
        QL_TRY(QlVhdFileSeek(cache->file, PendingOffsets(cache)[last]));
        QL_TRY(QlVhdFileWrite(cache->file, PendingSector(cache, last), cache->sector_align));
        cache->pending_count = last;
    }
    return QL_SUCCESS();
}

QlStatus DrainPending(VhdCache *cache) {
    if (cache->pending_count == 0) return QL_SUCCESS();
    QL_TRY(Barrier(cache));
    return WritePending(cache);
}

bool PendingWithin(const VhdCache *cache, uint64_t start, uint64_t end) {
    const uint64_t *offsets = PendingOffsets(cache);
    for (uint32_t i = 0; i < cache->pending_count; ++i) {
        if (offsets[i] + cache->sector_align > start && offsets[i] < end) return true;
    }
    return false;
}

// Shows the waiting bitmap sectors in bytes read from the file.
void OverlayPending(const VhdCache *cache, uint64_t offset, uint32_t length, uint8_t *bytes) {
    for (uint32_t i = 0; i < cache->pending_count; ++i) {
        const uint64_t at = PendingOffsets(cache)[i];
        const uint64_t from = std::max(at, offset);
        const uint64_t to = std::min(at + cache->sector_align, offset + length);
        if (from >= to) continue;
        std::memcpy(bytes + (from - offset), PendingSector(cache, i) + (from - at), QlBoundedSize(to - from));
    }
}

bool WindowHolds(const VhdCache *cache, uint64_t offset) {
    return cache->window_offset != 0 && offset >= cache->window_offset &&
           offset + cache->unit_size <= cache->window_offset + cache->capacity &&
           (offset - cache->window_offset) % cache->unit_size == 0;
}

// Makes the window mirror the file up to `end` (rounded up to the
// alignment), reading only what is not loaded yet: a window is filled as its
// units are used, not all at once. Behind the end of the block data it holds
// zeros, also where the aligned read brought in a trailing footer; buffer
// bytes never loaded before are zero already and stay untouched (a new
// block costs no clearing, and its memory is taken only where it is written).
QlStatus LoadUpTo(VhdCache *cache, uint64_t end) {
    const uint32_t align = cache->sector_align;
    end = std::min(QlRoundUp(end, align), cache->window_offset + QlRoundUp(cache->capacity, align) + align);
    if (end <= cache->loaded_end) return QL_SUCCESS();
    const uint64_t from = cache->loaded_end - cache->window_offset;  // where the new part lies in the buffer
    const uint64_t to = end - cache->window_offset;
    uint8_t *at = cache->buffer.data() + from;
    const uint64_t live_end = std::clamp(cache->append_offset, cache->loaded_end, end);
    const uint64_t touched = cache->touched_end;
    cache->touched_end = std::max(touched, to);  // first: a read that fails may have written any of it
    uint32_t got = 0;
    if (live_end > cache->loaded_end) {
        // Bits that wait are written first (after their barrier): the window
        // then mirrors the file, and its write-back cannot put them out early.
        if (PendingWithin(cache, cache->loaded_end, live_end)) QL_TRY(DrainPending(cache));
        QL_TRY(QlVhdFileSeek(cache->file, cache->loaded_end));
        QL_TRY(QlVhdFileRead(cache->file, at, static_cast<uint32_t>(QlRoundUp(live_end - cache->loaded_end, align)), &got));
    }
    const uint64_t keep = std::min<uint64_t>(live_end - cache->loaded_end, got);
    // Only what an earlier load or this read wrote needs clearing.
    const uint64_t written = std::clamp<uint64_t>(std::max<uint64_t>(touched, from + got), from + keep, to);
    std::memset(at + keep, 0, QlBoundedSize(written - from - keep));
    cache->loaded_end = end;
    return QL_SUCCESS();
}

// Re-bases the window so that the block at `offset` is one of its units.
QlStatus VhdCacheMoveWindow(VhdCache *cache, uint64_t offset) {
    QL_TRY(VhdCacheFlush(cache));
    QL_TRY(EnsureBuffer(cache));
    if (cache->saved_bits) std::memset(cache->saved_bits.data() + size_t{cache->unit_count} * cache->bits_size, 0, cache->unit_count);
    uint64_t start = 0;
    if (!VhdCacheWindowRule(cache->unit_size, cache->sector_align, cache->data_start).Start(offset, &start)) {
        cache->window_offset = 0;
        return QL_CHECK_FAILED();
    }
    cache->window_offset = start;
    cache->loaded_end = start;
    cache->current_unit = static_cast<uint32_t>((offset - start) / cache->unit_size);
    const QlStatus loaded = LoadUpTo(cache, offset + cache->unit_size);
    if (QlFailed(loaded)) cache->window_offset = 0;  // nothing dirty in it yet: the cache is empty again
    return loaded;
}

QlStatus Select(VhdCache *cache, uint64_t offset) {
    if (WindowHolds(cache, offset)) {
        cache->current_unit = static_cast<uint32_t>((offset - cache->window_offset) / cache->unit_size);
        return LoadUpTo(cache, offset + cache->unit_size);
    }
    return VhdCacheMoveWindow(cache, offset);
}

constexpr uint32_t kStagingPiece = 1u << 20;

// How far ahead of a whole appended unit the trailing footer goes: room for
// this many units, and no more than this many bytes (at least the unit).
constexpr uint64_t kFooterRoomUnits = 16;
constexpr uint64_t kFooterRoom = uint64_t{64} << 20;

QlStatus EnsureStaging(VhdCache *cache) {
    if (cache->bounce) return QL_SUCCESS();
    QlPageBuffer bounce(kStagingPiece + 2 * cache->sector_align);
    if (!bounce) return QL_NO_MEMORY();
    cache->bounce = std::move(bounce);
    return QL_SUCCESS();
}

bool Aligned(const VhdCache *cache, uint64_t offset, uint32_t length, const uint8_t *memory) {
    const uint32_t align = cache->sector_align;
    return offset % align == 0 && length % align == 0 && reinterpret_cast<uintptr_t>(memory) % align == 0;
}

// Reads file bytes through the staging buffer where the handle needs aligned
// transfers; bytes behind the end of the file read as zero.
QlStatus ReadFile(VhdCache *cache, uint64_t offset, uint32_t length, uint8_t *destination) {
    const uint32_t align = cache->sector_align;
    if (Aligned(cache, offset, length, destination)) {
        uint32_t got = 0;  // aligned already: no staging copy; positional, as other threads may read too
        QL_TRY(QlVhdFileReadAt(cache->file, offset, destination, length, &got));
        std::memset(destination + got, 0, length - got);
        return QL_SUCCESS();
    }
    QL_TRY(EnsureStaging(cache));
    while (length > 0) {
        const uint32_t skew = static_cast<uint32_t>(offset % align);
        const uint32_t piece = std::min(length, kStagingPiece);
        const auto span = static_cast<uint32_t>(QlRoundUp(uint64_t{skew} + piece, align));
        uint32_t got = 0;
        QL_TRY(QlVhdFileSeek(cache->file, offset - skew));
        QL_TRY(QlVhdFileRead(cache->file, cache->bounce.data(), span, &got));
        const uint32_t usable = got > skew ? std::min(got - skew, piece) : 0;
        std::memcpy(destination, cache->bounce.data() + skew, usable);
        std::memset(destination + usable, 0, piece - usable);
        offset += piece;
        destination += piece;
        length -= piece;
    }
    return QL_SUCCESS();
}

// Writes whole alignment units of file bytes, through the staging buffer
// when the caller's memory is not aligned.
QlStatus WriteFile(VhdCache *cache, uint64_t offset, uint32_t length, const uint8_t *source) {
    cache->file_end = std::max(cache->file_end, offset + length);  // also after a failure: it may have written some
    if (offset < cache->footer_offset && offset + length > cache->gap_start) cache->gap_start = offset + length;
    if (Aligned(cache, offset, length, source)) {
        QL_TRY(QlVhdFileSeek(cache->file, offset));
        return QlVhdFileWrite(cache->file, source, length);
    }
    QL_TRY(EnsureStaging(cache));
    while (length > 0) {
        const uint32_t piece = std::min(length, kStagingPiece);
        std::memcpy(cache->bounce.data(), source, piece);
        QL_TRY(QlVhdFileSeek(cache->file, offset));
        QL_TRY(QlVhdFileWrite(cache->file, cache->bounce.data(), piece));
        offset += piece;
        source += piece;
        length -= piece;
    }
    return QL_SUCCESS();
}

// Pieces that a write-back into a part of the file that was never written
// leaves out when they hold only zeros (a file-system block: holes read as
// zeros, and the file keeps no space for them).
constexpr uint64_t kHolePiece = 4096;

bool AllZero(const uint8_t *bytes, size_t length) {
    return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0;
}

// The file's data run at or behind `from` that a write-back last asked for
// (QlOsNextData), so that pieces side by side take one question.
struct DataRun {
    uint64_t from = UINT64_MAX;
    uint64_t start = 0;
    uint64_t end = 0;
};

// True when [start, end) lies in a hole of the file (one that a discard
// punched): it reads as zeros already. False where the file cannot tell.
bool InHole(const VhdCache *cache, DataRun &run, uint64_t start, uint64_t end) {
    if (start < run.from || start >= run.end) {
        run = {start, 0, 0};
        if (QlFailed(QlVhdFileNextData(cache->file, start, &run.start, &run.end))) {
            QlOsSetLastError(0);  // no answer is no hole; nothing failed
            run.start = start;
            run.end = UINT64_MAX;
        }
    }
    return end <= run.start;
}

// Writes window bytes back to the file. All-zero pieces where the file
// holds nothing are skipped: it reads zeros there all the same. That is
// from `fresh` on (the file ends there, or a write-back of this flush put
// its footer further on), and in holes in front of it (space that a discard
// punched out, which a write-back of the blocks around it must not fill
// again). The order of the pieces that are written does not change.
QlStatus WriteBack(VhdCache *cache, uint64_t offset, uint64_t length, const uint8_t *source, uint64_t fresh) {
    const uint64_t end = offset + length;
    DataRun run;
    const auto skipped = [&](uint64_t from, uint64_t to) {
        return AllZero(source + (from - offset), QlBoundedSize(to - from)) && (from >= fresh || InHole(cache, run, from, to));
    };
    const auto piece_end = [&](uint64_t from) { return std::min(end, from - from % kHolePiece + kHolePiece); };
    uint64_t at = offset;
    while (at < end) {
        if (skipped(at, piece_end(at))) {
            at = piece_end(at);
            continue;
        }
        // A run of pieces that are written, up to the next one that is skipped.
        uint64_t run_end = piece_end(at);
        while (run_end < end && !skipped(run_end, piece_end(run_end))) run_end = piece_end(run_end);
        QL_TRY(WriteFile(cache, at, static_cast<uint32_t>(run_end - at), source + (at - offset)));
        at = run_end;
    }
    // Advisory: a failure here leaves the data for the next flush, which reports its own errors.
    if (cache->early_write_back) (void)QlVhdFileStartWriteBack(cache->file, offset, length);
    return QL_SUCCESS();
}

// Where the file surely holds nothing (zeros) from on, for a write of
// [start, end): inside the room ahead of the footer, or behind the file's end.
uint64_t FreshFrom(const VhdCache *cache, uint64_t start, uint64_t end) {
    const bool in_gap = cache->gap_start < cache->footer_offset && end <= cache->footer_offset;
    return in_gap ? std::max(start, cache->gap_start) : cache->file_end;
}

void MarkDirty(VhdCache *cache) { cache->dirty_units = std::max(cache->dirty_units, cache->current_unit + 1); }

uint8_t *SavedBits(const VhdCache *cache, uint32_t unit) {
    return cache->saved_bits.data() + size_t{unit} * cache->bits_size;
}

uint8_t &SavedFlag(const VhdCache *cache, uint32_t unit) {
    return cache->saved_bits.data()[size_t{cache->unit_count} * cache->bits_size + unit];
}

uint8_t *WindowBits(const VhdCache *cache, uint32_t unit) {
    return cache->buffer.data() + size_t{unit} * cache->unit_size;
}

// Before the first write that may set bits in the selected unit: its bitmap
// as the file holds it (the window mirrors the file until then).
QlStatus SaveBits(VhdCache *cache) {
    if (!VhdCacheBitsExpose(cache, VhdCacheUnitOffset(cache))) return QL_SUCCESS();
    if (!cache->saved_bits) {
        QlPageBuffer saved(size_t{cache->unit_count} * (cache->bits_size + 1));
        if (!saved) return QL_NO_MEMORY();
        cache->saved_bits = std::move(saved);
    }
    uint8_t &flag = SavedFlag(cache, cache->current_unit);
    if (flag != 0) return QL_SUCCESS();
    std::memcpy(SavedBits(cache, cache->current_unit), WindowBits(cache, cache->current_unit), cache->bits_size);
    flag = 1;
    return QL_SUCCESS();
}

// Swaps the saved and the window's bitmaps of the dirty units whose bits
// changed (a second call swaps them back); units whose bits did not change
// lose their flag first. True when any bitmap changed.
bool SwapChangedBits(VhdCache *cache, uint32_t units, bool forget_unchanged) {
    if (!cache->saved_bits) return false;
    bool any = false;
    for (uint32_t unit = 0; unit < units; ++unit) {
        uint8_t &flag = SavedFlag(cache, unit);
        if (flag == 0) continue;
        uint8_t *bits = WindowBits(cache, unit);
        uint8_t *saved = SavedBits(cache, unit);
        if (forget_unchanged && std::memcmp(bits, saved, cache->bits_size) == 0) {
            flag = 0;
            continue;
        }
        std::swap_ranges(bits, bits + cache->bits_size, saved);
        any = true;
    }
    return any;
}

// Writes [start, end) of the window (aligned); where it holds the place of
// the trailing footer, the footer goes with it.
QlStatus WriteWindowSpan(VhdCache *cache, uint64_t start, uint64_t end) {
    const bool holds_footer = cache->footer_offset >= start && cache->footer_offset + kFooterSize <= end;
    uint8_t *slot = cache->buffer.data() + (cache->footer_offset - cache->window_offset);
    if (holds_footer) std::memcpy(slot, cache->footer, kFooterSize);
    const QlStatus status = WriteFile(cache, start, static_cast<uint32_t>(end - start),
                                      cache->buffer.data() + (start - cache->window_offset));
    if (holds_footer) std::memset(slot, 0, kFooterSize);
    return status;
}

// The window's new bits that a write-back held back, after a barrier.
QlStatus WriteWindowBits(VhdCache *cache) {
    if (!cache->window_bits_pending) return QL_SUCCESS();
    const uint32_t align = cache->sector_align;
    for (uint32_t unit = 0; unit < cache->unit_count; ++unit) {
        uint8_t &flag = SavedFlag(cache, unit);
        if (flag == 0) continue;
        const uint64_t at = cache->window_offset + uint64_t{unit} * cache->unit_size;
        QL_TRY(WriteWindowSpan(cache, at - at % align, QlRoundUp(at + cache->bits_size, align)));
        flag = 0;
    }
    cache->window_bits_pending = false;
    return QL_SUCCESS();
}

// On a block device: the end of the space for blocks, the start of the
// alignment unit that holds the footer in the device's last sector.
uint64_t DeviceDataEnd(const VhdCache *cache) { return cache->footer_offset - cache->footer_offset % cache->sector_align; }

}  // namespace

// Stepping back by units visits every multiple of the grain (the gcd of unit
// size and alignment) below an offset once within MinimumUnits steps, the
// aligned one among them: the window holds at least that many units.
VhdCacheWindowRule::VhdCacheWindowRule(uint32_t unit_size, uint32_t sector_align, uint64_t data_start)
    : unit_size_(unit_size),
      sector_align_(sector_align),
      data_start_(data_start),
      most_steps_(MinimumUnits(unit_size, sector_align)),
      grain_(std::gcd(unit_size, sector_align)),
      clear_from_(data_start + uint64_t{most_steps_} * unit_size) {}

bool VhdCacheWindowRule::Start(uint64_t offset, uint64_t *start) const {
    uint64_t at = offset;
    for (uint32_t steps = 0; steps < most_steps_; ++steps) {
        if (at % sector_align_ == 0) {
            *start = at;
            return true;
        }
        if (at < data_start_ + unit_size_) return false;
        at -= unit_size_;
    }
    return false;
}

bool VhdCacheWindowRule::Reachable(uint64_t offset) const {
    if (offset % grain_ != 0) return false;
    uint64_t start = 0;
    return offset >= clear_from_ || Start(offset, &start);
}

QlStatus VhdCacheInit(VhdCache *cache, uint32_t unit_count, uint32_t sector_align, QlVhdFile *file, uint32_t unit_size,
                      uint64_t end_offset, uint64_t data_start, uint64_t footer_offset, const uint8_t *footer) {
    VhdCacheRelease(cache);
    cache->file = file;
    cache->unit_size = unit_size;
    cache->sector_align = sector_align;
    cache->unit_count = UnitCountFromEnvironment(unit_count);
    cache->capacity = 0;
    cache->window_offset = 0;
    cache->current_unit = 0;
    cache->dirty_units = 0;
    cache->append_offset = end_offset;
    cache->data_start = data_start;
    cache->footer_offset = footer_offset;
    cache->footer = footer;
    cache->exposed_end = end_offset;  // the BAT on the file names every unit below the end of data
    cache->gap_start = footer_offset;  // what lies before the footer is not known to be empty
    cache->window_bits_pending = false;
    cache->pending_count = 0;
    QL_TRY(QlVhdFileGetSize(file, &cache->file_end));
    if (uint64_t{MinimumUnits(unit_size, sector_align)} * unit_size + sector_align > UINT32_MAX) return QL_NO_MEMORY();
    if (cache->unit_count == 0) return QL_SUCCESS();  // sized on first use
    return EnsureBuffer(cache);
}

QlStatus VhdCacheLookup(VhdCache *cache, uint64_t offset, bool for_read) {
    QL_TRY(Select(cache, offset));
    if (for_read) return QL_SUCCESS();
    QL_TRY(SaveBits(cache));
    MarkDirty(cache);
    return QL_SUCCESS();
}

QlStatus VhdCacheRead(VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length, uint8_t *destination) {
    if (WindowHolds(cache, unit_offset) && unit_offset + within + length <= cache->loaded_end) {
        std::memcpy(destination, cache->buffer.data() + (unit_offset - cache->window_offset) + within, length);
        return QL_SUCCESS();
    }
    QL_TRY(ReadFile(cache, unit_offset + within, length, destination));
    // Only bitmaps wait; data reads (the most) need no look at the store.
    if (cache->pending_count != 0 && within < cache->bits_size) OverlayPending(cache, unit_offset + within, length, destination);
    return QL_SUCCESS();
}

void VhdCacheOrderBitmaps(VhdCache *cache, uint32_t bitmap_size) { cache->bits_size = bitmap_size; }

void VhdCacheExposeAll(VhdCache *cache) { cache->exposed_end = cache->append_offset; }

bool VhdCacheBitsExpose(const VhdCache *cache, uint64_t unit_offset) {
    return cache->bits_size != 0 && unit_offset < cache->exposed_end;
}

QlStatus VhdCacheDeferBits(VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length,
                           const uint8_t *bits) {
    if (!cache->pending) {
        const uint32_t slots = PendingSlots(cache);
        QlPageBuffer pending(size_t{slots} * (cache->sector_align + sizeof(uint64_t)));
        if (!pending) return QL_NO_MEMORY();
        cache->pending = std::move(pending);
        cache->pending_slots = slots;
    }
    for (uint32_t done = 0; done < length; done += cache->sector_align) {
        const uint64_t at = unit_offset + within + done;
        uint32_t slot = 0;
        uint64_t *offsets = PendingOffsets(cache);
        while (slot < cache->pending_count && offsets[slot] != at) ++slot;
        if (slot == cache->pending_slots) {
            QL_TRY(DrainPending(cache));  // full: one barrier for all that wait
            slot = 0;
        }
        if (slot == cache->pending_count) offsets[cache->pending_count++] = at;
        std::memcpy(PendingSector(cache, slot), bits + done, cache->sector_align);
    }
    return QL_SUCCESS();
}

bool VhdCacheRoomForUnit(const VhdCache *cache) {
    return QlVhdFileCanBeCut(*cache->file) || cache->append_offset + cache->unit_size <= DeviceDataEnd(cache);
}

bool VhdCacheCanWriteThrough(const VhdCache *cache, uint64_t unit_offset) {
    // Sector-sized transfers only; and never where the window mirrors the
    // file, or a later write-back would put its older copy back.
    const bool outside = cache->window_offset == 0 || unit_offset + cache->unit_size <= cache->window_offset ||
                         unit_offset >= cache->loaded_end;
    // A block that runs over the trailing footer (a damaged file) goes through the window, which moves the footer.
    return cache->sector_align == 512 && outside && unit_offset + cache->unit_size <= cache->footer_offset;
}

QlStatus VhdCacheWriteThrough(VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length,
                              const uint8_t *source) {
    return WriteFile(cache, unit_offset + within, length, source);
}

QlStatus VhdCacheAppend(VhdCache *cache) {
    QL_TRY(Select(cache, cache->append_offset));
    MarkDirty(cache);
    cache->append_offset += cache->unit_size;
    if (cache->coming_units != 0) --cache->coming_units;
    return QL_SUCCESS();
}

void VhdCacheExpectUnits(VhdCache *cache, uint64_t units) { cache->coming_units = units; }

bool VhdCacheCanAppendWhole(const VhdCache *cache) {
    return cache->sector_align == kVhdSector && cache->unit_size % kVhdSector == 0;
}

QlStatus VhdCacheAppendWhole(VhdCache *cache, const uint8_t *bitmap, uint32_t bitmap_size, const uint8_t *data,
                             uint64_t *unit_offset) {
    const uint64_t start = cache->append_offset;
    // A window that reaches the new unit would hand out (and write back) its
    // own copy of those bytes: it is written back and given up first.
    if (cache->window_offset != 0 && start < cache->window_offset + cache->capacity + cache->sector_align) {
        QL_TRY(VhdCacheFlush(cache));
        cache->window_offset = 0;
        cache->loaded_end = 0;
    }
    const uint64_t end = start + cache->unit_size;
    const uint64_t fresh = FreshFrom(cache, start, end);  // taken before the footer below moves the end
    cache->append_offset = end;
    const uint64_t coming = cache->coming_units;
    if (coming != 0) cache->coming_units = coming - 1;
    QlStatus status = QL_SUCCESS();
    // As in a write-back over the trailing footer, the new footer goes out
    // first, so that the file ends in a valid footer whatever part of the
    // unit lands; the BAT entry comes only with the next metadata write-back.
    // A barrier makes it durable before the unit covers the old one (the
    // footer's own write extends the file: a cut could otherwise leave it
    // ending in the unit's bytes). It goes some units ahead, so that the
    // units that follow find it out of their way: one barrier serves them all
    // (every unit still to come, when the caller said how many).
    // On a device the footer keeps its last sector; blocks never reach it.
    if (QlVhdFileCanBeCut(*cache->file) && cache->footer_offset < end) {
        const uint64_t room = std::max(coming, std::clamp<uint64_t>(kFooterRoom / cache->unit_size, 1, kFooterRoomUnits));
        const uint64_t footer_at = start + room * cache->unit_size;
        const uint64_t old_end = cache->file_end;
        status = WriteFile(cache, footer_at, kFooterSize, cache->footer);
        if (!QlFailed(status)) status = Barrier(cache);
        if (!QlFailed(status)) {
            cache->footer_offset = footer_at;
            cache->gap_start = std::max(old_end, end);  // the file grew by a hole up to the footer
        }
    }
    if (!QlFailed(status)) status = WriteBack(cache, start, bitmap_size, bitmap, fresh);
    if (!QlFailed(status)) {
        status = WriteBack(cache, start + bitmap_size, cache->unit_size - bitmap_size, data, fresh);
    }
    if (QlFailed(status)) {
        cache->append_offset = start;  // the next metadata write-back puts the footer back there
        return status;
    }
    *unit_offset = start;
    return QL_SUCCESS();
}

namespace {

// Writes the dirty units as the window holds them.
QlStatus WriteDirty(VhdCache *cache) {
    if (cache->dirty_units == 0) return QL_SUCCESS();
    const uint32_t align = cache->sector_align;
    const uint64_t length = QlRoundUp(uint64_t{cache->dirty_units} * cache->unit_size, align);
    const uint64_t fresh = cache->file_end;  // taken before the footer below moves the end
    if (cache->window_offset + length <= cache->footer_offset) {
        QL_TRY(WriteBack(cache, cache->window_offset, length, cache->buffer.data(),
                         FreshFrom(cache, cache->window_offset, cache->window_offset + length)));
        cache->dirty_units = 0;
        return QL_SUCCESS();
    }
    // A device's footer never moves; a block that runs into it is damage.
    if (!QlVhdFileCanBeCut(*cache->file)) return QL_CHECK_FAILED();
    // The blocks reach the place of the trailing footer: the new footer goes
    // out first, at its final place, and a barrier makes it durable before
    // any block covers the old one, so that the file ends in a valid footer
    // whatever part of the blocks lands (a full disk, a power cut that keeps
    // any subset of the sectors written).
    const uint64_t end = cache->append_offset;
    if (end < cache->window_offset || end - cache->window_offset > cache->capacity) {
        QL_TRY(VhdCacheWriteTrailingFooter(cache));
        QL_TRY(Barrier(cache));
        // The footer write may cut the file; only what lies behind both ends stayed unwritten.
        QL_TRY(WriteBack(cache, cache->window_offset, length, cache->buffer.data(), std::min(fresh, cache->file_end)));
        cache->dirty_units = 0;
        return VhdCacheWriteTrailingFooter(cache);
    }
    const uint64_t tail = end - end % align;  // the alignment unit that ends with the new footer
    QL_TRY(LoadUpTo(cache, tail + align));
    uint8_t *slot = cache->buffer.data() + (tail + align - kFooterSize - cache->window_offset);
    std::memcpy(slot, cache->footer, kFooterSize);
    QlStatus status = WriteFile(cache, tail, align, cache->buffer.data() + (tail - cache->window_offset));
    // Only blocks in front of the new footer's unit can cover the old footer.
    if (!QlFailed(status) && cache->footer_offset < tail) status = Barrier(cache);
    if (!QlFailed(status) && tail > cache->window_offset) {
        status = WriteBack(cache, cache->window_offset, tail - cache->window_offset, cache->buffer.data(), fresh);
    }
    std::memset(slot, 0, kFooterSize);  // behind the end of data the window stays zero
    QL_TRY(status);
    cache->dirty_units = 0;
    cache->footer_offset = tail + align - kFooterSize;
    cache->gap_start = cache->footer_offset;  // the blocks written in front of it hold data: no room that is known empty
    return QL_SUCCESS();
}

}  // namespace

// Sector atomicity of differencing images: a bit that reaches the file
// before the data it exposes would show whatever the block held there, so
// units that the file's BAT names go out with the bitmaps the file holds
// (new data, no new bit); their new bits follow after a barrier
// (VhdCacheWriteBits). A cut between the two leaves old bits over durable
// data: every sector reads as before.
QlStatus VhdCacheWriteBack(VhdCache *cache) {
    const uint32_t units = cache->dirty_units;  // the write-back clears the count
    const bool ordered = SwapChangedBits(cache, units, true);
    const QlStatus status = WriteDirty(cache);
    if (ordered) (void)SwapChangedBits(cache, units, false);
    QL_TRY(status);
    cache->window_bits_pending = cache->window_bits_pending || ordered;
    return QL_SUCCESS();
}

QlStatus VhdCacheWriteBits(VhdCache *cache) {
    QL_TRY(WritePending(cache));
    return WriteWindowBits(cache);
}

namespace {

// The alignment units that hold the bitmap of the window's unit `unit`.
uint64_t BitsSpanStart(const VhdCache *cache, uint32_t unit) {
    const uint64_t at = cache->window_offset + uint64_t{unit} * cache->unit_size;
    return at - at % cache->sector_align;
}

uint64_t BitsSpanEnd(const VhdCache *cache, uint32_t unit) {
    const uint64_t at = cache->window_offset + uint64_t{unit} * cache->unit_size;
    return QlRoundUp(at + cache->bits_size, cache->sector_align);
}

// True when every bitmap whose new bits the write-back held back may wait in
// the store: its alignment units end before the one that holds the end of
// the block data (a footer goes there, and new blocks behind it, which the
// store's older copy must never cover).
bool WindowBitsCanWait(const VhdCache *cache) {
    const uint64_t limit = cache->append_offset - cache->append_offset % cache->sector_align;
    for (uint32_t unit = 0; unit < cache->unit_count; ++unit) {
        if (SavedFlag(cache, unit) != 0 && BitsSpanEnd(cache, unit) > limit) return false;
    }
    return true;
}

// The window is given up with new bits that its write-back held back: the
// alignment units that hold them (with 512-byte alignment the bitmap
// sectors themselves; else with the block data around them, as the window
// and the file now both hold it) join the store of waiting units, which
// writes them after the next device flush (a commit's, or its own when
// full), as it does for the bits of writes that bypass the window. Their data
// went out with the write-back just before, so the order holds, and a window
// move costs no device flush. The bytes of a unit in the store change in the
// file only through a window that loads them, and LoadUpTo writes the store's
// copy first; reads of bitmaps see it (VhdCacheRead).
QlStatus HandOverWindowBits(VhdCache *cache) {
    const uint32_t align = cache->sector_align;
    for (uint32_t unit = 0; unit < cache->unit_count; ++unit) {
        uint8_t &flag = SavedFlag(cache, unit);
        if (flag == 0) continue;
        const uint64_t bits_at = cache->window_offset + uint64_t{unit} * cache->unit_size;
        for (uint64_t piece = BitsSpanStart(cache, unit); piece < BitsSpanEnd(cache, unit); piece += align) {
            // Only units whose bitmap bytes changed wait.
            const uint64_t from = std::max(piece, bits_at);
            const uint64_t to = std::min(piece + align, bits_at + cache->bits_size);
            if (std::memcmp(WindowBits(cache, unit) + (from - bits_at), SavedBits(cache, unit) + (from - bits_at),
                            QlBoundedSize(to - from)) == 0) {
                continue;
            }
            QL_TRY(VhdCacheDeferBits(cache, piece, 0, align, cache->buffer.data() + (piece - cache->window_offset)));
        }
        flag = 0;
    }
    cache->window_bits_pending = false;
    return QL_SUCCESS();
}

}  // namespace

// Bitmap sectors of bypassing writes keep waiting for a commit's barrier (or
// a full store), and so do the window's where they can, so that window moves
// do not each need one.
QlStatus VhdCacheFlush(VhdCache *cache) {
    QL_TRY(VhdCacheWriteBack(cache));
    if (!cache->window_bits_pending) return QL_SUCCESS();
    if (WindowBitsCanWait(cache)) return HandOverWindowBits(cache);
    QL_TRY(Barrier(cache));
    return VhdCacheWriteBits(cache);
}

namespace {

// The device's last sector takes the footer; the rest of its alignment unit stays as it is.
QlStatus WriteDeviceFooter(VhdCache *cache, uint8_t *unit) {
    const uint32_t align = cache->sector_align;
    const uint64_t start = DeviceDataEnd(cache);
    const auto within = static_cast<uint32_t>(cache->footer_offset - start);
    uint32_t got = 0;
    QL_TRY(QlVhdFileSeek(cache->file, start));
    QL_TRY(QlVhdFileRead(cache->file, unit, align, &got));
    if (got < within + kFooterSize) return QL_CHECK_FAILED();
    std::memcpy(unit + within, cache->footer, kFooterSize);
    QL_TRY(QlVhdFileSeek(cache->file, start));
    return QlVhdFileWrite(cache->file, unit, align);
}

}  // namespace

QlStatus VhdCacheWriteTrailingFooter(VhdCache *cache) {
    const uint32_t align = cache->sector_align;
    QlPageBuffer unit(align);
    if (!unit) return QL_NO_MEMORY();
    if (!QlVhdFileCanBeCut(*cache->file)) return WriteDeviceFooter(cache, unit.data());
    const uint64_t end = cache->append_offset;
    const uint32_t used = static_cast<uint32_t>(end % align);
    const uint64_t start = end - used;
    uint32_t got = 0;
    if (used > 0) {
        QL_TRY(QlVhdFileSeek(cache->file, start));
        QL_TRY(QlVhdFileRead(cache->file, unit.data(), align, &got));
    }
    std::memset(unit.data() + std::min(used, got), 0, align - std::min(used, got));
    std::memcpy(unit.data() + align - kFooterSize, cache->footer, kFooterSize);
    QL_TRY(QlVhdFileSeek(cache->file, start));
    cache->file_end = std::max(cache->file_end, start + align);
    const bool shortens = cache->file_end > start + align;
    QL_TRY(QlVhdFileWrite(cache->file, unit.data(), align));
    // A cut that shortens the file (blocks written back but never named by a
    // BAT lie behind) waits for the new footer to be durable: the file must
    // not end in those blocks' bytes.
    if (shortens) QL_TRY(Barrier(cache));
    QL_TRY(QlVhdFileSetEnd(cache->file, start + align));
    cache->file_end = start + align;
    cache->footer_offset = start + align - kFooterSize;
    cache->gap_start = cache->footer_offset;
    return QL_SUCCESS();
}

bool VhdCacheCanTransferShared(const VhdCache *cache, uint64_t unit_offset, const void *memory) {
    const bool memory_fits = !cache->file->direct || reinterpret_cast<uintptr_t>(memory) % cache->sector_align == 0;
    return memory_fits && VhdCacheCanWriteThrough(cache, unit_offset);
}

QlStatus VhdCacheReadShared(const VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length,
                            uint8_t *destination) {
    uint32_t got = 0;
    QL_TRY(QlVhdFileReadAt(cache->file, unit_offset + within, destination, length, &got));
    std::memset(destination + got, 0, length - got);
    return QL_SUCCESS();
}

QlStatus VhdCacheWriteShared(const VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length,
                             const uint8_t *source) {
    return QlVhdFileWriteAt(cache->file, unit_offset + within, source, length);
}

uint8_t *VhdCacheUnit(VhdCache *cache) {
    return cache->buffer.data() + size_t{cache->current_unit} * cache->unit_size;
}

uint64_t VhdCacheUnitOffset(const VhdCache *cache) {
    return cache->window_offset + uint64_t{cache->current_unit} * cache->unit_size;
}

QlStatus VhdCacheForgetWindow(VhdCache *cache) {
    if (cache->dirty_units != 0 || VhdCacheBitsPending(cache)) return QL_CHECK_FAILED();
    cache->window_offset = 0;
    cache->loaded_end = 0;
    return QL_SUCCESS();
}

void VhdCacheRelease(VhdCache *cache) {
    cache->buffer.reset();
    cache->bounce.reset();
    cache->saved_bits.reset();
    cache->window_bits_pending = false;
    cache->pending.reset();
    cache->pending_slots = 0;
    cache->pending_count = 0;
    cache->capacity = 0;
    cache->window_offset = 0;
    cache->loaded_end = 0;
    cache->dirty_units = 0;
}

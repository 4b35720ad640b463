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
    return QL_SUCCESS();
}

bool WindowHolds(const VhdCache *cache, uint64_t offset) {
    return cache->window_offset != 0 && offset >= cache->window_offset &&
           offset + cache->unit_size <= cache->window_offset + cache->capacity &&
           (offset - cache->window_offset) % cache->unit_size == 0;
}

// Makes the window mirror the file up to `end` (rounded up to the
// alignment), reading only what is not loaded yet: a window is filled as its
// units are used, not all at once. Behind the end of the block data it holds
// zeros, also where the aligned read brought in a trailing footer.
QlStatus LoadUpTo(VhdCache *cache, uint64_t end) {
    const uint32_t align = cache->sector_align;
    end = std::min(QlRoundUp(end, align), cache->window_offset + QlRoundUp(cache->capacity, align) + align);
    if (end <= cache->loaded_end) return QL_SUCCESS();
    uint8_t *at = cache->buffer.data() + (cache->loaded_end - cache->window_offset);
    const uint64_t live_end = std::clamp(cache->append_offset, cache->loaded_end, end);
    uint32_t got = 0;
    if (live_end > cache->loaded_end) {
        QL_TRY(QlOsSeekFile(cache->file, cache->loaded_end));
        QL_TRY(QlOsReadFile(cache->file, at, static_cast<uint32_t>(QlRoundUp(live_end - cache->loaded_end, align)), &got));
    }
    const uint64_t keep = std::min<uint64_t>(live_end - cache->loaded_end, got);
    std::memset(at + keep, 0, end - cache->loaded_end - keep);
    cache->loaded_end = end;
    return QL_SUCCESS();
}

// Re-bases the window so that the block at `offset` is one of its units. The
// start steps back whole units until it is aligned, never into the metadata.
QlStatus VhdCacheMoveWindow(VhdCache *cache, uint64_t offset) {
    QL_TRY(VhdCacheFlush(cache));
    QL_TRY(EnsureBuffer(cache));
    uint64_t start = offset;
    uint32_t unit = 0;
    while (start % cache->sector_align != 0) {
        if (unit + 1 >= cache->unit_count || start < cache->data_start + cache->unit_size) {
            cache->window_offset = 0;
            return QL_CHECK_FAILED();
        }
        start -= cache->unit_size;
        ++unit;
    }
    cache->window_offset = start;
    cache->loaded_end = start;
    cache->current_unit = unit;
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
        QL_TRY(QlOsReadFileAt(cache->file, offset, destination, length, &got));
        std::memset(destination + got, 0, length - got);
        return QL_SUCCESS();
    }
    QL_TRY(EnsureStaging(cache));
    while (length > 0) {
        const uint32_t skew = static_cast<uint32_t>(offset % align);
        const uint32_t piece = std::min(length, kStagingPiece);
        const auto span = static_cast<uint32_t>(QlRoundUp(uint64_t{skew} + piece, align));
        uint32_t got = 0;
        QL_TRY(QlOsSeekFile(cache->file, offset - skew));
        QL_TRY(QlOsReadFile(cache->file, cache->bounce.data(), span, &got));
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
    if (Aligned(cache, offset, length, source)) {
        QL_TRY(QlOsSeekFile(cache->file, offset));
        return QlOsWriteFile(cache->file, source, length);
    }
    QL_TRY(EnsureStaging(cache));
    while (length > 0) {
        const uint32_t piece = std::min(length, kStagingPiece);
        std::memcpy(cache->bounce.data(), source, piece);
        QL_TRY(QlOsSeekFile(cache->file, offset));
        QL_TRY(QlOsWriteFile(cache->file, cache->bounce.data(), piece));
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

// Writes window bytes back to the file. From `fresh` on the file holds
// nothing yet (it ends there, or a write-back of this flush put its footer
// further on), so all-zero pieces are skipped: the file reads zeros there
// all the same. The order of the pieces that are written does not change.
QlStatus WriteBack(VhdCache *cache, uint64_t offset, uint64_t length, const uint8_t *source, uint64_t fresh) {
    const uint64_t end = offset + length;
    uint64_t at = offset;
    while (at < end) {
        uint64_t run_end = std::max(at, std::min(end, QlRoundUp(fresh, kHolePiece)));
        if (run_end == at) {
            // Inside the fresh part: a run of pieces that hold data, then its zero pieces are passed over.
            const uint64_t piece_end = std::min(end, at - at % kHolePiece + kHolePiece);
            if (AllZero(source + (at - offset), piece_end - at)) {
                at = piece_end;
                continue;
            }
            run_end = piece_end;
            while (run_end < end) {
                const uint64_t next = std::min(end, run_end + kHolePiece);
                if (AllZero(source + (run_end - offset), next - run_end)) break;
                run_end = next;
            }
        }
        QL_TRY(WriteFile(cache, at, static_cast<uint32_t>(run_end - at), source + (at - offset)));
        at = run_end;
    }
    // Advisory: a failure here leaves the data for the next flush, which reports its own errors.
    if (cache->early_write_back) (void)QlOsStartWriteBack(cache->file, offset, length);
    return QL_SUCCESS();
}

void MarkDirty(VhdCache *cache) { cache->dirty_units = std::max(cache->dirty_units, cache->current_unit + 1); }

}  // namespace

QlStatus VhdCacheInit(VhdCache *cache, uint32_t unit_count, uint32_t sector_align, QlOsFile *file, uint32_t unit_size,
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
    QL_TRY(QlOsGetFileSize(file, &cache->file_end));
    if (uint64_t{MinimumUnits(unit_size, sector_align)} * unit_size + sector_align > UINT32_MAX) return QL_NO_MEMORY();
    if (cache->unit_count == 0) return QL_SUCCESS();  // sized on first use
    return EnsureBuffer(cache);
}

QlStatus VhdCacheLookup(VhdCache *cache, uint64_t offset, bool for_read) {
    QL_TRY(Select(cache, offset));
    if (!for_read) MarkDirty(cache);
    return QL_SUCCESS();
}

QlStatus VhdCacheRead(VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length, uint8_t *destination) {
    if (WindowHolds(cache, unit_offset) && unit_offset + within + length <= cache->loaded_end) {
        std::memcpy(destination, cache->buffer.data() + (unit_offset - cache->window_offset) + within, length);
        return QL_SUCCESS();
    }
    return ReadFile(cache, unit_offset + within, length, destination);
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
    return QL_SUCCESS();
}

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
    const uint64_t fresh = cache->file_end;  // taken before the footer below moves the end
    // As in a write-back over the trailing footer, the new footer goes out
    // first, behind the new unit, so that the file ends in a valid footer
    // whatever part of the unit lands; the BAT entry comes only with the next
    // metadata write-back. The footer's own write extends the file: a cut of
    // the length that could land without the footer would end it in zeros.
    const uint64_t end = start + cache->unit_size;
    cache->append_offset = end;
    QlStatus status = WriteFile(cache, end, kFooterSize, cache->footer);
    if (!QlFailed(status)) {
        cache->footer_offset = end;
        status = WriteBack(cache, start, bitmap_size, bitmap, fresh);
    }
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

QlStatus VhdCacheFlush(VhdCache *cache) {
    if (cache->dirty_units == 0) return QL_SUCCESS();
    const uint32_t align = cache->sector_align;
    const uint64_t length = QlRoundUp(uint64_t{cache->dirty_units} * cache->unit_size, align);
    const uint64_t fresh = cache->file_end;  // taken before the footer below moves the end
    if (cache->window_offset + length <= cache->footer_offset) {
        QL_TRY(WriteBack(cache, cache->window_offset, length, cache->buffer.data(), fresh));
        cache->dirty_units = 0;
        return QL_SUCCESS();
    }
    // The blocks reach the place of the trailing footer: the new footer goes
    // out first, at its final place, so that the file ends in a valid footer
    // whatever part of the blocks lands (a full disk, a crash).
    const uint64_t end = cache->append_offset;
    if (end < cache->window_offset || end - cache->window_offset > cache->capacity) {
        QL_TRY(VhdCacheWriteTrailingFooter(cache));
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
    if (!QlFailed(status) && tail > cache->window_offset) {
        status = WriteBack(cache, cache->window_offset, tail - cache->window_offset, cache->buffer.data(), fresh);
    }
    std::memset(slot, 0, kFooterSize);  // behind the end of data the window stays zero
    QL_TRY(status);
    cache->dirty_units = 0;
    cache->footer_offset = tail + align - kFooterSize;
    return QL_SUCCESS();
}

QlStatus VhdCacheWriteTrailingFooter(VhdCache *cache) {
    const uint32_t align = cache->sector_align;
    QlPageBuffer unit(align);
    if (!unit) return QL_NO_MEMORY();
    const uint64_t end = cache->append_offset;
    const uint32_t used = static_cast<uint32_t>(end % align);
    const uint64_t start = end - used;
    uint32_t got = 0;
    if (used > 0) {
        QL_TRY(QlOsSeekFile(cache->file, start));
        QL_TRY(QlOsReadFile(cache->file, unit.data(), align, &got));
    }
    std::memset(unit.data() + std::min(used, got), 0, align - std::min(used, got));
    std::memcpy(unit.data() + align - kFooterSize, cache->footer, kFooterSize);
    QL_TRY(QlOsSeekFile(cache->file, start));
    cache->file_end = std::max(cache->file_end, start + align);
    QL_TRY(QlOsWriteFile(cache->file, unit.data(), align));
    QL_TRY(QlOsSetEndOfFile(cache->file, start + align));
    cache->file_end = start + align;
    cache->footer_offset = start + align - kFooterSize;
    return QL_SUCCESS();
}

bool VhdCacheCanTransferShared(const VhdCache *cache, uint64_t unit_offset, const void *memory) {
    const bool memory_fits = !cache->file->direct || reinterpret_cast<uintptr_t>(memory) % cache->sector_align == 0;
    return memory_fits && VhdCacheCanWriteThrough(cache, unit_offset);
}

QlStatus VhdCacheReadShared(const VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length,
                            uint8_t *destination) {
    uint32_t got = 0;
    QL_TRY(QlOsReadFileAt(cache->file, unit_offset + within, destination, length, &got));
    std::memset(destination + got, 0, length - got);
    return QL_SUCCESS();
}

QlStatus VhdCacheWriteShared(const VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length,
                             const uint8_t *source) {
    return QlOsWriteFileAt(cache->file, unit_offset + within, source, length);
}

uint8_t *VhdCacheUnit(VhdCache *cache) {
    return cache->buffer.data() + size_t{cache->current_unit} * cache->unit_size;
}

uint64_t VhdCacheUnitOffset(const VhdCache *cache) {
    return cache->window_offset + uint64_t{cache->current_unit} * cache->unit_size;
}

void VhdCacheRelease(VhdCache *cache) {
    cache->buffer.reset();
    cache->bounce.reset();
    cache->capacity = 0;
    cache->window_offset = 0;
    cache->loaded_end = 0;
    cache->dirty_units = 0;
}

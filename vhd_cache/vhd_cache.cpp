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

// Allocates the window (and the footer scratch) on first use.
QlStatus EnsureBuffer(VhdCache *cache) {
    if (cache->buffer) return QL_SUCCESS();
    cache->unit_count = std::max(cache->unit_count, MinimumUnits(cache->unit_size, cache->sector_align));
    const uint64_t capacity = uint64_t{cache->unit_count} * cache->unit_size;
    if (capacity + cache->sector_align > UINT32_MAX) return QL_NO_MEMORY();
    QlPageBuffer buffer(static_cast<size_t>(capacity + cache->sector_align));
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

// Loads the window so that the block at `offset` is one of its units. The
// start steps back whole units until it is aligned, never into the metadata.
QlStatus MoveWindow(VhdCache *cache, uint64_t offset) {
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
    uint8_t *buffer = cache->buffer.data();
    const uint64_t live = cache->append_offset > start ? std::min<uint64_t>(cache->append_offset - start, cache->capacity) : 0;
    uint32_t got = 0;
    if (live > 0) {
        const QlStatus seek = QlOsSeekFile(cache->file, start);
        const QlStatus read = QlFailed(seek) ? seek
                                             : QlOsReadFile(cache->file, buffer,
                                                            static_cast<uint32_t>(QlRoundUp(live, cache->sector_align)), &got);
        if (QlFailed(read)) {
            cache->window_offset = 0;  // the buffer no longer mirrors the file
            return read;
        }
    }
    // Everything behind the end of the block data reads as zero, also a footer that the aligned read brought in.
    const size_t keep = std::min<uint64_t>(live, got);
    std::memset(buffer + keep, 0, cache->capacity + cache->sector_align - keep);
    cache->window_offset = start;
    cache->current_unit = unit;
    return QL_SUCCESS();
}

QlStatus Select(VhdCache *cache, uint64_t offset) {
    if (WindowHolds(cache, offset)) {
        cache->current_unit = static_cast<uint32_t>((offset - cache->window_offset) / cache->unit_size);
        return QL_SUCCESS();
    }
    return MoveWindow(cache, offset);
}

// Reads file bytes through the staging buffer where the handle needs aligned
// transfers; bytes behind the end of the file read as zero.
QlStatus ReadFile(VhdCache *cache, uint64_t offset, uint32_t length, uint8_t *destination) {
    constexpr uint32_t kPiece = 1u << 20;
    const uint32_t align = cache->sector_align;
    if (offset % align == 0 && length % align == 0 && reinterpret_cast<uintptr_t>(destination) % align == 0) {
        uint32_t got = 0;  // aligned already: no staging copy
        QL_TRY(QlOsSeekFile(cache->file, offset));
        QL_TRY(QlOsReadFile(cache->file, destination, length, &got));
        std::memset(destination + got, 0, length - got);
        return QL_SUCCESS();
    }
    if (!cache->bounce) {
        QlPageBuffer bounce(kPiece + 2 * align);
        if (!bounce) return QL_NO_MEMORY();
        cache->bounce = std::move(bounce);
    }
    while (length > 0) {
        const uint32_t skew = static_cast<uint32_t>(offset % align);
        const uint32_t piece = std::min(length, kPiece);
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
    if (WindowHolds(cache, unit_offset)) {
        std::memcpy(destination, cache->buffer.data() + (unit_offset - cache->window_offset) + within, length);
        return QL_SUCCESS();
    }
    return ReadFile(cache, unit_offset + within, length, destination);
}

QlStatus VhdCacheAppend(VhdCache *cache) {
    QL_TRY(Select(cache, cache->append_offset));
    MarkDirty(cache);
    cache->append_offset += cache->unit_size;
    return QL_SUCCESS();
}

QlStatus VhdCacheFlush(VhdCache *cache) {
    if (cache->dirty_units == 0) return QL_SUCCESS();
    uint64_t length = QlRoundUp(uint64_t{cache->dirty_units} * cache->unit_size, cache->sector_align);
    const bool covers_footer = cache->window_offset + length > cache->footer_offset;
    const uint64_t end = cache->append_offset;
    // When the blocks reach the place of the trailing footer, the new footer
    // goes out in the same write, so no moment passes without one.
    const bool footer_follows = covers_footer && end >= cache->window_offset && end - cache->window_offset <= cache->capacity;
    const uint64_t footer_at = end - end % cache->sector_align + cache->sector_align - kFooterSize;
    uint8_t *footer_slot = nullptr;
    if (footer_follows) {
        footer_slot = cache->buffer.data() + (footer_at - cache->window_offset);
        length = footer_at + kFooterSize - cache->window_offset;
        std::memcpy(footer_slot, cache->footer, kFooterSize);
    }
    QlStatus status = QlOsSeekFile(cache->file, cache->window_offset);
    if (!QlFailed(status)) status = QlOsWriteFile(cache->file, cache->buffer.data(), static_cast<uint32_t>(length));
    if (footer_follows) std::memset(footer_slot, 0, kFooterSize);  // behind the end of data the window stays zero
    QL_TRY(status);
    cache->dirty_units = 0;
    if (footer_follows) {
        cache->footer_offset = footer_at;
        return QL_SUCCESS();
    }
    return covers_footer ? VhdCacheWriteTrailingFooter(cache) : QL_SUCCESS();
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
    QL_TRY(QlOsWriteFile(cache->file, unit.data(), align));
    QL_TRY(QlOsSetEndOfFile(cache->file, start + align));
    cache->footer_offset = start + align - kFooterSize;
    return QL_SUCCESS();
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
    cache->dirty_units = 0;
}

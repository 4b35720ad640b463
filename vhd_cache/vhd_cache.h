// Append cache: a window of whole blocks ("units": sector bitmap, then data)
// mirrored in memory, through which all block data of dynamic and
// differencing images moves; new blocks are claimed at its append offset.
// Owns: the window buffer, the append offset (end of block data), the
// place of the trailing footer, which it rewrites whenever a write-back
// covers the old one, and, for differencing images, the order in which
// sector bits reach the file (see VhdCacheOrderBitmaps). Write-backs leave
// the all-zero pieces of blocks behind the old end of the file as holes.
//
// Write order, so that a power cut that keeps any subset of the sectors
// written since the last device flush leaves an image that opens as it is:
// - the file always ends in a valid footer: a new trailing footer is made
//   durable (a device flush) before blocks cover the old one or a cut
//   shortens the file;
// - a set bit of a differencing block that the BAT on the file names reaches
//   the file only after a device flush made the data it exposes durable, so
//   that each sector reads its old or its new content.
// Barriers are device flushes only when device_flush is set
// (QLVHD_FLUSH_NONE clears it); the order of the writes is the same in every
// mode. On a block device the trailing footer stays in its last sector,
// blocks go in the space before it, and nothing is cut.
// May call: qlos_win, the image file (qlvhd/image_file.h), and the header-only
// layout helpers of qlvhd/vhd_format.h.
#pragma once

#include <cstdint>

#include "qlos_win/qlos_win.h"
#include "qlvhd/image_file.h"
#include "qlvhd/vhd_format.h"

struct VhdCache {
    QlVhdFile *file = nullptr;      // the image's handle (owned by the image)
    uint32_t unit_size = 0;        // bitmap_size + block_size
    QlPageBuffer buffer;           // capacity + 2 * sector_align bytes, or none
    uint32_t capacity = 0;         // unit_count * unit_size; 0 without a buffer
    uint32_t unit_count = 0;       // units the window holds once it has a buffer
    uint32_t sector_align = 0;     // I/O alignment of the image
    uint64_t window_offset = 0;    // file offset mirrored by buffer[0]; 0: no window
    uint64_t loaded_end = 0;       // the window mirrors the file from window_offset up to here
    uint64_t touched_end = 0;      // buffer bytes from here on were never loaded: still fresh zero pages
    uint32_t current_unit = 0;     // unit selected by the last lookup or append
    uint64_t append_offset = 0;    // where the next new block goes
    uint32_t dirty_units = 0;      // units from the window start that write-back writes
    uint64_t data_start = 0;       // first byte behind the metadata region
    uint64_t footer_offset = 0;    // where the trailing footer lies in the file now
    uint64_t file_end = 0;         // the file's length: what lies behind it was never written
    uint64_t gap_start = 0;        // [gap_start, footer_offset) was never written (room that a footer
                                   // written ahead keeps for blocks); none when not below footer_offset
    const uint8_t *footer = nullptr;  // 512 bytes: the footer copy as it stands at offset 0
    QlPageBuffer bounce;           // aligned staging for reads that miss the window
    bool early_write_back = false; // start the device on each write-back (advisory)
    bool device_flush = true;      // barriers flush the device; false: they only keep the order
    uint64_t coming_units = 0;     // new units the caller is about to append (VhdCacheExpectUnits)
    uint32_t bits_size = 0;        // bitmap bytes per unit whose new bits follow their data; 0: unordered
    uint64_t exposed_end = 0;      // units below this are named by the BAT that the file holds
    QlPageBuffer saved_bits;       // per window unit: its bitmap as the file holds it; then a flag byte per unit
    bool window_bits_pending = false;  // window bitmaps written back without their new bits
    // Bitmap sectors of writes that bypassed the window, waiting for a device
    // flush; reads see them. Allocated on first use: pending_slots sectors of
    // 512 bytes, then the file offset of each.
    QlPageBuffer pending;
    uint32_t pending_slots = 0;
    uint32_t pending_count = 0;
};

// Sets the cache up; the buffer is allocated lazily on first use when
// unit_count is 0 (QL_VHD_CACHE_SIZE overrides unit_count). data_start is the
// end of the metadata region, footer_offset where the trailing footer lies.
[[nodiscard]] QlStatus VhdCacheInit(VhdCache *cache, uint32_t unit_count, uint32_t sector_align, QlVhdFile *file,
                                    uint32_t unit_size, uint64_t end_offset, uint64_t data_start,
                                    uint64_t footer_offset, const uint8_t *footer);
// Where windows start, for units of `unit_size` behind the metadata region
// (which ends at `data_start`) moved in transfers aligned to `sector_align`:
// a window that holds the unit at a file offset starts at that offset stepped
// back whole units until it is aligned, never into the metadata region. A
// unit without such a start (off every aligned grid of units, or too close
// behind the metadata) cannot be used with those transfers: the image must
// then move smaller ones.
class VhdCacheWindowRule {
  public:
    VhdCacheWindowRule(uint32_t unit_size, uint32_t sector_align, uint64_t data_start);
    // The window start for the unit at `offset`; false when there is none.
    [[nodiscard]] bool Start(uint64_t offset, uint64_t *start) const;
    // Whether the unit at `offset` has a window start (cheap: for many offsets).
    [[nodiscard]] bool Reachable(uint64_t offset) const;

  private:
    uint32_t unit_size_;
    uint32_t sector_align_;
    uint64_t data_start_;
    uint32_t most_steps_;  // an aligned start, if any, lies within this many steps back
    uint32_t grain_;       // offsets that are no multiple of it have none
    uint64_t clear_from_;  // from here on the metadata region is out of reach of every step back
};
// Selects the unit of the block whose bitmap starts at file offset `offset`.
[[nodiscard]] QlStatus VhdCacheLookup(VhdCache *cache, uint64_t offset, bool for_read);
// Reads `length` bytes from `within` bytes into the unit at file offset
// `unit_offset`: from the window when it holds that unit, else straight from
// the file, leaving the window where it is (a read never loads a window).
[[nodiscard]] QlStatus VhdCacheRead(VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length,
                                    uint8_t *destination);
// True when bytes of the unit at `unit_offset` may be written straight to
// the file (sector-aligned image, unit not mirrored by the window).
[[nodiscard]] bool VhdCacheCanWriteThrough(const VhdCache *cache, uint64_t unit_offset);
// Writes whole sectors into the unit in the file, bypassing the window.
[[nodiscard]] QlStatus VhdCacheWriteThrough(VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length,
                                            const uint8_t *source);
// Differencing images: a set bit exposes its sector, so new bits of a unit
// that the BAT on the file names reach the file only after a device flush
// has made the data they expose durable. Bits of units that no BAT on the
// file names yet need no order: that BAT follows a flush. Idempotent.
void VhdCacheOrderBitmaps(VhdCache *cache, uint32_t bitmap_size);
// The BAT written to the file now names every unit up to the append offset.
void VhdCacheExposeAll(VhdCache *cache);
// True when bits set in the unit at `unit_offset` must wait for a device
// flush after its data (ordered bitmaps, unit named by the file's BAT).
[[nodiscard]] bool VhdCacheBitsExpose(const VhdCache *cache, uint64_t unit_offset);
// Bitmap sectors (whole alignment units at `within` of the unit) whose new
// bits expose sectors, set by a write that bypassed the window (or handed on
// by a window that is given up, VhdCacheFlush), whose data the file holds: they wait,
// and reach the file after the next device flush (a commit's, or one of
// their own when the store is full), so that many such writes share one.
[[nodiscard]] QlStatus VhdCacheDeferBits(VhdCache *cache, uint64_t unit_offset, uint32_t within, uint32_t length,
                                         const uint8_t *bits);
// Writes the dirty units back; exposing units go out with the bitmaps the
// file holds, their new bits stay pending (VhdCacheBitsPending). A trailing
// footer follows when the write covered the old one.
[[nodiscard]] QlStatus VhdCacheWriteBack(VhdCache *cache);
[[nodiscard]] inline bool VhdCacheBitsPending(const VhdCache *cache) {
    return cache->window_bits_pending || cache->pending_count != 0;
}
// Writes the pending bits; only after a device flush that followed the write-back.
[[nodiscard]] QlStatus VhdCacheWriteBits(VhdCache *cache);
// True when one more unit fits: on a block device blocks end before the
// alignment unit of the trailing footer; a file grows.
[[nodiscard]] bool VhdCacheRoomForUnit(const VhdCache *cache);
// True when whole sectors of the unit at `unit_offset` may move between the
// file and `memory` by the two calls below while other threads do the same:
// the window does not mirror the unit (as for VhdCacheCanWriteThrough) and
// the handle takes the memory as it is. Holds until the window changes.
[[nodiscard]] bool VhdCacheCanTransferShared(const VhdCache *cache, uint64_t unit_offset, const void *memory);
// Reads or writes whole sectors of such a unit in the file; they change no
// state of the cache, so several threads may call them at once.
[[nodiscard]] QlStatus VhdCacheReadShared(const VhdCache *cache, uint64_t unit_offset, uint32_t within,
                                          uint32_t length, uint8_t *destination);
[[nodiscard]] QlStatus VhdCacheWriteShared(const VhdCache *cache, uint64_t unit_offset, uint32_t within,
                                           uint32_t length, const uint8_t *source);
// Selects a new unit at the append offset and advances it by one unit.
[[nodiscard]] QlStatus VhdCacheAppend(VhdCache *cache);
// The caller is about to append this many new units (a commit knows them):
// a footer that a whole unit moves goes ahead by as many as are still to
// come, so that one barrier serves them all. Each new unit counts one off.
void VhdCacheExpectUnits(VhdCache *cache, uint64_t units);
// True when a whole new unit may be written straight to the file (sector-sized transfers).
[[nodiscard]] bool VhdCacheCanAppendWhole(const VhdCache *cache);
// Writes a whole new unit (bitmap_size bytes of bitmap, then the data)
// straight to the file at the append offset, bypassing the window, and
// advances the append offset; `unit_offset` gets where the unit lies. A unit
// that would cover the trailing footer first moves it some units ahead
// (durable before the unit covers the old one), so that the units that
// follow need neither a footer nor a barrier; the next metadata write-back
// puts it back behind the last unit.
[[nodiscard]] QlStatus VhdCacheAppendWhole(VhdCache *cache, const uint8_t *bitmap, uint32_t bitmap_size,
                                           const uint8_t *data, uint64_t *unit_offset);
// Write-back, before the window is given up. New bits of the window that
// the write-back held back join the bitmap sectors of bypassing writes,
// which keep waiting; only where their alignment units would reach the one
// that holds the end of the block data do they go out after a barrier,
// together with every pending bit.
[[nodiscard]] QlStatus VhdCacheFlush(VhdCache *cache);
// Writes the trailing footer for the current append offset and cuts the file
// behind it (after a barrier, when that shortens the file); on a block
// device, rewrites it in the device's last sector.
[[nodiscard]] QlStatus VhdCacheWriteTrailingFooter(VhdCache *cache);
// The selected unit (valid until the next cache operation).
[[nodiscard]] uint8_t *VhdCacheUnit(VhdCache *cache);
// File offset of the selected unit.
[[nodiscard]] uint64_t VhdCacheUnitOffset(const VhdCache *cache);
// After a write-back that left nothing dirty or waiting: the window mirrors
// nothing from now on, so that the file's bytes may change under it (a
// discard punches them out). -1359 while anything is dirty or waiting.
[[nodiscard]] QlStatus VhdCacheForgetWindow(VhdCache *cache);
// Drops the buffer (dirty data included); writes nothing.
void VhdCacheRelease(VhdCache *cache);

// Image engine internals: the open-image object shared by open, close,
// sector I/O and creation, and the internal entry points between them.
// Owns: QlVhdImage, its metadata buffer, its cache and its parent chain.
// May call: vhd_cache, qlos_win, vhd_format.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "qlos_win/qlos_win.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/vhd_format.h"
#include "vhd_cache/vhd_cache.h"

// Sector bitmaps that an image keeps for reads (at most).
constexpr uint32_t kQlVhdBitmapSlots = 256;

struct QlVhdImage {
    uint32_t sector_align = 512;
    QlOsFile file;
    uint32_t meta_size = 0;
    QlPageBuffer meta;           // metadata region (dynamic/differencing) or footer copy (fixed)
    uint8_t *footer = nullptr;   // footer in use: meta
    uint8_t *header = nullptr;   // meta + 512
    uint32_t bat_size = 0;
    uint8_t *bat = nullptr;      // meta + Table Offset, big-endian entries
    uint32_t bitmap_size = 0;
    uint32_t block_size = 0;
    uint32_t block_sectors = 0;
    VhdCache cache;
    bool read_only = false;
    QlVhdImage *parent = nullptr;

    uint32_t disk_type = 0;       // footer's Disk Type, taken at open
    uint64_t current_size = 0;    // footer's Current Size, taken at open
    uint32_t max_table_entries = 0;
    bool open_complete = false;   // only a fully opened image is ever written back
    bool changed = false;         // written since the last metadata write-back
    bool device_flush = true;     // flush and close wait for the device (QlVhdSetFlushMode)
    QlOsFileId file_id;           // for recognising a chain that loops
    QlPageBuffer compare;         // parent data compared before a differencing block is allocated
    QlPageBuffer full_bitmap;     // the bitmap of a block whose sectors are all present
    QlPageBuffer bitmaps;         // cached sector bitmaps of differencing blocks, one slot each
    std::array<uint64_t, kQlVhdBitmapSlots> bitmap_tags{};  // unit offset each slot holds
};

[[nodiscard]] inline bool QlVhdIsFixed(const QlVhdImage *image) { return image->disk_type == kVhdDiskFixed; }
[[nodiscard]] inline bool QlVhdIsDifferencing(const QlVhdImage *image) {
    return image->disk_type == kVhdDiskDifferencing;
}

// Deepest parent chain that open follows.
constexpr unsigned kQlVhdMaxChainDepth = 256;

// Reads a byte range of the virtual disk (any kind); the part past Current
// Size reads as zeros. Used for parents, whatever their kind and block size.
[[nodiscard]] QlStatus QlVhdReadRange(QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint64_t length);

// A UTF-16 path area (little- or big-endian) as UTF-8, up to its first zero unit.
[[nodiscard]] std::string QlVhdUtf16ToUtf8(std::span<const uint8_t> bytes, bool big_endian);
// A relative parent locator (".\\name", either slash) read from the child's own folder.
[[nodiscard]] std::string QlVhdResolveRelative(const std::string &child_path, std::string relative);

// Writes the metadata back: footer stamp, metadata region, trailing footer,
// file cut. Only for writable, fully opened images.
[[nodiscard]] QlStatus QlVhdWriteMetadata(QlVhdImage *image);

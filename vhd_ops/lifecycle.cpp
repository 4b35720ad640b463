// Shared internals of commit, resize and compact.
#include "vhd_ops/lifecycle.h"

#include <algorithm>
#include <cstring>

namespace vhd_ops {

void ImageReleaser::operator()(QlVhdImage *image) const noexcept {
    if (image == nullptr) return;
    image->open_complete = false;  // close writes nothing back
    QlVhdClose(image);
}

QlStatus OpenForOperation(const char *path, OpImage *image) {
    VhdOpsImage opened;
    const QlStatus status = VhdOpsOpenExclusive(path, 1, &opened);
    // Handed over even after a failure, so that whatever was opened is released by ImageReleaser,
    // without write-back; the reset below then leaves the caller a null image.
    image->reset(opened.release());
    if (QlFailed(status)) image->reset();
    return status;
}

QlStatus ReadAt(QlVhdImage *image, uint64_t offset, std::span<uint8_t> bytes) {
    return QlVhdFileReadWhole(&image->file, offset, bytes);
}

QlStatus WriteAt(QlVhdImage *image, uint64_t offset, std::span<const uint8_t> bytes) {
    return QlVhdFileWriteWhole(&image->file, offset, bytes);
}

QlStatus Sync(QlVhdImage *image) { return QlVhdFileFlush(&image->file); }

bool AllZero(const uint8_t *bytes, size_t length) {
    return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

std::vector<Extent> LocatorAreas(const QlVhdImage *image, uint64_t file_size) {
    std::vector<Extent> areas;
    for (size_t i = 0; i < vhd_header::kParentLocatorCount; ++i) {
        const uint8_t *entry = image->header + vhd_header::kParentLocators + i * vhd_locator::kSize;
        if (load_be32(entry + vhd_locator::kPlatformCode) == 0) continue;
        const uint64_t offset = load_be64(entry + vhd_locator::kDataOffset);
        const uint64_t length = std::max(load_be32(entry + vhd_locator::kDataSpace), load_be32(entry + vhd_locator::kDataLength));
        if (length == 0 || offset >= file_size) continue;
        // An area that runs past the end is cut: offset 9900 with length 512 in a file of 10000
        // bytes gives 100.
        areas.push_back({offset, std::min(length, file_size - offset)});
    }
    std::sort(areas.begin(), areas.end(), [](const Extent &a, const Extent &b) { return a.offset < b.offset; });
    return areas;
}

std::vector<Unit> AllocatedUnits(const QlVhdImage *image) {
    std::vector<Unit> units;
    for (uint32_t i = 0; i < image->max_table_entries; ++i) {
        const uint32_t entry = load_be32(image->bat + size_t{i} * 4);
        if (entry != kVhdBatUnused) units.push_back({i, uint64_t{entry} * kVhdSector});
    }
    // File order can differ from block order: with entry 100 for block 0 and 20 for block 1, block
    // 1 comes first, at byte 10240.
    std::sort(units.begin(), units.end(), [](const Unit &a, const Unit &b) { return a.offset < b.offset; });
    return units;
}

// Memory changes before the file and stays changed if the write fails. Block 300 lies at byte 1200
// of the BAT, so the 512 bytes from 1024 are written.
QlStatus StoreBatEntry(QlVhdImage *image, uint32_t block, uint32_t entry) {
    store_be32(image->bat + size_t{block} * 4, entry);
    const uint64_t sector = size_t{block} * 4 / kVhdSector * kVhdSector;
    // `meta` mirrors the file from offset 0, so a distance within it is a file offset.
    const uint64_t at = static_cast<uint64_t>(image->bat - image->meta.data()) + sector;
    return WriteAt(image, at, {image->bat + sector, kVhdSector});
}

QlStatus WriteBat(QlVhdImage *image) {
    const uint64_t at = static_cast<uint64_t>(image->bat - image->meta.data());
    return WriteAt(image, at, {image->bat, image->bat_size});
}

QlStatus WriteHeaderFirstSector(QlVhdImage *image) {
    uint8_t *header = image->header;
    // The checksum covers the whole header, though one sector is written; its field lies in that
    // sector.
    store_be32(header + vhd_header::kChecksum, VhdStructChecksum({header, vhd_header::kSize}, vhd_header::kChecksum));
    return WriteAt(image, vhd_header::kFileOffset, {header, kVhdSector});
}

QlStatus WriteFooterAt(QlVhdImage *image, uint64_t offset, const uint8_t *footer) {
    return WriteAt(image, offset, {footer, vhd_footer::kSize});
}

QlStatus EndDataAt(QlVhdImage *image, uint64_t end) {
    QlOsFileEnd file_end;
    QL_TRY(QlVhdFileGetEnd(&image->file, &file_end));
    if (!file_end.can_cut) {
        // A device keeps its size and its footer's place; the room behind `end` is free for blocks.
        if (end > file_end.footer_pin) return QL_STATUS(kQlDiskFull);
        QL_TRY(WriteFooterAt(image, file_end.footer_pin, image->footer));
        QL_TRY(Sync(image));
        image->cache.append_offset = end;
        image->cache.footer_offset = file_end.footer_pin;
        return QL_SUCCESS();
    }
    QL_TRY(WriteFooterAt(image, end, image->footer));
    QL_TRY(Sync(image));
    QL_TRY(QlVhdFileSetEnd(&image->file, end + vhd_footer::kSize));
    QL_TRY(Sync(image));
    image->cache.append_offset = end;
    image->cache.footer_offset = end;
    return QL_SUCCESS();
}

QlStatus Progress::Report(uint64_t done) {
    // The capped value is kept, so Advance continues from it: with a total of 100, Report(120)
    // stores 100.
    done_ = std::min(done, report_.total());
    return report_.Report(done_);
}

}  // namespace vhd_ops

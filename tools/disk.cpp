#include "tools/disk.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/tool_error.h"
#include "tools/units.h"
#include "tools/vhd_layout.h"

namespace {

// Cache window of each image the tool streams through, in bytes whatever the
// block size (4 blocks of 2 MiB; a single block of 256 MiB). Only new blocks
// pass through it (writes into allocated blocks go to the file), so a larger
// window buys nothing but memory.
constexpr uint64_t kCacheBytes = uint64_t{8} << 20;
// Longest single library transfer.
constexpr uint64_t kPiece = uint64_t{1} << 26;

}  // namespace

ImageHandle OpenImage(const std::string &path, bool writable, bool force_share, bool concurrent) {
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, static_cast<uint8_t>(writable ? 0 : 1), 0};
    // A forced share drops the lock only on a read-only open; with writable set the request is
    // ignored and the lock stays.
    const uint32_t flags = (force_share && !writable ? QLVHD_OPEN_NO_LOCK : 0u) | (concurrent ? QLVHD_OPEN_CONCURRENT : 0u);
    const QlVhdOpenExtras extras{sizeof(QlVhdOpenExtras), flags, kCacheBytes};
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpenWith(path.c_str(), &options, &extras, &image);
    // The handle owns the image before the status is looked at, so a throw on the next line closes
    // whatever the library returned; a null handle closes nothing.
    ImageHandle handle(image);
    ThrowOnOpenFailure(status, path, force_share && !writable);
    return handle;
}

// Exactly one of raw and image is set by the callers, and the other methods pick their path by
// testing raw_ alone.
Disk::Disk(std::string path, std::optional<OsFile> raw, ImageHandle image, uint64_t size)
    : path_(std::move(path)), raw_(std::move(raw)), image_(std::move(image)), size_(size) {}

Disk Disk::Open(const std::string &path, bool writable, bool concurrent, Content content) {
    const FileFormat format = content == Content::kRecognised ? RecogniseFile(path) : FileFormat{content == Content::kVhd};
    if (format.other != nullptr) RefuseOtherFormat(path, format, true);
    if (!format.vhd) {
        OsFile raw(path, writable ? OsFile::Mode::kReadWrite : OsFile::Mode::kRead);
        const uint64_t size = raw.Size();
        return Disk(path, std::move(raw), nullptr, size);
    }
    ImageHandle image = OpenImage(path, writable, false, concurrent);
    QlVhdGeometry geometry{};
    ThrowOnFailure(QlVhdGetSize(image.get(), &geometry), "get the size of", path);
    return Disk(path, std::nullopt, std::move(image), geometry.total_sectors * QLVHD_SECTOR_SIZE);
}

Disk Disk::CreateRaw(const std::string &path, uint64_t size) {
    OsFile raw(path, OsFile::Mode::kCreate);
    raw.Resize(size);
    return Disk(path, std::move(raw), nullptr, size);
}

void Disk::CheckRange(uint64_t offset, uint64_t length) const {
    if (offset > size_ || length > size_ - offset) {
        Fail("cannot reach", path_,
             "bytes " + std::to_string(offset) + " to " + std::to_string(offset + length) +
                 " lie past the end of its disk (" + std::to_string(size_) + " bytes)");
    }
}

void Disk::ReadSectors(uint64_t offset, std::span<uint8_t> buffer) {
    for (size_t done = 0; done < buffer.size();) {
        // A piece must fit the 32-bit length and stay a multiple of the sector size, which 64 MiB
        // does: 150 MiB goes as 64, 64 and 22.
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(kPiece, buffer.size() - done));
        ThrowOnFailure(QlVhdRead(image_.get(), buffer.data() + done, offset + done, length), "read", path_);
        done += length;
    }
}

void Disk::WriteSectors(uint64_t offset, std::span<const uint8_t> data) {
    for (size_t done = 0; done < data.size();) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(kPiece, data.size() - done));
        ThrowOnFailure(QlVhdWrite(image_.get(), data.data() + done, offset + done, length), "write", path_);
        done += length;
    }
}

// The library moves whole sectors; a range that is not sector-aligned goes
// through a bounce buffer of the sectors around it.
void Disk::Read(uint64_t offset, std::span<uint8_t> buffer) {
    CheckRange(offset, buffer.size());
    if (raw_) return raw_->ReadAt(offset, buffer);
    if (offset % QLVHD_SECTOR_SIZE == 0 && buffer.size() % QLVHD_SECTOR_SIZE == 0) return ReadSectors(offset, buffer);
    const uint64_t first = offset / QLVHD_SECTOR_SIZE * QLVHD_SECTOR_SIZE;
    std::vector<uint8_t> bounce(InMemory(SectorsFor(offset + buffer.size()) * QLVHD_SECTOR_SIZE - first));
    ReadSectors(first, bounce);
    std::memcpy(buffer.data(), bounce.data() + (offset - first), buffer.size());
}

bool Disk::Unallocated(uint64_t offset, uint64_t length) {
    CheckRange(offset, length);
    if (raw_ || length == 0) return false;
    uint64_t run = 0;
    uint8_t allocated = 1;
    ThrowOnFailure(QlVhdQueryAllocation(image_.get(), offset, length, &run, &allocated), "map", path_);
    // The answer covers the run that starts at offset, so a run shorter than the range says
    // nothing about the rest and counts as allocated.
    return allocated == 0 && run >= length;
}

void Disk::Write(uint64_t offset, std::span<const uint8_t> data) {
    CheckRange(offset, data.size());
    if (raw_) return raw_->WriteAt(offset, data);
    if (offset % QLVHD_SECTOR_SIZE == 0 && data.size() % QLVHD_SECTOR_SIZE == 0) return WriteSectors(offset, data);
    const uint64_t first = offset / QLVHD_SECTOR_SIZE * QLVHD_SECTOR_SIZE;
    std::vector<uint8_t> bounce(InMemory(SectorsFor(offset + data.size()) * QLVHD_SECTOR_SIZE - first));
    ReadSectors(first, bounce);
    std::memcpy(bounce.data() + (offset - first), data.data(), data.size());
    WriteSectors(first, bounce);
}

void Disk::WriteDiscardingZeros(uint64_t offset, std::span<const uint8_t> data) {
    CheckRange(offset, data.size());
    if (raw_) return raw_->WriteAt(offset, data);
    const auto zero_sector = [&](size_t at) {
        const uint64_t sector = offset + at;
        if (sector % QLVHD_SECTOR_SIZE != 0 || data.size() - at < QLVHD_SECTOR_SIZE) return false;
        return std::all_of(data.begin() + static_cast<ptrdiff_t>(at),
                           data.begin() + static_cast<ptrdiff_t>(at + QLVHD_SECTOR_SIZE), [](uint8_t b) { return b == 0; });
    };
    // Runs of whole zero sectors are discarded; what lies between them is written.
    for (size_t at = 0; at < data.size();) {
        size_t end = at;
        const bool zeros = zero_sector(at);
        if (zeros) {
            while (end < data.size() && zero_sector(end)) end += QLVHD_SECTOR_SIZE;
            ThrowOnFailure(QlVhdDiscard(image_.get(), offset + at, end - at, QLVHD_DISCARD_ZERO | QLVHD_DISCARD_FREE),
                           "discard in", path_);
        } else {
            end = static_cast<size_t>(std::min<uint64_t>(data.size(), (offset + at) / QLVHD_SECTOR_SIZE * QLVHD_SECTOR_SIZE + QLVHD_SECTOR_SIZE - offset));
            while (end < data.size() && !zero_sector(end)) end = std::min(data.size(), end + QLVHD_SECTOR_SIZE);
            Write(offset + at, data.subspan(at, end - at));
        }
        at = end;
    }
}

void Disk::SetDurable(bool durable) {
    durable_ = durable;
    if (raw_) return;
    const uint32_t mode = durable ? QLVHD_FLUSH_DEVICE | QLVHD_FLUSH_EARLY : QLVHD_FLUSH_NONE;
    ThrowOnFailure(QlVhdSetFlushMode(image_.get(), mode), "set the flush mode of", path_);
}

void Disk::Finished(uint64_t offset, uint64_t length) {
    // A VHD starts its write-backs itself (QLVHD_FLUSH_EARLY).
    if (durable_ && raw_) raw_->StartWriteBack(offset, length);
}

void Disk::Finish() {
    // A VHD is flushed even without durability, because the flush mode set earlier decides how far
    // the flush goes. A raw file has nothing left to hand over then, as its writes went straight
    // to the system.
    if (!raw_) return ThrowOnFailure(QlVhdFlush(image_.get()), "flush", path_);
    if (durable_) raw_->Flush();
}

bool IsZero(std::span<const uint8_t> bytes) {
    // Comparing the bytes with themselves shifted by one proves each equal to its neighbour, so a
    // zero first byte makes them all zero. An empty span counts as zero.
    return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

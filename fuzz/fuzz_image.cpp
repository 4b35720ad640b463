// Fuzz target: arbitrary bytes as an image file. The bytes are opened and
// used as an image (reads spread over the disk, writes, flush, close), then
// opened again as the parent of a well-formed differencing child that is
// read and written in turn. Nothing may crash, and a sector written inside
// one block must read back as written, whatever the file holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/vhd_format.h"

namespace {

constexpr uint32_t kProbe = 64 * 1024;
constexpr uint64_t kChildSectors = 2048;
constexpr uint32_t kChildBlockSectors = 32;
constexpr uint32_t kChildEntries = kChildSectors / kChildBlockSectors;
constexpr size_t kChildBat = VhdBatSize(kChildEntries);
constexpr size_t kChildMeta = kVhdDifferencingTableOffset + kChildBat + kVhdRelativePathSize;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// One file per fuzzing process, on memory-backed storage where there is one.
std::string ScratchPath(const char *name) {
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/qlvhd-fuzz-" + std::to_string(getpid()) + "-" + name;
}

const std::string &ImagePath() {
    static const std::string path = ScratchPath("image.vhd");
    return path;
}

const std::string &ChildPath() {
    static const std::string path = ScratchPath("child.vhd");
    return path;
}

void RemoveScratch() {
    unlink(ImagePath().c_str());
    unlink(ChildPath().c_str());
}

void WriteWhole(const std::string &path, const uint8_t *data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        Check(n > 0);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// Bytes that tell apart the sector and the pass that wrote them.
void Pattern(uint8_t *buffer, uint32_t length, uint64_t offset) {
    for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>((offset >> 9) * 31 + i * 7 + 1);
}

uint64_t SpreadOffset(uint64_t disk, unsigned eighth, uint32_t length) {
    const uint64_t at = disk / 8 * eighth / kVhdSector * kVhdSector;
    return std::min(at, disk - length);
}

void WriteAndReadBack(QlVhdImage *image, uint64_t offset, uint8_t *buffer) {
    std::array<uint8_t, kVhdSector> written{};
    Pattern(written.data(), kVhdSector, offset);
    if (QlVhdWrite(image, written.data(), offset, kVhdSector).code != 0) return;
    if (QlVhdRead(image, buffer, offset, kVhdSector).code != 0) return;
    Check(std::memcmp(buffer, written.data(), kVhdSector) == 0);
}

void Exercise(QlVhdImage *image) {
    QlVhdGeometry geometry{};
    if (QlVhdGetSize(image, &geometry).code != 0) return;
    const uint64_t disk = geometry.total_sectors * kVhdSector;
    static std::vector<uint8_t> buffer(kProbe);
    for (unsigned eighth = 0; eighth <= 8; ++eighth) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(kProbe, disk));
        (void)QlVhdRead(image, buffer.data(), SpreadOffset(disk, eighth, length), length);
    }
    if (disk < kVhdSector) return;
    // Single sectors never cross a block, so each must read back as written.
    for (unsigned eighth : {0u, 3u, 5u, 8u}) WriteAndReadBack(image, SpreadOffset(disk, eighth, kVhdSector), buffer.data());
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(kProbe, disk));
    const uint64_t across = SpreadOffset(disk, 4, length);
    Pattern(buffer.data(), length, across);
    (void)QlVhdWrite(image, buffer.data(), across, length);
    (void)QlVhdFlush(image);
    (void)QlVhdRead(image, buffer.data(), across, length);
}

void OpenAndExercise(const std::string &path, uint32_t cache_units) {
    QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), cache_units, 0, 0};
    QlVhdImage *image = nullptr;
    if (QlVhdOpen(path.c_str(), &options, &image).code == 0) Exercise(image);
    QlVhdClose(image);
}

// The footer a parent is recognised by: the trailing one of a fixed image,
// the copy at offset 0 otherwise.
std::array<uint8_t, vhd_footer::kSize> ParentFooter(const uint8_t *data, size_t size) {
    std::array<uint8_t, vhd_footer::kSize> footer{};
    if (size < vhd_footer::kSize) return footer;
    const uint8_t *trailing = data + size - vhd_footer::kSize;
    const bool fixed = load_be32(trailing + vhd_footer::kDiskType) == kVhdDiskFixed;
    std::memcpy(footer.data(), fixed ? trailing : data, footer.size());
    return footer;
}

// A differencing image as this library lays one out, naming the parent by its absolute path.
std::vector<uint8_t> ChildImage(const std::string &parent_path, const uint8_t *parent_footer) {
    std::vector<uint8_t> image(kChildMeta + vhd_footer::kSize);
    VhdFooter footer;
    VHD_Init_Footer(&footer, kVhdDiskDifferencing, kChildSectors);
    std::memcpy(image.data(), footer.bytes, vhd_footer::kSize);
    std::memcpy(image.data() + kChildMeta, footer.bytes, vhd_footer::kSize);
    uint8_t *header = image.data() + vhd_header::kFileOffset;
    std::memcpy(header + vhd_header::kCookie, vhd_header::kCookieText, 8);
    store_be64(header + vhd_header::kDataOffset, ~uint64_t{0});
    store_be64(header + vhd_header::kTableOffset, kVhdDifferencingTableOffset);
    store_be32(header + vhd_header::kHeaderVersion, vhd_header::kVersionValue);
    store_be32(header + vhd_header::kMaxTableEntries, kChildEntries);
    store_be32(header + vhd_header::kBlockSize, kChildBlockSectors * kVhdSector);
    std::memcpy(header + vhd_header::kParentUniqueId, parent_footer + vhd_footer::kUniqueId, 16);
    std::memcpy(header + vhd_header::kParentTimeStamp, parent_footer + vhd_footer::kTimeStamp, 4);
    store_be32(header + vhd_header::kChecksum, VHD_Checksum(header, vhd_header::kSize));
    for (size_t i = 0; i < parent_path.size(); ++i) {
        store_le16(image.data() + kVhdAbsolutePathOffset + 2 * i, static_cast<uint8_t>(parent_path[i]));
    }
    std::memset(image.data() + kVhdDifferencingTableOffset, 0xFF, kChildBat);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static constexpr uint32_t kCacheUnits[] = {0, 1, 2, 16};
    const uint32_t cache_units = kCacheUnits[size % 4];
    WriteWhole(ImagePath(), data, size);
    OpenAndExercise(ImagePath(), cache_units);
    // The first pass may have changed the file; the parent is the input as given.
    WriteWhole(ImagePath(), data, size);
    const std::vector<uint8_t> child = ChildImage(ImagePath(), ParentFooter(data, size).data());
    WriteWhole(ChildPath(), child.data(), child.size());
    OpenAndExercise(ChildPath(), cache_units);
    return 0;
}

// Fuzz target: arbitrary bytes as an image file. The bytes are opened and
// used as an image (reads spread over the disk, writes, flush, close), then,
// if they opened, opened again as the parent of a well-formed differencing child that is
// read and written in turn. Nothing may crash, and a sector written inside
// one block must read back as written, whatever the file holds. The files
// live in memory (mem_files.h), so an execution costs no disk I/O; beside the
// input lies the base image of the seeds (seeds.h), the parent of the seeds
// that are differencing images.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/vhd_format.h"
#include "mem_files.h"
#include "seeds.h"

namespace {

constexpr uint32_t kProbe = 8 * 1024;
constexpr uint64_t kChildSectors = 2048;
constexpr uint32_t kChildBlockSectors = 32;
constexpr uint32_t kChildEntries = kChildSectors / kChildBlockSectors;
constexpr size_t kChildBat = VhdBatSize(kChildEntries);
constexpr size_t kChildMeta = kVhdDifferencingTableOffset + kChildBat + kVhdRelativePathSize;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

qlfuzz::MemFiles &Files() {
    static qlfuzz::MemFiles files;
    return files;
}

const std::vector<uint8_t> &Base() { return qlfuzz::BaseImage(Files()); }

const std::string &ImagePath() {
    static const std::string path = qlfuzz::MemFiles::Path("image.vhd");
    return path;
}

const std::string &ChildPath() {
    static const std::string path = qlfuzz::MemFiles::Path("child.vhd");
    return path;
}

// Bytes that tell apart the sectors: each holds its own number and a fill
// made from it. Whole sectors at a time, so that the harness's own loops
// cost little against the library's.
void Pattern(uint8_t *buffer, uint32_t length, uint64_t offset) {
    for (uint32_t at = 0; at < length; at += kVhdSector) {
        const uint64_t sector = (offset + at) / kVhdSector;
        const uint32_t piece = std::min<uint32_t>(kVhdSector, length - at);
        std::memset(buffer + at, static_cast<int>(sector * 31 + 1), piece);
        std::memcpy(buffer + at, &sector, std::min<uint32_t>(piece, sizeof sector));
    }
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
    for (unsigned eighth = 0; eighth <= 8; eighth += 2) {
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

// Whether the image opened.
bool OpenAndExercise(const std::string &path, uint32_t cache_units) {
    QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), cache_units, 0, 0};
    QlVhdImage *image = nullptr;
    const bool opened = QlVhdOpen(path.c_str(), &options, &image).code == 0;
    if (opened) Exercise(image);
    QlVhdClose(image);
    return opened;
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

// A differencing image as this library lays one out, naming the parent by
// its absolute path and with no parent identity yet.
std::vector<uint8_t> ChildTemplate(const std::string &parent_path) {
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
    for (size_t i = 0; i < parent_path.size(); ++i) {
        store_le16(image.data() + kVhdAbsolutePathOffset + 2 * i, static_cast<uint8_t>(parent_path[i]));
    }
    std::memset(image.data() + kVhdDifferencingTableOffset, 0xFF, kChildBat);
    return image;
}

// The child of the image file, with the parent's identity taken from its
// footer. Made once and patched per input: building it anew costs more than
// many a run of the library.
const std::vector<uint8_t> &ChildImage(const uint8_t *parent_footer) {
    static std::vector<uint8_t> image = ChildTemplate(ImagePath());
    uint8_t *header = image.data() + vhd_header::kFileOffset;
    std::memcpy(header + vhd_header::kParentUniqueId, parent_footer + vhd_footer::kUniqueId, 16);
    std::memcpy(header + vhd_header::kParentTimeStamp, parent_footer + vhd_footer::kTimeStamp, 4);
    store_be32(header + vhd_header::kChecksum, 0);
    store_be32(header + vhd_header::kChecksum, VHD_Checksum(header, vhd_header::kSize));
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)Base();  // made first, under the fresh folder the seeds were made in
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static constexpr uint32_t kCacheUnits[] = {0, 1, 2, 16};
    const uint32_t cache_units = kCacheUnits[size % 4];
    qlfuzz::MemFiles &files = Files();
    files.Reset();
    files.Put(qlfuzz::kBaseSeed.name, Base().data(), Base().size());
    files.Put("image.vhd", data, size);
    // A parent is opened as any image is (read-only makes no difference to
    // what is checked), so bytes that do not open on their own cannot open
    // as a parent either: the second pass would only repeat the refusal.
    if (!OpenAndExercise(ImagePath(), cache_units)) return 0;
    // The first pass may have changed the file; the parent is the input as given.
    files.Put("image.vhd", data, size);
    const std::vector<uint8_t> &child = ChildImage(ParentFooter(data, size).data());
    files.Put("child.vhd", child.data(), child.size());
    OpenAndExercise(ChildPath(), cache_units);
    return 0;
}

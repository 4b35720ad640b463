// Opening an image: footers, dynamic header, metadata region, parent chain
// and cache, refusing damaged or hostile metadata.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_image.h"

namespace {

constexpr const char *kQlModule = "qlvhd.cpp";
constexpr uint32_t kScratchSize = 8192;  // a footer at any offset inside an aligned unit, and the first 4096 bytes

using Chain = std::vector<QlOsFileId>;

QlStatus OpenChain(const char *path, const QlVhdOpenOptions *options, QlVhdImage **out, Chain &chain);

QlStatus ReadAt(QlOsFile *file, uint64_t offset, uint8_t *buffer, uint32_t length) {
    QL_TRY(QlOsSeekFile(file, offset));
    uint32_t got = 0;
    QL_TRY(QlOsReadFile(file, buffer, length, &got));
    std::memset(buffer + got, 0, length - got);  // a short read at the end of the file leaves zeros
    return QL_SUCCESS();
}

QlStatus QlVhdReopen(QlVhdImage *image, const char *path, bool unbuffered) {
    QlOsCloseFile(&image->file);
    return image->read_only ? QlOsOpenFileReadOnly(path, unbuffered, &image->file)
                            : QlOsOpenFile(path, kQlOsOpenExisting, unbuffered, &image->file);
}

// The creator rule: only this library's own images (from the version that
// aligns its layout) keep the probed alignment and the direct handle.
bool KeepsAlignment(const uint8_t *footer) {
    return std::memcmp(footer + vhd_footer::kCreatorApp, vhd_footer::kCreatorTag, 4) == 0 &&
           load_be32(footer + vhd_footer::kCreatorVersion) >= vhd_footer::kCreatorVersionValue;
}

// Reads the trailing footer into `footer` (512 bytes) with transfers aligned to the image.
QlStatus ReadTrailingFooter(QlVhdImage *image, uint64_t file_size, uint8_t *scratch, uint8_t *footer) {
    if (file_size < vhd_footer::kSize) return QL_CHECK_FAILED();
    const uint64_t at = file_size - vhd_footer::kSize;
    const uint32_t skew = static_cast<uint32_t>(at % image->sector_align);
    const auto length = static_cast<uint32_t>(QlRoundUp(skew + vhd_footer::kSize, image->sector_align));
    QL_TRY(ReadAt(&image->file, at - skew, scratch, length));
    std::memcpy(footer, scratch + skew, vhd_footer::kSize);
    return VhdFooterValid(footer) ? QL_SUCCESS() : QL_CHECK_FAILED();
}

QlStatus OpenFixed(QlVhdImage *image, const char *path, const QlVhdOpenOptions *options, uint64_t file_size,
                   const uint8_t *footer) {
    // A file shorter than its disk would serve stale memory and write over its own footer.
    if (image->current_size > file_size - vhd_footer::kSize) return QL_CHECK_FAILED();
    if (options->unbuffered) QL_TRY(QlVhdReopen(image, path, false));
    QlPageBuffer meta(vhd_footer::kSize);
    if (!meta) return QL_NO_MEMORY();
    std::memcpy(meta.data(), footer, vhd_footer::kSize);
    image->meta = std::move(meta);
    image->footer = image->meta.data();
    image->open_complete = true;
    return QL_SUCCESS();
}

// Geometry of the metadata region from the dynamic header, refusing what
// cannot be served safely.
QlStatus SizeMetadata(QlVhdImage *image, const uint8_t *header, uint64_t file_size) {
    const uint64_t table_offset = load_be64(header + vhd_header::kTableOffset);
    image->max_table_entries = load_be32(header + vhd_header::kMaxTableEntries);
    image->block_size = load_be32(header + vhd_header::kBlockSize);
    const bool differencing = QlVhdIsDifferencing(image);
    const uint64_t bat_size = VhdBatSize(image->max_table_entries);
    const uint64_t described = table_offset + bat_size + (differencing ? kVhdRelativePathSize : 0);
    const uint64_t meta_size = QlRoundUp(described, image->sector_align);
    const uint32_t block_sectors = image->block_size / kVhdSector;
    const uint64_t unit_size = uint64_t{image->block_size} + VhdBitmapSize(block_sectors);
    if (table_offset > UINT32_MAX || table_offset < vhd_header::kFileOffset + vhd_header::kSize ||
        image->max_table_entries == 0 || meta_size > UINT32_MAX || described > file_size ||
        image->block_size < kVhdSector || image->block_size % kVhdSector != 0 || unit_size > kVhdMaxUnitSize) {
        return QL_CHECK_FAILED();
    }
    image->bat_size = static_cast<uint32_t>(bat_size);
    image->meta_size = static_cast<uint32_t>(meta_size);
    image->block_sectors = block_sectors;
    image->bitmap_size = VhdBitmapSize(block_sectors);
    return QL_SUCCESS();
}

// End of the block data; refuses blocks that start inside the metadata
// region or behind the end of the file. A large image has a million BAT
// entries and every open goes through them, so the pass has no branches:
// free entries (all ones) never lower the minimum, and plus one they wrap to
// zero, which never raises the maximum.
QlStatus FindEndOfData(const QlVhdImage *image, uint64_t file_size, uint64_t *end) {
    const uint8_t *bat = image->bat;
    uint32_t lowest = kVhdBatUnused;
    uint32_t highest_plus_one = 0;
    for (uint32_t i = 0; i < image->max_table_entries; ++i) {
        const uint32_t entry = load_be32(bat + size_t{i} * 4);
        lowest = std::min(lowest, entry);
        highest_plus_one = std::max(highest_plus_one, entry + 1);
    }
    if (highest_plus_one == 0) {
        *end = image->meta_size;
        return QL_SUCCESS();
    }
    const uint64_t first = uint64_t{lowest} * kVhdSector;
    const uint64_t last = uint64_t{highest_plus_one - 1} * kVhdSector;
    if (first < image->meta_size || last >= file_size) return QL_CHECK_FAILED();
    *end = last + image->bitmap_size + image->block_size;
    return QL_SUCCESS();
}

// True when a block starts where a metadata region rounded to a larger
// alignment would cover it (the image was used with smaller transfers).
bool BlocksBelowMetadataEnd(const QlVhdImage *image) {
    for (uint32_t i = 0; i < image->max_table_entries; ++i) {
        const uint32_t entry = load_be32(image->bat + size_t{i} * 4);
        if (entry != kVhdBatUnused && uint64_t{entry} * kVhdSector < image->meta_size) return true;
    }
    return false;
}

}  // namespace

std::string QlVhdUtf16ToUtf8(std::span<const uint8_t> bytes, bool big_endian) {
    std::vector<char16_t> units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = big_endian ? load_be16(bytes.data() + i) : load_le16(bytes.data() + i);
        if (unit == 0) break;
        units.push_back(unit);
    }
    units.push_back(0);
    const QlUniqueStr text(QlOsWideToUtf8Dup(units.data()));
    return text ? std::string(text.get()) : std::string();
}

std::string QlVhdResolveRelative(const std::string &child_path, std::string relative) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (relative.empty() || relative.front() == '/') return relative;
    if (relative.rfind("./", 0) == 0) relative.erase(0, 2);
    const size_t slash = child_path.rfind('/');
    return slash == std::string::npos ? relative : child_path.substr(0, slash + 1) + relative;
}

namespace {

std::string PathFromArea(const uint8_t *area, size_t size) { return QlVhdUtf16ToUtf8({area, size}, false); }

// Path data that a locator entry places anywhere in the file, as other tools
// write them; empty unless it is a Windows path entry that lies inside the file.
std::string PathFromLocator(QlVhdImage *image, const uint8_t *entry, uint64_t file_size, bool *relative) {
    *relative = std::memcmp(entry + vhd_locator::kPlatformCode, "W2ru", 4) == 0;
    if (!*relative && std::memcmp(entry + vhd_locator::kPlatformCode, "W2ku", 4) != 0) return {};
    const uint32_t length = load_be32(entry + vhd_locator::kDataLength);
    const uint64_t offset = load_be64(entry + vhd_locator::kDataOffset);
    if (length == 0 || length > kVhdRelativePathSize || offset > file_size || length > file_size - offset) return {};
    const uint32_t skew = static_cast<uint32_t>(offset % image->sector_align);
    QlPageBuffer data(QlRoundUp(uint64_t{skew} + length, image->sector_align));
    if (!data || QlFailed(ReadAt(&image->file, offset - skew, data.data(), static_cast<uint32_t>(data.size())))) return {};
    return PathFromArea(data.data() + skew, length);
}

// The paths that the locator entries name (absolute before relative, as
// stored); without entries, the absolute then the relative path area. The
// first that exists, else the last one named.
std::string ParentPath(QlVhdImage *image, const char *child_path, uint64_t file_size) {
    std::vector<std::string> candidates;
    for (size_t i = 0; i < vhd_header::kParentLocatorCount; ++i) {
        bool relative = false;
        const uint8_t *entry = image->header + vhd_header::kParentLocators + i * vhd_locator::kSize;
        std::string path = PathFromLocator(image, entry, file_size, &relative);
        if (!path.empty()) candidates.push_back(relative ? QlVhdResolveRelative(child_path, path) : path);
    }
    if (candidates.empty()) {
        const uint8_t *meta = image->meta.data();
        const uint64_t relative_area = load_be64(image->header + vhd_header::kTableOffset) + image->bat_size;
        candidates.push_back(PathFromArea(meta + kVhdAbsolutePathOffset, kVhdAbsolutePathSize));
        candidates.push_back(QlVhdResolveRelative(child_path, PathFromArea(meta + relative_area, kVhdRelativePathSize)));
    }
    std::string named;
    for (const std::string &candidate : candidates) {
        if (candidate.empty()) continue;
        if (!QlFailed(QlOsFileExists(candidate.c_str()))) return candidate;
        named = candidate;
    }
    return named;
}

QlStatus OpenParent(QlVhdImage *image, const char *path, const QlVhdOpenOptions *options, uint64_t file_size,
                    Chain &chain) {
    const std::string parent_path = ParentPath(image, path, file_size);
    QlOsFileId parent_id;
    if (parent_path.empty() || QlFailed(QlOsGetPathId(parent_path.c_str(), &parent_id))) return QL_CHECK_FAILED();
    // A chain that comes back to one of its own images, or never ends, is refused.
    if (chain.size() >= kQlVhdMaxChainDepth || std::find(chain.begin(), chain.end(), parent_id) != chain.end()) {
        return QL_CHECK_FAILED();
    }
    QlVhdOpenOptions parent_options = *options;
    parent_options.read_only = 1;
    QL_TRY(OpenChain(parent_path.c_str(), &parent_options, &image->parent, chain));
    const uint8_t *parent_footer = image->parent->footer;
    if (!QlOsUuidEqual(image->header + vhd_header::kParentUniqueId, parent_footer + vhd_footer::kUniqueId) ||
        std::memcmp(image->header + vhd_header::kParentTimeStamp, parent_footer + vhd_footer::kTimeStamp, 4) != 0) {
        return QL_CHECK_FAILED();
    }
    return QL_SUCCESS();
}

// Reads the metadata region in one piece, sized for the image's alignment.
QlStatus LoadMetadata(QlVhdImage *image, uint64_t file_size, const uint8_t *scratch) {
    constexpr uint32_t kHead = vhd_header::kFileOffset + vhd_header::kSize;
    QL_TRY(SizeMetadata(image, scratch + vhd_header::kFileOffset, file_size));
    // Read whole right away: committed at once, it takes no page fault per page.
    QlPageBuffer meta(image->meta_size, true);
    if (!meta) return QL_NO_MEMORY();
    QL_TRY(ReadAt(&image->file, 0, meta.data(), image->meta_size));
    // The region must still be what was validated.
    if (std::memcmp(meta.data(), scratch, kHead) != 0) return QL_CHECK_FAILED();
    image->meta = std::move(meta);
    image->footer = image->meta.data();
    image->header = image->footer + vhd_header::kFileOffset;
    image->bat = image->footer + load_be64(image->header + vhd_header::kTableOffset);
    return QL_SUCCESS();
}

QlStatus OpenDynamic(QlVhdImage *image, const char *path, const QlVhdOpenOptions *options, uint64_t file_size,
                     uint8_t *scratch, Chain &chain) {
    if (!KeepsAlignment(scratch + kScratchSize - vhd_footer::kSize)) {
        image->sector_align = kVhdSector;
        if (options->unbuffered) QL_TRY(QlVhdReopen(image, path, false));
    }
    QL_TRY(ReadAt(&image->file, 0, scratch, 4096));
    if (!VhdFooterValid(scratch) || !VhdHeaderValid(scratch + vhd_header::kFileOffset)) return QL_CHECK_FAILED();
    // From here on the footer copy at offset 0 is the one in use; it must describe a sparse image too.
    image->disk_type = load_be32(scratch + vhd_footer::kDiskType);
    image->current_size = load_be64(scratch + vhd_footer::kCurrentSize);
    if (QlVhdIsFixed(image)) return QL_CHECK_FAILED();
    QL_TRY(LoadMetadata(image, file_size, scratch));
    if (image->sector_align > kVhdSector && BlocksBelowMetadataEnd(image)) {
        image->sector_align = kVhdSector;
        QL_TRY(QlVhdReopen(image, path, false));
        QL_TRY(LoadMetadata(image, file_size, scratch));
    }
    if (QlVhdIsDifferencing(image)) QL_TRY(OpenParent(image, path, options, file_size, chain));
    uint64_t end = 0;
    QL_TRY(FindEndOfData(image, file_size, &end));
    QL_TRY(VhdCacheInit(&image->cache, options->cache_units, image->sector_align, &image->file,
                        image->bitmap_size + image->block_size, end, image->meta_size, file_size - vhd_footer::kSize,
                        image->footer));
    image->open_complete = true;
    return QL_SUCCESS();
}

QlStatus OpenImage(QlVhdImage *image, const char *path, const QlVhdOpenOptions *options, Chain &chain) {
    QlPageBuffer scratch(kScratchSize);
    if (!scratch) return QL_NO_MEMORY();
    QL_TRY(QlVhdReopen(image, path, options->unbuffered != 0));
    QL_TRY(QlOsGetFileId(&image->file, &image->file_id));
    chain.push_back(image->file_id);
    int32_t probed = 0;
    QL_TRY(QlOsProbeSectorSizeChecked(&image->file, 512, 4096, &probed));
    image->sector_align = probed == 0 ? 4096 : static_cast<uint32_t>(probed);
    uint64_t file_size = 0;
    QL_TRY(QlOsGetFileSize(&image->file, &file_size));
    uint8_t *footer = scratch.data() + kScratchSize - vhd_footer::kSize;
    QL_TRY(ReadTrailingFooter(image, file_size, scratch.data(), footer));
    image->disk_type = load_be32(footer + vhd_footer::kDiskType);
    image->current_size = load_be64(footer + vhd_footer::kCurrentSize);
    if (QlVhdIsFixed(image)) return OpenFixed(image, path, options, file_size, footer);
    return OpenDynamic(image, path, options, file_size, scratch.data(), chain);
}

QlStatus OpenChain(const char *path, const QlVhdOpenOptions *options, QlVhdImage **out, Chain &chain) {
    if (path == nullptr || options == nullptr || out == nullptr) return QL_INVALID_ARG();
    if (QlFailed(QlOsFileExists(path))) return QL_CHECK_FAILED();
    auto *image = new (std::nothrow) QlVhdImage;
    *out = image;
    if (image == nullptr) return QL_NO_MEMORY();
    image->read_only = options->read_only != 0;
    return OpenImage(image, path, options, chain);
}

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdOpen(const char *path, const QlVhdOpenOptions *options, QlVhdImage **image) {
    Chain chain;
    return OpenChain(path, options, image, chain);
}

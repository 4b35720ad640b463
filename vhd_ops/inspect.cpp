// Reading an image file as it lies on disk, and the inspection interface.
#include "vhd_ops/inspect.h"

#include <algorithm>
#include <cstring>

namespace {

// Largest locator path that is read (the relative path area's size).
constexpr uint32_t kMaxLocatorPath = kVhdRelativePathSize;

// Text that can name a file: no control characters and no U+FFFE/U+FFFF
// (what an area of 0xFF bytes decodes to).
bool PlausiblePath(const std::string &path) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, count as
    // below 0x20 and rule out non-ASCII paths.
    const bool control = std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    return !path.empty() && !control && path.find("\xEF\xBF\xBE") == std::string::npos &&
           path.find("\xEF\xBF\xBF") == std::string::npos;
}

}  // namespace

// The parameter takes a four-letter literal with its terminating NUL; four bytes are compared,
// since the code in the header has no terminator.
bool VhdOpsLocator::Is(const char (&platform_code)[5]) const { return std::memcmp(code.data(), platform_code, 4) == 0; }

uint64_t VhdOpsLocator::ReservedBytes() const {
    // A space smaller than the length cannot be a byte count, so it is taken as sectors: space 1
    // with length 40 gives 512 bytes, and space 512 with length 40 stays 512.
    const uint64_t reserved = space >= length ? space : uint64_t{space} * kVhdSector;
    // If even the sector count falls short, the length wins: space 1 with length 600 gives 600.
    return std::max<uint64_t>(reserved, length);
}

// `unlocked` must be set before this call and counts for the OpenRead branch alone. The steps
// build on each other: ReadFooters needs file_size, and the disk_type it sets decides through
// sparse() whether the header, BAT and locators are read. Call it once per object, since locators
// and parent_candidates are appended to without being cleared.
QlStatus VhdFileLayout::Load(const char *path_in, bool exclusive) {
    path = path_in;
    QL_TRY(exclusive ? file.OpenExclusive(path_in) : file.OpenRead(path_in, unlocked));
    QL_TRY(file.Id(&id));
    QL_TRY(file.Size(&file_size));
    QL_TRY(ReadFooters());
    // Read even under a damaged footer, so that check can judge the rest.
    if (sparse()) QL_TRY(ReadSparseMetadata());
    return QL_SUCCESS();
}

QlStatus VhdFileLayout::ReadFooters() {
    // A file shorter than a footer leaves `trailing` all zero; the test also keeps the subtraction
    // from wrapping.
    if (file_size >= vhd_footer::kSize) QL_TRY(file.ReadAt(file_size - vhd_footer::kSize, trailing));
    QL_TRY(file.ReadAt(0, head));
    trailing_valid = VhdFooterValid(trailing.data());
    head_valid = VhdFooterValid(head.data());
    // footer() chooses by the two valid flags, so both must be set first. With neither copy valid,
    // type and size still come from the trailing bytes, and Unusable() reports the damage.
    const uint8_t *described = footer();
    disk_type = load_be32(described + vhd_footer::kDiskType);
    current_size = load_be64(described + vhd_footer::kCurrentSize);
    return QL_SUCCESS();
}

const uint8_t *VhdFileLayout::footer() const {
    // A fixed image has disk data at offset 0, not a footer copy. That data may itself begin with
    // a valid footer, for instance when the disk holds another image at its start, so the trailing
    // footer must win here.
    const bool trailing_fixed = trailing_valid && load_be32(trailing.data() + vhd_footer::kDiskType) == kVhdDiskFixed;
    return trailing_fixed || !head_valid ? trailing.data() : head.data();
}

// Each early success return leaves the later fields at their defaults: a wrong cookie leaves
// block_size 0 and the lists empty, a bad Block Size leaves bitmap_size 0. Unusable() and
// QlVhdInspectSectorRun rely on that zero, so damage becomes a reason to show and not a failed
// load.
QlStatus VhdFileLayout::ReadSparseMetadata() {
    QL_TRY(file.ReadAt(vhd_header::kFileOffset, header));
    header_valid = VhdHeaderValid(header.data());
    // Under a wrong Checksum the fields are still read, so that repair can judge them.
    if (std::memcmp(header.data(), vhd_header::kCookieText, 8) != 0) return QL_SUCCESS();
    table_offset = load_be64(header.data() + vhd_header::kTableOffset);
    max_table_entries = load_be32(header.data() + vhd_header::kMaxTableEntries);
    block_size = load_be32(header.data() + vhd_header::kBlockSize);
    parent_name = QlVhdUtf16ToUtf8({header.data() + vhd_header::kParentUnicodeName, vhd_header::kParentUnicodeNameSize}, true);
    // Must come before the divisions below, as a Block Size of 0 would divide by zero. parent_name
    // is already read by now and stays available without a BAT.
    if (block_size < kVhdSector || block_size % kVhdSector != 0) return QL_SUCCESS();
    bitmap_size = VhdBitmapSize(block_size / kVhdSector);
    // Rounded up so that a partly used last block gets an entry: 5 MiB in blocks of 2 MiB needs 3.
    bat_entries_needed = QlDivRoundUp(current_size, block_size);
    QL_TRY(ReadBat());
    QL_TRY(ReadLocators());
    if (differencing()) QL_TRY(FindParentCandidates());
    return QL_SUCCESS();
}

QlStatus VhdFileLayout::ReadBat() {
    uint64_t entries = std::min<uint64_t>({max_table_entries, bat_entries_needed, QLVHD_INSPECT_MAX_BAT_ENTRIES});
    if (table_offset >= file_size) return QL_SUCCESS();
    entries = std::min<uint64_t>(entries, (file_size - table_offset) / 4);
    // At most QLVHD_INSPECT_MAX_BAT_ENTRIES entries: the table fits any host's memory.
    std::vector<uint8_t> raw(QlBoundedSize(entries * 4));
    QL_TRY(file.ReadAt(table_offset, raw));
    bat.resize(QlBoundedSize(entries));
    for (size_t i = 0; i < bat.size(); ++i) bat[i] = load_be32(raw.data() + i * 4);
    return QL_SUCCESS();
}

// An empty path with success means that the area is empty or not wholly inside the file; a failure
// is a read error. Data beyond kMaxLocatorPath is left out, so a huge length cannot demand a huge
// buffer.
QlStatus VhdFileLayout::PathAt(uint64_t offset, uint32_t length, std::string *path_out) {
    path_out->clear();
    // Comparing the length with what remains avoids the sum offset + length, which could wrap for
    // an offset near 2^64.
    if (length == 0 || offset > file_size || length > file_size - offset) return QL_SUCCESS();
    std::vector<uint8_t> data(std::min(length, kMaxLocatorPath));
    QL_TRY(file.ReadAt(offset, data));
    *path_out = QlVhdUtf16ToUtf8(data, false);
    return QL_SUCCESS();
}

QlStatus VhdFileLayout::ReadLocators() {
    for (uint32_t i = 0; i < vhd_header::kParentLocatorCount; ++i) {
        const uint8_t *raw = header.data() + vhd_header::kParentLocators + i * vhd_locator::kSize;
        // Unused slots are skipped, so a position in `locators` is not a header slot: with slots 0
        // and 2 in use, locators[1] has index 2.
        if (load_be32(raw + vhd_locator::kPlatformCode) == 0) continue;
        VhdOpsLocator entry;
        entry.index = i;
        std::memcpy(entry.code.data(), raw + vhd_locator::kPlatformCode, 4);
        entry.space = load_be32(raw + vhd_locator::kDataSpace);
        entry.length = load_be32(raw + vhd_locator::kDataLength);
        entry.offset = load_be64(raw + vhd_locator::kDataOffset);
        if (entry.Is("W2ku") || entry.Is("W2ru")) QL_TRY(PathAt(entry.offset, entry.length, &entry.path));
        locators.push_back(std::move(entry));
    }
    return QL_SUCCESS();
}

// The names the library's parent search tries, in its order (without the
// other letter cases it also tries in the child's folder).
QlStatus VhdFileLayout::FindParentCandidates() {
    // The callback returns text and has no way to return a status, so the first read failure is
    // kept here and returned once the search is over.
    QlStatus failure = QL_SUCCESS();
    const auto read_path = [&](uint64_t offset, uint64_t length) {
        std::string text;
        // The length is capped while still 64 bits wide; narrowed first, 0x100000010 would turn
        // into 16.
        const QlStatus status = PathAt(offset, static_cast<uint32_t>(std::min<uint64_t>(length, kMaxLocatorPath)), &text);
        if (QlFailed(status) && !QlFailed(failure)) failure = status;
        return text;
    };
    const auto names = QlVhdParentNamesFrom(header.data(), bat_bytes(), path, read_path);
    QL_TRY(failure);
    for (const QlVhdParentName &name : names) {
        if (PlausiblePath(name.path)) parent_candidates.push_back(name.path);
    }
    return QL_SUCCESS();
}

// Counts entries held in `bat`; blocks whose entries lie outside the file or beyond the read limit
// are not included.
uint64_t VhdFileLayout::allocated_blocks() const {
    return static_cast<uint64_t>(std::count_if(bat.begin(), bat.end(), [](uint32_t e) { return e != kVhdBatUnused; }));
}

// Ends are exclusive. The BAT's range spans the table that max_table_entries claims, which can be
// longer than the entries held in `bat`.
std::vector<VhdOpsRange> VhdFileLayout::MetadataRanges() const {
    std::vector<VhdOpsRange> ranges = {
        {0, vhd_footer::kSize, "the footer copy", 0},
        {vhd_header::kFileOffset, vhd_header::kFileOffset + vhd_header::kSize, "the dynamic header", 0},
        {table_offset, table_offset + bat_bytes(), "the BAT", table_offset}};
    for (const VhdOpsLocator &entry : locators) {
        const uint64_t at = vhd_header::kFileOffset + vhd_header::kParentLocators + entry.index * vhd_locator::kSize;
        // A hostile offset near 2^64 must not wrap its end round to the start of the file.
        const uint64_t reserved = entry.ReservedBytes();
        const uint64_t end = entry.offset > UINT64_MAX - reserved ? UINT64_MAX : entry.offset + reserved;
        ranges.push_back({entry.offset, end, "parent locator " + std::to_string(entry.index + 1) + "'s data", at});
    }
    return ranges;
}

std::vector<VhdOpsRange> VhdFileLayout::FixedPathAreas() const {
    const auto names_a_path = [](const VhdOpsLocator &l) { return l.Is("W2ku") || l.Is("W2ru"); };
    if (!differencing() || std::any_of(locators.begin(), locators.end(), names_a_path)) return {};
    const QlVhdFixedPathAreas areas = QlVhdFixedPathAreasOf(header.data(), bat_bytes());
    std::vector<VhdOpsRange> ranges;
    if (areas.absolute_size != 0) {
        ranges.push_back({areas.absolute_offset, areas.absolute_offset + areas.absolute_size, "the parent's absolute path", 0});
    }
    if (areas.relative_offset <= UINT64_MAX - areas.relative_size) {
        ranges.push_back({areas.relative_offset, areas.relative_offset + areas.relative_size, "the parent's relative path", 0});
    }
    return ranges;
}

// The order of the tests picks the right reason: bitmap_size is also 0 when the header's cookie is
// wrong, so the header is judged before Block Size is blamed.
std::string VhdFileLayout::Unusable() const {
    if (!trailing_valid && !head_valid) return "it has no valid VHD footer";
    if (!sparse()) return {};
    if (!head_valid) return "its footer copy at offset 0 is damaged";
    if (!header_valid) return "its dynamic header is damaged";
    if (bitmap_size == 0) return "its Block Size " + std::to_string(block_size) + " is not a multiple of 512";
    if (bat_entries_needed > QLVHD_INSPECT_MAX_BAT_ENTRIES) return "its BAT is larger than this tool reads";
    return {};
}

// The entry is a sector number, so entry 5 reads at byte 2560; the product is formed in 64 bits
// for units beyond 4 GiB. Callers must rule out kVhdBatUnused first, as it would be taken for a
// position.
QlStatus VhdFileLayout::ReadBitmap(uint32_t entry, std::vector<uint8_t> *bitmap) {
    bitmap->assign(bitmap_size, 0);
    return file.ReadAt(uint64_t{entry} * kVhdSector, *bitmap);
}

// ---- the inspection interface ------------------------------------------------------

struct QlVhdInspection {
    // Owns everything the interface hands out by pointer; those pointers end with
    // QlVhdInspectClose.
    VhdFileLayout layout;
    std::string unusable;
    QlVhdFileInfo info{};
    // UINT64_MAX stands for none: a block must be below bat.size() to be asked for, so it cannot
    // match.
    uint64_t bitmap_block = UINT64_MAX;  // block whose bitmap is held
    std::vector<uint8_t> bitmap;
};

namespace {

// Fills in the fields even when the cookie or checksum is wrong, so that a host can show a damaged
// copy; `valid` needs both to be right.
void DescribeFooter(const uint8_t *bytes, QlVhdFooterInfo *info) {
    std::memcpy(info->bytes.bytes, bytes, vhd_footer::kSize);
    info->cookie_ok = std::memcmp(bytes, vhd_footer::kCookieText, 8) == 0 ? 1 : 0;
    info->checksum = load_be32(bytes + vhd_footer::kChecksum);
    info->computed_checksum = VhdStructChecksum({bytes, vhd_footer::kSize}, vhd_footer::kChecksum);
    info->checksum_ok = info->checksum == info->computed_checksum ? 1 : 0;
    info->valid = info->cookie_ok != 0 && info->checksum_ok != 0 ? 1 : 0;
    info->saved_state = bytes[vhd_footer::kSavedState];
    info->disk_type = load_be32(bytes + vhd_footer::kDiskType);
    info->current_size = load_be64(bytes + vhd_footer::kCurrentSize);
    info->original_size = load_be64(bytes + vhd_footer::kOriginalSize);
    info->time_stamp = load_be32(bytes + vhd_footer::kTimeStamp);
    info->creator_version = load_be32(bytes + vhd_footer::kCreatorVersion);
    std::memcpy(info->creator_application, bytes + vhd_footer::kCreatorApp, 4);
    std::memcpy(info->creator_host, bytes + vhd_footer::kCreatorHost, 4);
    info->cylinders = load_be16(bytes + vhd_footer::kCylinders);
    info->heads = bytes[vhd_footer::kHeads];
    info->sectors_per_track = bytes[vhd_footer::kSectorsPerTrack];
    std::memcpy(info->unique_id, bytes + vhd_footer::kUniqueId, 16);
}

void DescribeHeader(const uint8_t *bytes, QlVhdHeaderInfo *info) {
    std::memcpy(info->bytes, bytes, vhd_header::kSize);
    info->cookie_ok = std::memcmp(bytes, vhd_header::kCookieText, 8) == 0 ? 1 : 0;
    info->checksum = load_be32(bytes + vhd_header::kChecksum);
    info->computed_checksum = VhdStructChecksum({bytes, vhd_header::kSize}, vhd_header::kChecksum);
    info->checksum_ok = info->checksum == info->computed_checksum ? 1 : 0;
    info->valid = info->cookie_ok != 0 && info->checksum_ok != 0 ? 1 : 0;
    info->max_table_entries = load_be32(bytes + vhd_header::kMaxTableEntries);
    info->table_offset = load_be64(bytes + vhd_header::kTableOffset);
    info->block_size = load_be32(bytes + vhd_header::kBlockSize);
    info->parent_time_stamp = load_be32(bytes + vhd_header::kParentTimeStamp);
    std::memcpy(info->parent_unique_id, bytes + vhd_header::kParentUniqueId, 16);
}

// Takes a snapshot once Load has succeeded. bat_entries below bat_entries_needed shows that the
// table is too short, cut by the file's end or over the read limit.
void Describe(const VhdFileLayout &layout, QlVhdFileInfo *info) {
    info->file_size = layout.file_size;
    info->file_id[0] = layout.id.device;
    info->file_id[1] = layout.id.inode;
    DescribeFooter(layout.trailing.data(), &info->trailing);
    DescribeFooter(layout.head.data(), &info->head);
    info->footer_is_head = layout.footer_is_head() ? 1 : 0;
    info->disk_type = layout.disk_type;
    info->current_size = layout.current_size;
    info->sparse = layout.sparse() ? 1 : 0;
    info->bitmap_size = layout.bitmap_size;
    // For a fixed image the header part keeps the zeros that `info` was created with.
    if (layout.sparse()) DescribeHeader(layout.header.data(), &info->header);
    info->bat_entries_needed = layout.bat_entries_needed;
    info->bat_entries = layout.bat.size();
    info->blocks_allocated = layout.allocated_blocks();
    info->locator_count = static_cast<uint32_t>(layout.locators.size());
    info->parent_candidate_count = static_cast<uint32_t>(layout.parent_candidates.size());
}

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdInspect(const char *path, QlVhdInspection **inspection) {
    const QlExportedCall exported_call;
    return QlVhdInspectWith(path, 0, inspection);
}

extern "C" QLVHD_API QlStatus QlVhdInspectWith(const char *path, uint32_t flags, QlVhdInspection **inspection) {
    const QlExportedCall exported_call;
    if (inspection == nullptr) return QL_INVALID_ARG();
    *inspection = nullptr;
    if (path == nullptr || (flags & ~QLVHD_OPEN_NO_LOCK) != 0) return QL_INVALID_ARG();
    return VhdOpsGuard([&] {
        auto made = std::make_unique<QlVhdInspection>();
        made->layout.unlocked = (flags & QLVHD_OPEN_NO_LOCK) != 0;
        QL_TRY(made->layout.Load(path));
        Describe(made->layout, &made->info);
        made->unusable = made->layout.Unusable();
        *inspection = made.release();
        return QL_SUCCESS();
    });
}

extern "C" QLVHD_API void QlVhdInspectClose(QlVhdInspection *inspection) { delete inspection; }

extern "C" QLVHD_API const QlVhdFileInfo *QlVhdInspectInfo(const QlVhdInspection *inspection) {
    return inspection != nullptr ? &inspection->info : nullptr;
}

extern "C" QLVHD_API QlStatus QlVhdInspectBat(const QlVhdInspection *inspection, uint64_t first, uint64_t count,
                                              uint32_t *entries) {
    const QlExportedCall exported_call;
    if (inspection == nullptr || (entries == nullptr && count != 0)) return QL_INVALID_ARG();
    const std::vector<uint32_t> &bat = inspection->layout.bat;
    if (first > bat.size() || count > bat.size() - first) return QL_INVALID_ARG();
    std::copy_n(bat.begin() + static_cast<ptrdiff_t>(first), count, entries);
    return QL_SUCCESS();
}

extern "C" QLVHD_API QlStatus QlVhdInspectLocator(const QlVhdInspection *inspection, uint32_t n, QlVhdLocatorInfo *locator) {
    const QlExportedCall exported_call;
    if (inspection == nullptr || locator == nullptr || n >= inspection->layout.locators.size()) return QL_INVALID_ARG();
    const VhdOpsLocator &entry = inspection->layout.locators[n];
    locator->index = entry.index;
    std::memcpy(locator->platform_code, entry.code.data(), 4);
    locator->data_space = entry.space;
    locator->data_length = entry.length;
    locator->data_offset = entry.offset;
    locator->path = entry.path.c_str();
    return QL_SUCCESS();
}

extern "C" QLVHD_API const char *QlVhdInspectParentCandidate(const QlVhdInspection *inspection, uint32_t n) {
    if (inspection == nullptr || n >= inspection->layout.parent_candidates.size()) return nullptr;
    return inspection->layout.parent_candidates[n].c_str();
}

extern "C" QLVHD_API const char *QlVhdInspectUnusable(const QlVhdInspection *inspection) {
    return inspection != nullptr ? inspection->unusable.c_str() : nullptr;
}

extern "C" QLVHD_API const char *QlVhdInspectParentName(const QlVhdInspection *inspection) {
    return inspection != nullptr ? inspection->layout.parent_name.c_str() : nullptr;
}

extern "C" QLVHD_API QlStatus QlVhdInspectSectorRun(QlVhdInspection *inspection, uint64_t block, uint32_t first,
                                                    uint32_t count, uint32_t *run, uint32_t *present) {
    const QlExportedCall exported_call;
    if (inspection == nullptr || run == nullptr || present == nullptr || count == 0) return QL_INVALID_ARG();
    VhdFileLayout &layout = inspection->layout;
    if (block >= layout.bat.size() || layout.bat[QlBoundedSize(block)] == kVhdBatUnused || layout.bitmap_size == 0) return QL_INVALID_ARG();
    const uint32_t sectors = layout.block_size / kVhdSector;
    if (first >= sectors) return QL_INVALID_ARG();
    return VhdOpsGuard([&] {
        if (inspection->bitmap_block != block) {
            inspection->bitmap_block = UINT64_MAX;
            QL_TRY(layout.ReadBitmap(layout.bat[QlBoundedSize(block)], &inspection->bitmap));
            inspection->bitmap_block = block;
        }
        *present = VhdBitmapTest(inspection->bitmap.data(), first) ? 1 : 0;
        *run = VhdBitmapRunLength(inspection->bitmap.data(), first, std::min(count, sectors - first));
        return QL_SUCCESS();
    });
}

extern "C" QLVHD_API void QlVhdDescribeFooter(const VhdFooter *footer, QlVhdFooterInfo *info) {
    DescribeFooter(footer->bytes, info);
}

extern "C" QLVHD_API void QlVhdDescribeHeader(const uint8_t *header, QlVhdHeaderInfo *info) { DescribeHeader(header, info); }

#include "tools/vhd_layout.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "qlos_win/qlos_win.h"
#include "tools/tool_error.h"

namespace {

// Largest locator path that is read (the relative path area's size).
constexpr uint32_t kMaxLocatorPath = kVhdRelativePathSize;
constexpr unsigned kMaxChainDepth = 256;

constexpr char kHex[] = "0123456789abcdef";

// A relative locator (".\name") names a file beside the child.
std::string ResolveRelative(const std::string &child, std::string relative) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (relative.empty() || relative.front() == '/') return relative;
    if (relative.rfind("./", 0) == 0) relative.erase(0, 2);
    const size_t slash = child.rfind('/');
    return slash == std::string::npos ? relative : child.substr(0, slash + 1) + relative;
}

// Text that can name a file: no control characters and no U+FFFE/U+FFFF
// (what an area of 0xFF bytes decodes to).
bool PlausiblePath(const std::string &path) {
    const bool control = std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    return !path.empty() && !control && path.find("\xEF\xBF\xBE") == std::string::npos &&
           path.find("\xEF\xBF\xBF") == std::string::npos;
}

bool CookieIs(const uint8_t *bytes, const char (&cookie)[8]) { return std::memcmp(bytes, cookie, 8) == 0; }

}  // namespace

VhdLayout::VhdLayout(const std::string &path) : file(path, OsFile::Mode::kRead) {
    file_size = file.Size();
    ReadFooters();
    // Read even under a damaged footer, so that check can judge the rest.
    if (sparse()) ReadSparseMetadata();
}

void VhdLayout::ReadFooters() {
    if (file_size >= vhd_footer::kSize) file.ReadAt(file_size - vhd_footer::kSize, trailing);
    file.ReadAt(0, head);
    trailing_valid = VhdFooterValid(trailing.data());
    head_valid = VhdFooterValid(head.data());
    const uint8_t *described = footer();
    disk_type = load_be32(described + vhd_footer::kDiskType);
    current_size = load_be64(described + vhd_footer::kCurrentSize);
}

const uint8_t *VhdLayout::footer() const {
    const bool trailing_fixed = trailing_valid && load_be32(trailing.data() + vhd_footer::kDiskType) == kVhdDiskFixed;
    return trailing_fixed || !head_valid ? trailing.data() : head.data();
}

void VhdLayout::ReadSparseMetadata() {
    file.ReadAt(vhd_header::kFileOffset, header);
    header_valid = VhdHeaderValid(header.data());
    if (!header_valid) return;
    table_offset = load_be64(header.data() + vhd_header::kTableOffset);
    max_table_entries = load_be32(header.data() + vhd_header::kMaxTableEntries);
    block_size = load_be32(header.data() + vhd_header::kBlockSize);
    if (block_size < kVhdSector || block_size % kVhdSector != 0) return;
    bitmap_size = VhdBitmapSize(block_size / kVhdSector);
    bat_entries_needed = QlDivRoundUp(current_size, block_size);
    ReadBat();
    ReadLocators();
    if (differencing()) FindParentCandidates();
}

void VhdLayout::ReadBat() {
    uint64_t entries = std::min<uint64_t>({max_table_entries, bat_entries_needed, kMaxBatEntries});
    if (table_offset >= file_size) return;
    entries = std::min<uint64_t>(entries, (file_size - table_offset) / 4);
    std::vector<uint8_t> raw(entries * 4);
    file.ReadAt(table_offset, raw);
    bat.resize(entries);
    for (size_t i = 0; i < bat.size(); ++i) bat[i] = load_be32(raw.data() + i * 4);
}

std::string VhdLayout::PathAt(uint64_t offset, uint32_t length) {
    if (length == 0 || offset > file_size || length > file_size - offset) return {};
    std::vector<uint8_t> data(std::min(length, kMaxLocatorPath));
    file.ReadAt(offset, data);
    return Utf16ToUtf8(data, false);
}

void VhdLayout::ReadLocators() {
    for (size_t i = 0; i < vhd_header::kParentLocatorCount; ++i) {
        const uint8_t *raw = header.data() + vhd_header::kParentLocators + i * vhd_locator::kSize;
        if (load_be32(raw + vhd_locator::kPlatformCode) == 0) continue;
        VhdLocatorEntry entry{i,
                              FourCc(raw + vhd_locator::kPlatformCode),
                              load_be32(raw + vhd_locator::kDataSpace),
                              load_be32(raw + vhd_locator::kDataLength),
                              load_be64(raw + vhd_locator::kDataOffset),
                              {}};
        if (entry.code == "W2ku" || entry.code == "W2ru") entry.path = PathAt(entry.offset, entry.length);
        locators.push_back(std::move(entry));
    }
}

// The order the library tries them in: its own absolute path area, the
// locator entries, then its own relative path area.
void VhdLayout::FindParentCandidates() {
    std::vector<std::string> found;
    if (table_offset >= kVhdAbsolutePathOffset + kVhdAbsolutePathSize) {
        found.push_back(PathAt(kVhdAbsolutePathOffset, kVhdAbsolutePathSize));
    }
    for (const VhdLocatorEntry &entry : locators) {
        found.push_back(entry.code == "W2ru" ? ResolveRelative(path(), entry.path) : entry.path);
    }
    found.push_back(ResolveRelative(path(), PathAt(table_offset + bat_bytes(), kVhdRelativePathSize)));
    for (std::string &candidate : found) {
        const bool seen = std::find(parent_candidates.begin(), parent_candidates.end(), candidate) != parent_candidates.end();
        if (PlausiblePath(candidate) && !seen) parent_candidates.push_back(std::move(candidate));
    }
}

uint64_t VhdLayout::allocated_blocks() const {
    return static_cast<uint64_t>(std::count_if(bat.begin(), bat.end(), [](uint32_t e) { return e != kVhdBatUnused; }));
}

std::string VhdLayout::Unusable() const {
    if (!trailing_valid && !head_valid) return "it has no valid VHD footer";
    if (!sparse()) return {};
    if (!head_valid) return "its footer copy at offset 0 is damaged";
    if (!header_valid) return "its dynamic header is damaged";
    if (bitmap_size == 0) return "its Block Size " + std::to_string(block_size) + " is not a multiple of 512";
    if (bat_entries_needed > kMaxBatEntries) return "its BAT is larger than this tool reads";
    return {};
}

std::vector<uint8_t> VhdLayout::ReadBitmap(uint32_t entry) {
    std::vector<uint8_t> bitmap(bitmap_size);
    file.ReadAt(uint64_t{entry} * kVhdSector, bitmap);
    return bitmap;
}

void RequireUsable(const VhdLayout &layout) {
    const std::string reason = layout.Unusable();
    if (reason.empty()) return;
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, 1, 0};
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpen(layout.path().c_str(), &options, &image);
    QlVhdClose(image);
    Fail("cannot read", layout.path(), status.code != 0 ? reason + ": " + DescribeStatus(status) : reason);
}

bool LooksLikeVhd(const std::string &path) {
    OsFile file(path, OsFile::Mode::kRead);
    const uint64_t size = file.Size();
    FooterBytes head{};
    FooterBytes tail{};
    file.ReadAt(0, head);
    if (size >= vhd_footer::kSize) file.ReadAt(size - vhd_footer::kSize, tail);
    return CookieIs(head.data(), vhd_footer::kCookieText) || CookieIs(tail.data(), vhd_footer::kCookieText);
}

std::string FindParent(const VhdLayout &child) {
    for (const std::string &candidate : child.parent_candidates) {
        if (QlOsFileExists(candidate.c_str()).code == 0) return candidate;
    }
    return {};
}

bool ParentMatches(const VhdLayout &child, const VhdLayout &parent) {
    const uint8_t *footer = parent.footer();
    return std::memcmp(child.header.data() + vhd_header::kParentUniqueId, footer + vhd_footer::kUniqueId, 16) == 0 &&
           std::memcmp(child.header.data() + vhd_header::kParentTimeStamp, footer + vhd_footer::kTimeStamp, 4) == 0;
}

namespace {

// The next image of a chain, or nothing when a lenient walk ends there.
bool AppendParent(std::vector<VhdLayout> &chain, std::vector<QlOsFileId> &seen, ChainMode mode) {
    VhdLayout &child = chain.back();
    const std::string parent_path = FindParent(child);
    const bool strict = mode == ChainMode::kStrict;
    if (parent_path.empty()) {
        if (strict) Fail("cannot find the parent of", child.path(), "none of its parent locators names an existing file");
        return false;
    }
    VhdLayout parent(parent_path);
    const QlOsFileId id = parent.file.Id();
    if (std::find(seen.begin(), seen.end(), id) != seen.end() || seen.size() >= kMaxChainDepth) {
        if (strict) Fail("cannot follow the parents of", child.path(), "the chain loops or is too deep");
        return false;
    }
    if (!parent.Unusable().empty() || !ParentMatches(child, parent)) {
        if (!strict) return false;
        RequireUsable(parent);
        Fail("cannot use the parent of", child.path(),
             "'" + parent_path + "' has another Unique Id or Time Stamp than the child records");
    }
    seen.push_back(id);
    chain.push_back(std::move(parent));
    return true;
}

}  // namespace

std::vector<VhdLayout> ReadChain(const std::string &path, ChainMode mode) {
    std::vector<VhdLayout> chain;
    chain.emplace_back(path);
    RequireUsable(chain.back());
    std::vector<QlOsFileId> seen{chain.back().file.Id()};
    while (chain.back().differencing() && AppendParent(chain, seen, mode)) {
    }
    return chain;
}

std::string KindName(uint32_t disk_type) {
    switch (disk_type) {
        case kVhdDiskFixed: return "fixed";
        case kVhdDiskDynamic: return "dynamic";
        case kVhdDiskDifferencing: return "differencing";
        default: return "unknown (Disk Type " + std::to_string(disk_type) + ", read as dynamic)";
    }
}

std::string FormatUuid(const uint8_t *uuid) {
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[uuid[i] >> 4];
        text += kHex[uuid[i] & 15];
    }
    return text;
}

std::string FormatTimeStamp(uint32_t time_stamp) {
    const std::time_t unix_time = static_cast<std::time_t>(time_stamp) + 946684800;
    std::tm utc{};
    gmtime_r(&unix_time, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

std::string FourCc(const uint8_t *bytes) {
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f) {
            text += static_cast<char>(bytes[i]);
        } else {
            text += std::string("\\x") + kHex[bytes[i] >> 4] + kHex[bytes[i] & 15];
        }
    }
    return text;
}

std::string Utf16ToUtf8(std::span<const uint8_t> bytes, bool big_endian) {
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

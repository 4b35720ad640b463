// Parent locators of a differencing image: where their data lies in the
// file, the relative path that creation records, and the names under which
// the parent search looks for the parent.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qlvhd/qlvhd_image.h"

constexpr const char *kQlModule = "qlvhd.cpp";

namespace {

bool HasCode(const uint8_t *entry, const char (&code)[5]) {
    return std::memcmp(entry + vhd_locator::kPlatformCode, code, 4) == 0;
}

// Bytes of UTF-16 text up to its first zero unit, whose units start at `first`
// (0 or 1: a piece may begin in the middle of a unit); all of them without one.
// Four units are looked at a time until a word holds a zero one.
size_t TerminatedLength(std::span<const uint8_t> bytes, size_t first) {
    constexpr uint64_t kLowBitOfEveryUnit = 0x0001000100010001;
    constexpr uint64_t kHighBitOfEveryUnit = 0x8000800080008000;
    size_t unit = first;
    for (uint64_t word = 0; bytes.size() - unit >= sizeof word; unit += sizeof word) {
        std::memcpy(&word, bytes.data() + unit, sizeof word);
        if (((word - kLowBitOfEveryUnit) & ~word & kHighBitOfEveryUnit) != 0) break;
    }
    for (; unit + 1 < bytes.size(); unit += 2) {
        if (bytes[unit] == 0 && bytes[unit + 1] == 0) return unit;
    }
    return bytes.size();
}

const uint8_t *Entry(const uint8_t *header, size_t index) {
    return header + vhd_header::kParentLocators + index * vhd_locator::kSize;
}

// Path data that a locator entry places anywhere in the file, as other tools
// write them; empty unless it lies inside the file. Read a piece at a time up
// to its first zero unit: a path is mostly far shorter than the area kept for it.
std::string PathAt(QlVhdImage *image, uint64_t offset, uint64_t length, uint64_t file_size) {
    if (length == 0 || offset > file_size) return {};
    length = std::min<uint64_t>({length, file_size - offset, kVhdRelativePathSize});
    constexpr uint32_t kPiece = 4096;  // a multiple of every alignment an image has
    alignas(kPiece) uint8_t piece[2 * kPiece];
    const uint32_t align = image->sector_align;
    std::vector<uint8_t> path;
    while (path.size() < length) {
        const uint64_t from = offset + path.size();
        const auto skew = static_cast<uint32_t>(from % align);
        const uint64_t wanted = std::min<uint64_t>(length - path.size(), kPiece);
        const auto span = static_cast<uint32_t>(QlRoundUp(skew + wanted, align));
        if (QlFailed(QlVhdReadAt(&image->file, from - skew, piece, span))) return {};
        // A zero unit ends the path (units start at even places from the path's start).
        const size_t end = path.size() + TerminatedLength({piece + skew, QlBoundedSize(wanted)}, path.size() % 2);
        path.insert(path.end(), piece + skew, piece + skew + wanted);
        if (end < path.size()) return QlVhdUtf16ToUtf8({path.data(), end}, false);
    }
    return QlVhdUtf16ToUtf8(path, false);
}

void AddName(std::vector<QlVhdParentName> &names, std::string path, bool in_child_folder) {
    if (path.empty()) return;
    const auto same = [&](const QlVhdParentName &name) { return name.path == path; };
    if (std::ranges::none_of(names, same)) names.push_back({std::move(path), in_child_folder});
}

// A path that names a place from some folder: not rooted (either slash) and
// without a drive letter.
bool IsRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
    return !(path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')));
}

}  // namespace

std::string QlVhdFileName(const std::string &path) {
    const size_t separator = path.find_last_of("/\\");
    std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    if (name == "." || name == "..") return {};
    return name;
}

std::string QlVhdFolderOf(const std::string &path) {
    const size_t slash = path.find_last_of(kQlOsPathSeparators);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool QlVhdSameNameIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, {}, lower, lower);
}

std::string QlVhdUtf16ToUtf8(std::span<const uint8_t> bytes, bool big_endian) {
    const auto length = static_cast<uint32_t>(TerminatedLength(bytes, 0) / 2);
    if (length == 0) return {};
    std::vector<char16_t> units(length);
    if (!big_endian && std::endian::native == std::endian::little) {
        std::memcpy(units.data(), bytes.data(), size_t{length} * 2);
    } else {
        for (uint32_t i = 0; i < length; ++i) units[i] = big_endian ? load_be16(&bytes[2 * i]) : load_le16(&bytes[2 * i]);
    }
    // Units that are no text (a lone surrogate) name nothing.
    const uint32_t size = QlOsWideToUtf8(units.data(), length, nullptr, 0);
    std::string text(size, '\0');
    if (size == 0 || QlOsWideToUtf8(units.data(), length, text.data(), size) != size) return {};
    return text;
}

std::string QlVhdResolveRelative(const std::string &child_path, std::string relative) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (relative.empty() || QlOsPathIsAbsolute(relative.c_str())) return relative;
    if (relative.rfind("./", 0) == 0) relative.erase(0, 2);
    return QlVhdFolderOf(child_path) + relative;
}

namespace {

// The components of an absolute path between its slashes.
std::vector<std::string_view> Components(std::string_view path) {
    std::vector<std::string_view> components;
    for (size_t start = 0; start < path.size();) {
        const size_t slash = std::min(path.find_first_of(kQlOsPathSeparators, start), path.size());
        if (slash > start) components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return components;
}

}  // namespace

QlStatus QlVhdRelativeParentPath(const char *child_path, const char *parent_full_path, std::string *relative) {
    const std::string child_folder = QlVhdFolderOf(child_path);
    char *folder_path = nullptr;
    const QlStatus normalised = QlOsGetFullPath(child_folder.empty() ? "." : child_folder.c_str(), &folder_path);
    const QlUniqueStr folder(folder_path);
    QL_TRY(normalised);
    const std::vector<std::string_view> from = Components(folder.get());
    const std::vector<std::string_view> to = Components(parent_full_path);
    if (to.empty()) return QL_INVALID_ARG();
    // Shared folders only: the parent's file name is never one of them.
    size_t shared = 0;
    while (shared < from.size() && shared + 1 < to.size() && from[shared] == to[shared]) ++shared;
    // On another volume no path leads from the child's folder: the file name, as if beside it.
    if (shared < QlOsPathVolumeComponents(parent_full_path)) {
        *relative = ".\\" + std::string(to.back());
        return QL_SUCCESS();
    }
    std::string path = shared == from.size() ? ".\\" : "";
    for (size_t up = shared; up < from.size(); ++up) path += "..\\";
    for (size_t down = shared; down < to.size(); ++down) {
        path += to[down];
        if (down + 1 < to.size()) path += '\\';
    }
    *relative = std::move(path);
    return QL_SUCCESS();
}

bool QlVhdLocatorPieces(const uint8_t *header, uint64_t footer_offset, std::vector<QlVhdLocatorPiece> *pieces) {
    pieces->clear();
    for (size_t i = 0; i < vhd_header::kParentLocatorCount; ++i) {
        const uint8_t *entry = Entry(header, i);
        if (load_be32(entry + vhd_locator::kPlatformCode) == 0) continue;
        const uint64_t offset = load_be64(entry + vhd_locator::kDataOffset);
        const uint32_t length = load_be32(entry + vhd_locator::kDataLength);
        const uint32_t space = load_be32(entry + vhd_locator::kDataSpace);
        if (length == 0 && space == 0) continue;
        // Data outside the file would come to lie in blocks appended later.
        if (length != 0 && (offset == 0 || offset >= footer_offset || length > footer_offset - offset)) return false;
        if (offset == 0 || offset >= footer_offset) continue;  // a reservation with nothing in the file
        // Some tools count the space in sectors; the data itself is always
        // kept, and a reservation that runs past the trailing footer up to it.
        const uint64_t reserved = std::max<uint64_t>(length, space);
        pieces->push_back({offset, offset + length, offset + std::min(reserved, footer_offset - offset)});
    }
    return true;
}

QlVhdFixedPathAreas QlVhdFixedPathAreasOf(const uint8_t *header, uint64_t bat_size) {
    const uint64_t table_offset = load_be64(header + vhd_header::kTableOffset);
    const bool absolute_fits = table_offset >= kVhdAbsolutePathOffset + kVhdAbsolutePathSize;
    // A hostile Table Offset near 2^64 must not wrap the relative area round to the start.
    const uint64_t relative_offset = table_offset > UINT64_MAX - bat_size ? UINT64_MAX : table_offset + bat_size;
    return {kVhdAbsolutePathOffset, absolute_fits ? kVhdAbsolutePathSize : 0u, relative_offset, kVhdRelativePathSize};
}

std::vector<QlVhdParentName> QlVhdParentNamesFrom(const uint8_t *header, uint64_t bat_size, const std::string &child_path,
                                                  const QlVhdPathReader &read_path) {
    std::vector<std::string> absolute;
    std::vector<std::string> relative;
    for (size_t i = 0; i < vhd_header::kParentLocatorCount; ++i) {
        const uint8_t *entry = Entry(header, i);
        const bool is_relative = HasCode(entry, "W2ru");
        if (!is_relative && !HasCode(entry, "W2ku")) continue;
        std::string path = read_path(load_be64(entry + vhd_locator::kDataOffset), load_be32(entry + vhd_locator::kDataLength));
        if (!path.empty()) (is_relative ? relative : absolute).push_back(std::move(path));
    }
    if (absolute.empty() && relative.empty()) {
        const QlVhdFixedPathAreas areas = QlVhdFixedPathAreasOf(header, bat_size);
        if (areas.absolute_size != 0) absolute.push_back(read_path(areas.absolute_offset, areas.absolute_size));
        relative.push_back(read_path(areas.relative_offset, areas.relative_size));
    }
    const std::string child_folder = QlVhdFolderOf(child_path);
    std::vector<QlVhdParentName> names;
    // An absolute path of the other system names nothing here; only its file name is used below.
    for (const std::string &path : absolute) {
        if (QlOsPathIsAbsolute(path.c_str())) AddName(names, path, QlVhdFolderOf(path) == child_folder);
    }
    for (const std::string &path : relative) {
        std::string resolved = QlVhdResolveRelative(child_path, path);
        const bool in_folder = !resolved.empty() && QlVhdFolderOf(resolved) == child_folder;
        AddName(names, std::move(resolved), in_folder);
    }
    for (const std::string &path : absolute) {
        const std::string name = QlVhdFileName(path);
        if (!name.empty()) AddName(names, child_folder + name, true);
    }
    const std::string unicode_name =
        QlVhdUtf16ToUtf8({header + vhd_header::kParentUnicodeName, vhd_header::kParentUnicodeNameSize}, true);
    // Some tools write a path from the child's folder there (sub/parent.vhd).
    if (IsRelativePath(unicode_name)) {
        std::string resolved = QlVhdResolveRelative(child_path, unicode_name);
        const bool in_folder = QlVhdFolderOf(resolved) == child_folder;
        AddName(names, std::move(resolved), in_folder);
    }
    const std::string unicode_file = QlVhdFileName(unicode_name);
    if (!unicode_file.empty()) AddName(names, child_folder + unicode_file, true);
    return names;
}

std::vector<QlVhdParentName> QlVhdParentNames(QlVhdImage *child, const char *child_path, uint64_t file_size) {
    return QlVhdParentNamesFrom(child->header, child->bat_size, child_path, [&](uint64_t offset, uint64_t length) {
        return PathAt(child, offset, length, file_size);
    });
}

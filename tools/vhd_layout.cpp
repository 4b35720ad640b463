#include "tools/vhd_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <utility>

#include "tools/fs_paths.h"
#include "tools/os_file.h"
#include "tools/output.h"
#include "tools/tool_error.h"
#include "tools/units.h"

namespace {

// Counts images, the starting one included, as `seen` holds one id for each: a 257th is refused.
constexpr unsigned kMaxChainDepth = 256;

using FileId = std::pair<uint64_t, uint64_t>;

FileId IdOf(const VhdLayout &layout) { return {layout.info().file_id[0], layout.info().file_id[1]}; }

bool Exists(const std::string &path) {
    return QlVhdRawPathKind(path.c_str()) != QLVHD_PATH_NONE;
}

}  // namespace

namespace {

FileFormat FormatOf(const QlVhdFileInfo &info) {
    FileFormat format;
    format.vhd = info.head.cookie_ok != 0 || info.trailing.cookie_ok != 0;
    if (!format.vhd) format.other = QlVhdForeignFormat(info.head.bytes.bytes, sizeof info.head.bytes.bytes, &format.qemu_format);
    return format;
}

}  // namespace

InspectionHandle InspectFile(const std::string &path, bool force_share) {
    QlVhdInspection *inspection = nullptr;
    const QlStatus status = QlVhdInspectWith(path.c_str(), force_share ? QLVHD_OPEN_NO_LOCK : 0, &inspection);
    // Takes ownership before the status is checked, so that a throw still closes an inspection
    // that was handed out.
    InspectionHandle handle(inspection);
    ThrowOnFailure(status, "open", path);
    return handle;
}

VhdLayout::VhdLayout(const std::string &path, bool shared)
    : inspection(InspectFile(path, shared)), file_path(path), force_share(shared) {
    const QlVhdFileInfo &described = info();
    file_size = described.file_size;
    disk_type = described.disk_type;
    current_size = described.current_size;
    if (!sparse() || described.header.valid == 0) return;
    max_table_entries = described.header.max_table_entries;
    block_size = described.header.block_size;
    bitmap_size = described.bitmap_size;
    bat.resize(InMemory(described.bat_entries));
    ThrowOnFailure(QlVhdInspectBat(inspection.get(), 0, bat.size(), bat.data()), "read", path);
    for (uint32_t n = 0; n < described.locator_count; ++n) {
        QlVhdLocatorInfo entry{};
        ThrowOnFailure(QlVhdInspectLocator(inspection.get(), n, &entry), "read", path);
        locators.push_back({entry.index, FourCc(entry.platform_code), entry.data_space, entry.data_length, entry.data_offset,
                            entry.path});
    }
    for (uint32_t n = 0; n < described.parent_candidate_count; ++n) {
        parent_candidates.emplace_back(QlVhdInspectParentCandidate(inspection.get(), n));
    }
}

uint32_t VhdLayout::SectorRun(uint64_t block, uint32_t first, uint32_t count, bool *present) {
    uint32_t run = 0;
    uint32_t bit = 0;
    // Throws before `present` is written, so a failure leaves the caller's flag as it was.
    ThrowOnFailure(QlVhdInspectSectorRun(inspection.get(), block, first, count, &run, &bit), "read", path());
    *present = bit != 0;
    return run;
}

void RequireUsable(const VhdLayout &layout) {
    const std::string reason = layout.Unusable();
    if (reason.empty()) return;
    if (const FileFormat format = FormatOf(layout.info()); format.other != nullptr) {
        RefuseOtherFormat(layout.path(), format, false);
    }
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, 1, 0};
    const QlVhdOpenExtras extras{sizeof(QlVhdOpenExtras), layout.force_share ? QLVHD_OPEN_NO_LOCK : 0u, 0};
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpenWith(layout.path().c_str(), &options, &extras, &image);
    QlVhdClose(image);
    Fail("cannot read", layout.path(), status.code != 0 ? reason + ": " + DescribeStatus(status) : reason);
}

FileFormat RecogniseFile(const std::string &path) { return FormatOf(*QlVhdInspectInfo(InspectFile(path).get())); }

bool LooksLikeVhd(const std::string &path) { return RecogniseFile(path).vhd; }

void RefuseOtherFormat(const std::string &path, const FileFormat &format, bool raw_disks) {
    // Beside it, under its name with .vhd (a VHDX called *.vhd: *-converted.vhd).
    std::filesystem::path target = PathOf(path).replace_extension(".vhd");
    if (target == PathOf(path)) target.replace_extension().concat("-converted.vhd");
    std::string text = "'" + path + "' is a " + format.other + " image, not a VHD" + (raw_disks ? " or raw disk" : "") +
                       ": qemu-img converts it (qemu-img convert -f " + format.qemu_format + " -O vpc '" + path + "' '" +
                       TextOf(target) + "', or -O raw for a raw disk)";
    if (raw_disks) text += "; qlvhd convert --source-type raw copies the file's own bytes as a raw disk";
    throw ToolError(text);
}

void RequireVhd(const std::string &path, bool force_share, const std::string &action) {
    const InspectionHandle inspection = InspectFile(path, force_share);
    const QlVhdFileInfo &info = *QlVhdInspectInfo(inspection.get());
    if (info.head.cookie_ok != 0 || info.trailing.cookie_ok != 0 || info.header.cookie_ok != 0) return;
    // The dynamic header is read only under a sound footer: look for its cookie directly.
    OsFile file(path, OsFile::Mode::kRead);
    std::array<uint8_t, 8> cookie{};
    if (info.file_size >= 1024) file.ReadAt(512, cookie);
    if (std::memcmp(cookie.data(), "cxsparse", cookie.size()) == 0) return;
    if (const FileFormat format = FormatOf(info); format.other != nullptr) RefuseOtherFormat(path, format, false);
    Fail("cannot " + action, path,
         "it is not a VHD image: its " + std::to_string(info.file_size) +
             " bytes have no VHD footer at the end or start and no dynamic header (convert, compare, read and write "
             "take raw disks)");
}

// Tries an inspection without the sharing flag first; only status -32 brings the warning and true.
// Other failures give false and are not reported here.
bool ReadShared(const std::string &path, bool force_share) {
    if (!force_share) return false;
    QlVhdInspection *inspection = nullptr;
    const QlStatus status = QlVhdInspect(path.c_str(), &inspection);
    QlVhdInspectClose(inspection);
    if (status.code != -32) return false;
    WarnSharedRead(path);
    return true;
}

std::string FirstExistingCandidate(const VhdLayout &child) {
    for (const std::string &candidate : child.parent_candidates) {
        if (Exists(candidate)) return candidate;
    }
    return {};
}

std::string FindParent(const VhdLayout &child, QlStatus *status) {
    constexpr uint32_t kMaxParentPath = 8192;
    char parent[kMaxParentPath];
    *status = QlVhdFindParentWith(child.path().c_str(), child.force_share ? QLVHD_OPEN_NO_LOCK : 0u, parent, sizeof parent);
    // The buffer is read only on success; callers take an empty string as no parent.
    return status->code == 0 ? std::string(parent) : std::string();
}

std::string ExplainParent(const VhdLayout &child) {
    char reason[4096];
    (void)QlVhdExplainParentWith(child.path().c_str(), child.force_share ? QLVHD_OPEN_NO_LOCK : 0u, reason, sizeof reason);
    return reason;
}

namespace {

// The next image of a chain, or nothing when a lenient walk ends there.
bool AppendParent(std::vector<VhdLayout> &chain, std::vector<FileId> &seen, ChainMode mode) {
    // This reference points into the vector, so it must not be used after the push_back below,
    // which may move the elements.
    VhdLayout &child = chain.back();
    QlStatus status{};
    const std::string parent_path = FindParent(child, &status);
    const bool strict = mode == ChainMode::kStrict;
    if (parent_path.empty()) {
        if (!strict) return false;
        ThrowOnOpenFailure(status, child.path(), child.force_share);
        // Reached when the search gave no path but its status did not throw.
        Fail("cannot find the parent of", child.path(), "the library opens it without one");
    }
    VhdLayout parent(parent_path, child.force_share);
    const FileId id = IdOf(parent);
    // Identity is compared by file id, not by path. For A, B, A the third id equals the first, and
    // the chain keeps two images.
    if (std::find(seen.begin(), seen.end(), id) != seen.end() || seen.size() >= kMaxChainDepth) {
        if (strict) Fail("cannot follow the parents of", child.path(), "the chain loops or is too deep");
        return false;
    }
    if (!parent.Unusable().empty()) {
        if (!strict) return false;
        // Throws here without fail, as the reason was just found not to be empty; an unusable
        // parent never joins the chain.
        RequireUsable(parent);
    }
    seen.push_back(id);
    chain.push_back(std::move(parent));
    return true;
}

}  // namespace

std::vector<VhdLayout> ReadChain(const std::string &path, ChainMode mode, bool force_share) {
    std::vector<VhdLayout> chain;
    chain.emplace_back(path, force_share);
    // The first image must be usable in lenient mode too, so the returned chain is never empty.
    RequireUsable(chain.back());
    std::vector<FileId> seen{IdOf(chain.back())};
    while (chain.back().differencing() && AppendParent(chain, seen, mode)) {
    }
    return chain;
}

std::string KindName(uint32_t disk_type) {
    switch (disk_type) {
        case QLVHD_DISK_FIXED: return "fixed";
        case QLVHD_DISK_DYNAMIC: return "dynamic";
        case QLVHD_DISK_DIFFERENCING: return "differencing";
        // Matches sparse(), which takes every type but fixed as having a BAT.
        default: return "unknown (Disk Type " + std::to_string(disk_type) + ", read as dynamic)";
    }
}

std::string FormatUuid(const uint8_t *uuid) {
    // 36 characters of UUID text and the terminator.
    char text[37];
    QlVhdFormatUuid(uuid, text);
    return text;
}

std::string FormatTimeStamp(uint32_t time_stamp) {
    char text[32];
    QlVhdFormatTimeStamp(time_stamp, text);
    return text;
}

std::string FourCc(const uint8_t *bytes) {
    // Four bytes, each at most four characters as \xNN, make 16, plus the terminator.
    char text[17];
    QlVhdFormatFourCc(bytes, text);
    return text;
}

// Image creation: fixed, dynamic and differencing images, and the parent
// locators that tie a differencing image to its parent.
//
// Everything that can be refused is decided before the target file is
// created: creating replaces the target, so a late refusal would already
// have destroyed whatever lay there. The parent stays open (read-only,
// shared) for the whole call, so its identity cannot change between taking
// its size and recording its Unique Id and Time Stamp, and no file of its
// chain can be replaced by the new image (the create's exclusive lock fails).
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "qlos_win/qlos_win.h"
#include "qlvhd/qlvhd_image.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"

constexpr const char *kQlModule = "qlvhd.cpp";

namespace {

constexpr uint64_t kFixedMaxSectors = kVhdFixedMaxSectors;
constexpr uint64_t kSparseMaxSectors = kVhdSparseMaxSectors;
// Block Size (block_sectors * 512) must fit its 32-bit field.
constexpr uint32_t kBlockSectorsLimit = uint32_t{1} << 23;
constexpr uint64_t kLargestAlignment = kVhdLargestAlignment;
constexpr uint64_t kMetadataLimit = UINT32_MAX;
// The unused BAT is written from one buffer of 0xFF bytes in pieces of this size.
constexpr uint64_t kBatFillPiece = uint64_t{1} << 20;
constexpr size_t kUnicodeNameUnits = vhd_header::kParentUnicodeNameSize / 2;

struct ParentCloser {
    void operator()(QlVhdImage *image) const noexcept { QlVhdClose(image); }
};
using ParentImage = std::unique_ptr<QlVhdImage, ParentCloser>;

// Where an image is created: a new local file at `path`, or a host's table
// (borrowed: its close is not called), with `path` the image's name.
struct Target {
    const char *path = nullptr;
    const QlVhdIo *io = nullptr;
};

// The created file, closed on every way out.
class CreatedFile {
  public:
    CreatedFile() = default;
    CreatedFile(const CreatedFile &) = delete;
    CreatedFile &operator=(const CreatedFile &) = delete;
    [[nodiscard]] QlVhdFile *get() { return &file_; }

  private:
    QlVhdFile file_;
};

// What will be created, once the request and the environment are weighed.
struct Request {
    uint32_t disk_type = 0;
    uint64_t sectors = 0;
    uint32_t block_sectors = 0;
};

// Where the parts of a dynamic or differencing image lie.
struct SparseLayout {
    uint32_t entries = 0;
    uint64_t table_offset = 0;
    uint64_t bat_size = 0;
    uint32_t relative_size = 0;  // relative path area, differencing only
};

[[nodiscard]] constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[nodiscard]] bool FixedWanted(const char *value) {
    return value != nullptr && std::ranges::equal(std::string_view(value), std::string_view("yes"), {}, AsciiLower);
}

[[nodiscard]] bool IsSparse(uint32_t disk_type) { return disk_type != kVhdDiskFixed; }

// Parameter checks that need neither the parent nor any file.
[[nodiscard]] QlStatus ChooseKind(const QlVhdCreateParams &params, bool fixed_wanted, Request *request) {
    if (params.disk_type != kVhdDiskFixed && params.disk_type != kVhdDiskDynamic &&
        params.disk_type != kVhdDiskDifferencing) {
        return QL_INVALID_ARG();
    }
    if (params.required_nonzero == 0) return QL_INVALID_ARG();
    const bool differencing = params.disk_type == kVhdDiskDifferencing;
    if (differencing && (params.parent_path == nullptr || *params.parent_path == '\0')) return QL_INVALID_ARG();
    request->disk_type = params.disk_type == kVhdDiskDynamic && fixed_wanted ? kVhdDiskFixed : params.disk_type;
    request->sectors = params.disk_sectors;
    request->block_sectors = params.block_sectors;
    if (IsSparse(request->disk_type) &&
        (params.block_sectors == 0 || params.block_sectors >= kBlockSectorsLimit ||
         uint64_t{params.block_sectors} * kVhdSector + VhdBitmapSize(params.block_sectors) > kVhdMaxUnitSize)) {
        return QL_INVALID_ARG();  // open refuses blocks this large too
    }
    return QL_SUCCESS();
}

[[nodiscard]] SparseLayout LayoutOf(const Request &request) {
    const bool differencing = request.disk_type == kVhdDiskDifferencing;
    SparseLayout layout;
    layout.entries = static_cast<uint32_t>(QlDivRoundUp(request.sectors, request.block_sectors));
    layout.table_offset = differencing ? kVhdDifferencingTableOffset : kVhdDynamicTableOffset;
    layout.bat_size = VhdBatSize(layout.entries);
    layout.relative_size = differencing ? kVhdRelativePathSize : 0;
    return layout;
}

[[nodiscard]] QlStatus CheckSize(const Request &request) {
    const uint64_t limit = IsSparse(request.disk_type) ? kSparseMaxSectors : kFixedMaxSectors;
    if (request.sectors == 0 || request.sectors > limit) return QL_INVALID_ARG();
    if (!IsSparse(request.disk_type)) return QL_SUCCESS();
    // Open loads the metadata region in one piece; tiny blocks on a large disk
    // would make it too big to address.
    const SparseLayout layout = LayoutOf(request);
    const uint64_t metadata = QlRoundUp(layout.table_offset + layout.bat_size + layout.relative_size, kLargestAlignment);
    return metadata > kMetadataLimit ? QL_INVALID_ARG() : QL_SUCCESS();
}

[[nodiscard]] QlStatus OpenParent(const char *parent_path, ParentImage *parent) {
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, 1, 0};
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpen(parent_path, &options, &image);
    parent->reset(image);
    if (QlFailed(status)) return status;
    if (image == nullptr) return QL_NO_MEMORY();
    return QL_SUCCESS();
}

// A child of a chain as deep as open follows would be refused by every open.
[[nodiscard]] QlStatus RefuseTooDeep(const QlVhdImage *parent) {
    unsigned depth = 0;
    for (const QlVhdImage *layer = parent; layer != nullptr; layer = layer->parent) ++depth;
    return depth >= kQlVhdMaxChainDepth ? QL_INVALID_ARG() : QL_SUCCESS();
}

// Creating truncates the target, so it must not be the parent under any name.
[[nodiscard]] QlStatus RefuseParentAsTarget(const char *path, const QlVhdImage *parent) {
    QlOsFileId target;
    if (QlFailed(QlOsGetPathId(path, &target))) {
        // No such file yet: nothing to protect, and no error is left pending.
        QlOsSetLastError(0);
        return QL_SUCCESS();
    }
    return target == parent->file_id ? QL_INVALID_ARG() : QL_SUCCESS();
}

// Fills one parent locator entry and its data area (fresh zeros) with the
// path as UTF-16LE, without a terminator.
[[nodiscard]] QlStatus QlVhdWriteLocator(uint8_t *entry, const char (&platform_code)[5], std::u16string_view path,
                                         std::span<uint8_t> area, uint64_t area_offset) {
    const uint64_t length = uint64_t{path.size()} * 2;
    if (length > area.size()) return QL_CHECK_FAILED();
    std::memcpy(entry + vhd_locator::kPlatformCode, platform_code, 4);
    store_be32(entry + vhd_locator::kDataSpace, static_cast<uint32_t>(area.size()));
    store_be32(entry + vhd_locator::kDataLength, static_cast<uint32_t>(length));
    store_be64(entry + vhd_locator::kDataOffset, area_offset);
    for (size_t i = 0; i < path.size(); ++i) store_le16(area.data() + 2 * i, path[i]);
    return QL_SUCCESS();
}

// Parent Unicode Name: big-endian UTF-16 from its first byte, as the format has it.
void WriteUnicodeName(uint8_t *name, std::u16string_view path) {
    const size_t units = std::min(path.size(), kUnicodeNameUnits);
    for (size_t i = 0; i < units; ++i) store_be16(name + 2 * i, path[i]);
}

}  // namespace

QlStatus QlVhdRecordParent(const QlVhdImage *parent, const char *parent_path, const char *child_path, uint8_t *header,
                           const QlVhdLocatorArea &absolute_area, const QlVhdLocatorArea &relative_area) {
    char *full_path = nullptr;
    const QlStatus normalised = QlOsGetFullPath(parent_path, &full_path);
    const QlUniqueStr full(full_path);
    QL_TRY(normalised);
    std::string relative;
    QL_TRY(QlVhdRelativeParentPath(child_path, full.get(), &relative));
    return QlVhdRecordParentNames(parent, full.get(), relative, header, absolute_area, relative_area);
}

QlStatus QlVhdRecordParentNames(const QlVhdImage *parent, const char *absolute_path, const std::string &relative,
                                uint8_t *header, const QlVhdLocatorArea &absolute_area,
                                const QlVhdLocatorArea &relative_area) {
    std::memcpy(header + vhd_header::kParentUniqueId, parent->footer + vhd_footer::kUniqueId, 16);
    std::memcpy(header + vhd_header::kParentTimeStamp, parent->footer + vhd_footer::kTimeStamp, 4);
    const QlUniqueWideStr absolute_wide(QlOsUtf8ToWideDup(absolute_path));
    const QlUniqueWideStr relative_wide(QlOsUtf8ToWideDup(relative.c_str()));
    if (!absolute_wide || !relative_wide) return QL_NO_MEMORY();
    const std::u16string_view absolute(absolute_wide.get());
    if (absolute_area.entry != nullptr) {
        // A path longer than its area stays out entirely (a cut one would name
        // another file); the relative locator and the Unicode name still lead to the parent.
        if (absolute.size() * 2 <= absolute_area.area.size()) {
            QL_TRY(QlVhdWriteLocator(absolute_area.entry, "W2ku", absolute, absolute_area.area, absolute_area.offset));
        } else {
            std::memset(absolute_area.entry, 0, vhd_locator::kSize);
        }
    }
    if (relative_area.entry != nullptr) {
        QL_TRY(QlVhdWriteLocator(relative_area.entry, "W2ru", relative_wide.get(), relative_area.area, relative_area.offset));
    }
    WriteUnicodeName(header + vhd_header::kParentUnicodeName, absolute);
    return QL_SUCCESS();
}

namespace {

void BuildHeader(uint8_t *header, const SparseLayout &layout, uint32_t block_sectors) {
    std::memcpy(header + vhd_header::kCookie, vhd_header::kCookieText, 8);
    store_be64(header + vhd_header::kDataOffset, ~uint64_t{0});
    store_be64(header + vhd_header::kTableOffset, layout.table_offset);
    store_be32(header + vhd_header::kHeaderVersion, vhd_header::kVersionValue);
    store_be32(header + vhd_header::kMaxTableEntries, layout.entries);
    store_be32(header + vhd_header::kBlockSize, block_sectors * kVhdSector);
}

[[nodiscard]] QlStatus WriteUnusedBat(QlVhdFile *file, const QlPageBuffer &fill, uint64_t bat_size) {
    for (uint64_t done = 0; done < bat_size;) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(fill.size(), bat_size - done));
        QL_TRY(QlVhdFileWrite(file, fill.data(), piece));
        done += piece;
    }
    return QL_SUCCESS();
}

// Success means the image survives a power cut: its bytes, and its name in the folder.
[[nodiscard]] QlStatus MakeDurable(const Target &target, QlVhdFile *file) {
    QL_TRY(QlVhdFileFlush(file));
    return target.io != nullptr ? QL_SUCCESS() : QlOsFlushFolderOf(target.path);
}

// The target emptied: created or replaced, or the host's file cut to nothing.
[[nodiscard]] QlStatus OpenTarget(const Target &target, QlVhdFile *file) {
    if (target.io == nullptr) return QlVhdFileCreateLocal(file, target.path);
    QlVhdIo borrowed{};
    std::memcpy(&borrowed, target.io, std::min<size_t>(target.io->size, sizeof borrowed));
    borrowed.size = sizeof borrowed;
    borrowed.close = nullptr;
    QL_TRY(QlVhdFileAdopt(file, &borrowed));
    return QlVhdFileSetEnd(file, 0);
}

constexpr uint32_t kZeroPiece = 1u << 20;

// Where the trailing footer of an image whose other parts end at `end` goes:
// right behind them in a file, in the last sector of a file that keeps its
// size, such as a block device (-112 when the image does not fit in front of it).
[[nodiscard]] QlStatus TrailingFooterPlace(QlVhdFile *file, uint64_t end, uint64_t *footer_at) {
    QlOsFileEnd file_end;
    QL_TRY(QlVhdFileGetEnd(file, &file_end));
    if (file_end.can_cut) {
        *footer_at = end;
        return QL_SUCCESS();
    }
    if (end > file_end.footer_pin) return QL_STATUS(kQlDiskFull);
    *footer_at = file_end.footer_pin;
    return QL_SUCCESS();
}

// What a device held must not show through a new fixed disk: the data area
// is zeroed, by the device itself where it can, else by writing zeros.
[[nodiscard]] QlStatus ZeroDataArea(QlVhdFile *file, uint64_t length) {
    const QlStatus punched = QlVhdFilePunchHole(file, 0, length);
    if (punched.code != kQlNotSupported) return punched;
    QlPageBuffer zeros(kZeroPiece);
    if (!zeros) return QL_NO_MEMORY();
    QL_TRY(QlVhdFileSeek(file, 0));
    for (uint64_t done = 0; done < length; done += kZeroPiece) {
        QL_TRY(QlVhdFileWrite(file, zeros.data(), static_cast<uint32_t>(std::min<uint64_t>(kZeroPiece, length - done))));
    }
    return QL_SUCCESS();
}

// A fixed image is its footer behind a data area that extending the file
// zeroes; on a file that keeps its size the data area is zeroed and the footer pinned.
[[nodiscard]] QlStatus CreateFixed(const Target &target, const VhdFooter &footer, uint64_t sectors) {
    CreatedFile file;
    QL_TRY(OpenTarget(target, file.get()));
    const uint64_t data_end = sectors * kVhdSector;
    uint64_t footer_at = 0;
    QL_TRY(TrailingFooterPlace(file.get(), data_end, &footer_at));
    if (!QlVhdFileCanBeCut(*file.get())) QL_TRY(ZeroDataArea(file.get(), data_end));
    QL_TRY(QlVhdFileSeek(file.get(), footer_at));
    QL_TRY(QlVhdFileWrite(file.get(), footer.bytes, vhd_footer::kSize));
    return MakeDurable(target, file.get());
}

// Dynamic or differencing: head (footer copy, header, absolute path area),
// BAT, tail (relative path area, footer), built in memory, then written in order.
[[nodiscard]] QlStatus CreateSparse(const Target &target, const VhdFooter &footer, const Request &request,
                                    const QlVhdImage *parent, const char *parent_path) {
    const SparseLayout layout = LayoutOf(request);
    QlPageBuffer head(layout.table_offset);
    QlPageBuffer tail(layout.relative_size + vhd_footer::kSize);
    QlPageBuffer bat_fill(std::min(layout.bat_size, kBatFillPiece));
    if (!head || !tail || !bat_fill) return QL_NO_MEMORY();
    std::memset(bat_fill.data(), 0xFF, bat_fill.size());
    std::memcpy(head.data(), footer.bytes, vhd_footer::kSize);
    std::memcpy(tail.data() + layout.relative_size, footer.bytes, vhd_footer::kSize);
    uint8_t *header = head.data() + vhd_header::kFileOffset;
    BuildHeader(header, layout, request.block_sectors);
    if (parent != nullptr) {
        uint8_t *locators = header + vhd_header::kParentLocators;
        const QlVhdLocatorArea absolute{locators, {head.data() + kVhdAbsolutePathOffset, kVhdAbsolutePathSize},
                                        kVhdAbsolutePathOffset};
        const QlVhdLocatorArea relative{locators + vhd_locator::kSize, {tail.data(), layout.relative_size},
                                        layout.table_offset + layout.bat_size};
        // A host's names are not paths of this system: they are recorded as given.
        QL_TRY(target.io == nullptr
                   ? QlVhdRecordParent(parent, parent_path, target.path, header, absolute, relative)
                   : QlVhdRecordParentNames(parent, parent_path, ".\\" + QlVhdFileName(parent_path), header,
                                            absolute, relative));
    }
    store_be32(header + vhd_header::kChecksum, VHD_Checksum(header, vhd_header::kSize));

    CreatedFile file;
    QL_TRY(OpenTarget(target, file.get()));
    const uint64_t footer_behind_tail = layout.table_offset + layout.bat_size + layout.relative_size;
    uint64_t footer_at = 0;
    QL_TRY(TrailingFooterPlace(file.get(), footer_behind_tail, &footer_at));
    QL_TRY(QlVhdFileWrite(file.get(), head.data(), static_cast<uint32_t>(head.size())));
    QL_TRY(WriteUnusedBat(file.get(), bat_fill, layout.bat_size));
    QL_TRY(QlVhdFileWrite(file.get(), tail.data(), layout.relative_size));
    QL_TRY(QlVhdFileSeek(file.get(), footer_at));
    QL_TRY(QlVhdFileWrite(file.get(), tail.data() + layout.relative_size, vhd_footer::kSize));
    return MakeDurable(target, file.get());
}

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdCreate(const char *path, const QlVhdCreateParams *params_in) {
    const QlExportedCall exported_call;
    const QlUniqueStr fixed_value(QlOsGetEnv("QL_VHD_FIXED"));
    if (path == nullptr || params_in == nullptr) return QL_INVALID_ARG();
    const QlVhdCreateParams params = *params_in;
    Request request;
    QL_TRY(ChooseKind(params, FixedWanted(fixed_value.get()), &request));
    ParentImage parent;
    if (request.disk_type == kVhdDiskDifferencing) {
        QL_TRY(OpenParent(params.parent_path, &parent));
        QL_TRY(RefuseTooDeep(parent.get()));
        request.sectors = parent->current_size / kVhdSector;
        QL_TRY(RefuseParentAsTarget(path, parent.get()));
    }
    QL_TRY(CheckSize(request));
    VhdFooter footer;
    VHD_Init_Footer(&footer, static_cast<int32_t>(request.disk_type), request.sectors);
    if (!IsSparse(request.disk_type)) return CreateFixed({path}, footer, request.sectors);
    return CreateSparse({path}, footer, request, parent.get(), params.parent_path);
}

extern "C" QLVHD_API QlStatus QlVhdCreateIo(const QlVhdIo *io, const char *name, const QlVhdCreateParams *params_in,
                                            QlVhdImage *parent) {
    const QlExportedCall exported_call;
    const QlUniqueStr fixed_value(QlOsGetEnv("QL_VHD_FIXED"));
    if (io == nullptr || params_in == nullptr) return QL_INVALID_ARG();
    QlVhdCreateParams params = *params_in;
    params.parent_path = parent != nullptr && parent->open_complete ? parent->path.get() : nullptr;
    Request request;
    QL_TRY(ChooseKind(params, FixedWanted(fixed_value.get()), &request));
    if (request.disk_type == kVhdDiskDifferencing) {
        QL_TRY(RefuseTooDeep(parent));
        request.sectors = parent->current_size / kVhdSector;
        if (parent->file_id == QlVhdIoId(*io)) return QL_INVALID_ARG();  // creating empties the target
    }
    QL_TRY(CheckSize(request));
    VhdFooter footer;
    VHD_Init_Footer(&footer, static_cast<int32_t>(request.disk_type), request.sectors);
    const Target target{name != nullptr ? name : "", io};
    if (!IsSparse(request.disk_type)) return CreateFixed(target, footer, request.sectors);
    return CreateSparse(target, footer, request, parent, params.parent_path);
}

// New blocks go behind the metadata (footer copy, header, BAT), which buffered
// opens round to whole sectors only: the BAT already ends on one.
extern "C" QLVHD_API QlStatus QlVhdGetDynamicLayout(uint64_t disk_sectors, uint32_t block_sectors, QlVhdDynamicLayout *layout,
                                                    uint8_t *header) {
    const QlExportedCall exported_call;
    if (layout == nullptr) return QL_INVALID_ARG();
    QlVhdCreateParams params{};
    params.required_nonzero = 1;
    params.disk_type = kVhdDiskDynamic;
    params.disk_sectors = disk_sectors;
    params.block_sectors = block_sectors;
    Request request;
    QL_TRY(ChooseKind(params, false, &request));
    QL_TRY(CheckSize(request));
    const SparseLayout sparse = LayoutOf(request);
    layout->max_table_entries = sparse.entries;
    layout->table_offset = sparse.table_offset;
    layout->bat_size = sparse.bat_size;
    layout->first_block_offset = sparse.table_offset + sparse.bat_size;
    layout->block_size = block_sectors * kVhdSector;
    layout->bitmap_size = VhdBitmapSize(block_sectors);
    if (header != nullptr) {
        std::memset(header, 0, vhd_header::kSize);
        BuildHeader(header, sparse, block_sectors);
        store_be32(header + vhd_header::kChecksum, VHD_Checksum(header, vhd_header::kSize));
    }
    return QL_SUCCESS();
}

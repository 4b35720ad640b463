// Opening an image: footers, dynamic header, metadata region, parent chain
// and cache, refusing damaged or hostile metadata.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qlvhd/qlvhd_image.h"

namespace {

constexpr const char *kQlModule = "qlvhd.cpp";
constexpr uint32_t kScratchSize = 8192;  // a footer at any offset inside an aligned unit, and the first 4096 bytes

using Chain = std::vector<QlOsFileId>;

// What one QlVhdOpen carries down its chain.
struct OpenContext {
    Chain chain;                            // images being opened, to recognise a loop
    QlVhdParentReport *report = nullptr;    // why a parent was not found, when asked
    QlVhdOpenSwitches switches;             // the extension interface's switches, for every image alike
    const QlVhdIoParent *io_parent = nullptr;  // a chain of a host's files: where its parents come from
    QlVhdImage *given_parent = nullptr;     // the parent the host handed over, until the top image takes it
};

// A candidate parent is checked against what its child recorded as soon as
// its footer is known, before its own parent is looked for.
struct ExpectedParent {
    const uint8_t *child_header = nullptr;
    QlVhdParentVerdict verdict = QlVhdParentVerdict::kNotVhd;
    bool taken = false;  // the identity is the one the child records
};

QlStatus OpenChain(const char *path, const QlVhdOpenOptions *options, QlVhdImage **out, OpenContext &context,
                   ExpectedParent *expected, const QlVhdIo *io = nullptr);

QlStatus CheckExpected(ExpectedParent *expected, const uint8_t *footer) {
    if (expected == nullptr) return QL_SUCCESS();
    const QlVhdParentIdentity identity = QlVhdCompareParent(expected->child_header, footer);
    expected->verdict = identity.verdict();
    expected->taken = identity.taken();
    return expected->taken ? QL_SUCCESS() : QL_CHECK_FAILED();
}

QlStatus QlVhdReopen(QlVhdImage *image, const char *path, bool unbuffered) {
    if (QlVhdFileIsHost(image->file)) return QL_SUCCESS();  // a host's table has one way of transfer
    return QlVhdFileOpenLocal(&image->file, path, image->read_only, image->switches.no_lock, unbuffered);
}

// Largest transfer alignment that an image is used with; a file that needs
// more is used buffered.
constexpr uint32_t kMostAlignment = 4096;

// From here on the image moves its bytes through the page cache, in sectors.
QlStatus UseBuffered(QlVhdImage *image, const char *path) {
    image->sector_align = kVhdSector;
    return image->file.direct ? QlVhdReopen(image, path, false) : QL_SUCCESS();
}

// The creator rule: only this library's own images (from the version that
// aligns its layout) may keep a direct handle.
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
    QL_TRY(QlVhdReadAt(&image->file, at - skew, scratch, length));
    std::memcpy(footer, scratch + skew, vhd_footer::kSize);
    return VhdFooterValid(footer) ? QL_SUCCESS() : QL_CHECK_FAILED();
}

QlStatus OpenFixed(QlVhdImage *image, const char *path, uint64_t file_size, const uint8_t *footer,
                   ExpectedParent *expected) {
    QL_TRY(CheckExpected(expected, footer));
    // A file shorter than its disk would serve stale memory and write over its own footer.
    if (image->current_size > file_size - vhd_footer::kSize) return QL_CHECK_FAILED();
    // Requests reach the file as the caller makes them, which no alignment can be kept for.
    QL_TRY(UseBuffered(image, path));
    QlPageBuffer meta(vhd_footer::kSize);
    if (!meta) return QL_NO_MEMORY();
    std::memcpy(meta.data(), footer, vhd_footer::kSize);
    image->meta = std::move(meta);
    image->footer = image->meta.data();
    image->open_complete = true;
    return QL_SUCCESS();
}

// Geometry of the metadata region from the dynamic header (footer copy,
// header, BAT), refusing what cannot be served safely.
QlStatus SizeMetadata(QlVhdImage *image, const uint8_t *header, uint64_t file_size) {
    const uint64_t table_offset = load_be64(header + vhd_header::kTableOffset);
    image->max_table_entries = load_be32(header + vhd_header::kMaxTableEntries);
    image->block_size = load_be32(header + vhd_header::kBlockSize);
    const uint64_t bat_size = VhdBatSize(image->max_table_entries);
    const uint64_t described = table_offset + bat_size;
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

// The lowest and highest BAT entry in use (in sectors), from one pass over
// the table. A large table is mostly free entries: runs of them are passed
// over a kilobyte at a time, and the entries in use cost no branch each.
struct BatSpan {
    uint32_t lowest = kVhdBatUnused;
    uint32_t highest = 0;
    bool any = false;
    [[nodiscard]] uint64_t first_block() const { return any ? uint64_t{lowest} * kVhdSector : UINT64_MAX; }
};

constexpr size_t kFreeRunEntries = 256;
constexpr std::array<uint8_t, kFreeRunEntries * 4> kFreeRun = [] {
    std::array<uint8_t, kFreeRunEntries * 4> run{};
    run.fill(0xFF);
    return run;
}();

BatSpan ScanBat(const uint8_t *bat, uint32_t entries) {
    uint32_t lowest = kVhdBatUnused;
    uint32_t above_highest = 0;  // highest + 1; a free entry wraps to 0 and counts for nothing
    for (size_t at = 0; at < entries;) {
        const size_t run = std::min<size_t>(kFreeRunEntries, entries - at);
        const uint8_t *piece = bat + at * 4;
        at += run;
        if (run == kFreeRunEntries && std::memcmp(piece, kFreeRun.data(), kFreeRun.size()) == 0) continue;
        for (size_t i = 0; i < run; ++i) {
            const uint32_t entry = load_be32(piece + i * 4);
            lowest = std::min(lowest, entry);
            above_highest = std::max(above_highest, entry + 1);
        }
    }
    return {lowest, above_highest - 1, above_highest != 0};
}

// End of the block data: behind the last block and behind every piece of
// locator data, so that new blocks and the trailing footer never cover one.
uint64_t EndOfData(const QlVhdImage *image, std::span<const QlVhdLocatorPiece> pieces, const BatSpan &span) {
    const uint64_t unit_size = uint64_t{image->bitmap_size} + image->block_size;
    uint64_t last = span.any ? std::max<uint64_t>(image->meta_size, uint64_t{span.highest} * kVhdSector + unit_size)
                             : image->meta_size;
    for (const QlVhdLocatorPiece &piece : pieces) last = std::max(last, piece.end);
    return last;
}

// EndOfData, refusing blocks that start inside the metadata region, behind
// the end of the file, or over locator data.
QlStatus FindEndOfData(const QlVhdImage *image, uint64_t file_size, std::span<const QlVhdLocatorPiece> pieces,
                       const BatSpan &span, uint64_t *end) {
    const uint64_t unit_size = uint64_t{image->bitmap_size} + image->block_size;
    if (span.any) {
        const uint64_t lowest = uint64_t{span.lowest} * kVhdSector;
        const uint64_t highest = uint64_t{span.highest} * kVhdSector;
        if (lowest < image->meta_size || highest >= file_size) return QL_CHECK_FAILED();
        // Only locator data between the lowest and the highest block can lie under one.
        const bool may_overlap = std::any_of(pieces.begin(), pieces.end(), [&](const QlVhdLocatorPiece &piece) {
            return lowest < piece.data_end && piece.offset < highest + unit_size;
        });
        for (uint32_t i = 0; may_overlap && i < image->max_table_entries; ++i) {
            const uint32_t entry = load_be32(image->bat + size_t{i} * 4);
            if (entry == kVhdBatUnused) continue;
            const uint64_t start = uint64_t{entry} * kVhdSector;
            for (const QlVhdLocatorPiece &piece : pieces) {
                if (start < piece.data_end && piece.offset < start + unit_size) return QL_CHECK_FAILED();
            }
        }
    }
    *end = EndOfData(image, pieces, span);
    return QL_SUCCESS();
}

// The one rule of an image's I/O alignment. A direct handle is kept only for
// a sparse image of this library's own whose layout lets every transfer stay
// aligned: no block inside the metadata region as the alignment rounds it,
// and an aligned window start for every block and for the new ones behind
// the end of the data. Blocks that other writers (or a repair) placed off
// that grid make the image buffered; its requests never fail for it.
bool KeepsDirectTransfers(const QlVhdImage *image, std::span<const QlVhdLocatorPiece> pieces, const BatSpan &span) {
    if (!KeepsAlignment(image->footer)) return false;
    const uint32_t align = image->sector_align;
    if (align == kVhdSector) return true;
    if (span.first_block() < image->meta_size) return false;
    const VhdCacheWindowRule windows(image->bitmap_size + image->block_size, align, image->meta_size);
    for (uint32_t i = 0; span.any && i < image->max_table_entries; ++i) {
        const uint32_t entry = load_be32(image->bat + size_t{i} * 4);
        if (entry != kVhdBatUnused && !windows.Reachable(uint64_t{entry} * kVhdSector)) return false;
    }
    return windows.Reachable(EndOfData(image, pieces, span));
}

// The parent search: every name the child gives, as written and then
// case-insensitively in the child's folder, until one is the image the child
// was made over. The child's folder is listed at most once.
class ParentSearch {
  public:
    ParentSearch(QlVhdImage *child, const char *child_path, const QlVhdOpenOptions *options, OpenContext &context)
        : child_(child), child_path_(child_path), options_(*options), context_(context) {
        options_.read_only = 1;
    }

    QlStatus Run(uint64_t file_size) {
        const std::vector<QlVhdParentName> names = QlVhdParentNames(child_, child_path_, file_size);
        QlStatus result = QL_SUCCESS();
        for (const QlVhdParentName &name : names) {
            if (Try(name.path, &result)) return result;
            if (!name.in_child_folder || context_.io_parent != nullptr) continue;
            for (const std::string &variant : CaseVariants(name.path)) {
                if (Try(variant, &result)) return result;
            }
        }
        if (context_.report != nullptr && context_.report->empty()) {
            context_.report->child = child_path_;
            context_.report->parent_name = names.empty() ? std::string() : QlVhdFileName(names.front().path);
            context_.report->candidates = std::move(looked_);
        }
        // The record of the first file found, else that of the last missing one.
        if (first_found_) return *first_found_;
        return last_missing_ ? *last_missing_ : QL_CHECK_FAILED();
    }

  private:
    static constexpr size_t kMostVariants = 8;

    void Note(const std::string &path, QlVhdParentVerdict verdict, const QlStatus &status) {
        looked_.push_back({path, verdict});
        if (verdict == QlVhdParentVerdict::kMissing) {
            last_missing_ = status;
        } else if (!first_found_) {
            first_found_ = status;
        }
    }

    // True when the search ends here: the parent, or the parent whose own chain failed.
    bool Try(const std::string &path, QlStatus *result) {
        if (context_.io_parent != nullptr) return TryHost(path, result);
        bool is_file = false;
        QlOsFileId id;
        if (QlFailed(QlOsPathIsFile(path.c_str(), &is_file)) || QlFailed(QlOsGetPathId(path.c_str(), &id))) {
            Note(path, QlVhdParentVerdict::kMissing, QL_CHECK_FAILED());
            return false;
        }
        if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) return false;
        seen_.push_back(id);
        if (!is_file) {
            QlOsSetLastError(kAccessDenied);  // what opening it would say
            Note(path, QlVhdParentVerdict::kNotAFile, QL_CHECK_FAILED());
            return false;
        }
        // A chain that comes back to one of its own images, or never ends, is refused.
        Chain &chain = context_.chain;
        if (chain.size() >= kQlVhdMaxChainDepth || std::find(chain.begin(), chain.end(), id) != chain.end()) {
            Note(path, QlVhdParentVerdict::kInChain, QL_CHECK_FAILED());
            return false;
        }
        return Open(path, result, nullptr);
    }

    // A candidate that the host's resolver hands over.
    bool TryHost(const std::string &path, QlStatus *result) {
        const QlVhdIoParent &source = *context_.io_parent;
        QlVhdIo io{};
        io.size = sizeof io;
        const QlStatus found = source.resolve != nullptr ? source.resolve(source.context, path.c_str(), &io)
                                                         : QL_CHECK_FAILED();
        if (QlFailed(found)) {
            Note(path, QlVhdParentVerdict::kMissing, found);
            return false;
        }
        const Chain &chain = context_.chain;
        if (chain.size() >= kQlVhdMaxChainDepth || std::find(chain.begin(), chain.end(), QlVhdIoId(io)) != chain.end()) {
            QlVhdIoRelease(&io);
            Note(path, QlVhdParentVerdict::kInChain, QL_CHECK_FAILED());
            return false;
        }
        return Open(path, result, &io);
    }

    bool Open(const std::string &path, QlStatus *result, const QlVhdIo *io) {
        Chain &chain = context_.chain;
        const size_t depth = chain.size();
        ExpectedParent expected{child_->header};
        QlVhdImage *parent = nullptr;
        const QlStatus status = OpenChain(path.c_str(), &options_, &parent, context_, &expected, io);
        if (!QlFailed(status) || expected.taken) {
            child_->parent = parent;
            looked_.push_back({path, QlVhdParentVerdict::kMatch});
            // Deeper searches end first, so the opened image's own parent is the last one taken.
            if (context_.report != nullptr) context_.report->taken = path;
            *result = status;
            return true;
        }
        QlVhdClose(parent);  // a partly opened image: nothing is written back
        chain.resize(depth);
        Note(path, expected.verdict, status);
        return false;
    }

    // Names in the path's folder that differ from its file name only in letter case.
    std::vector<std::string> CaseVariants(const std::string &path) {
        const std::string folder = QlVhdFolderOf(path);
        const std::string name = QlVhdFileName(path);
        if (!listing_) {
            listing_.emplace();
            if (QlFailed(QlOsListFolder(folder.empty() ? "." : folder.c_str(), &*listing_))) listing_->clear();
            std::sort(listing_->begin(), listing_->end());
        }
        std::vector<std::string> variants;
        for (const std::string &entry : *listing_) {
            if (entry != name && QlVhdSameNameIgnoringCase(entry, name) && variants.size() < kMostVariants) {
                variants.push_back(folder + entry);
            }
        }
        return variants;
    }

    static constexpr uint32_t kAccessDenied = 5;

    QlVhdImage *child_;
    const char *child_path_;
    QlVhdOpenOptions options_;
    OpenContext &context_;
    std::vector<QlOsFileId> seen_;
    std::optional<std::vector<std::string>> listing_;
    std::vector<QlVhdParentCandidate> looked_;
    std::optional<QlStatus> first_found_;
    std::optional<QlStatus> last_missing_;
};

// The parent that the host handed over: taken when it is the one the child
// records, read-only, and its chain no deeper than open follows.
QlStatus TakeGivenParent(QlVhdImage *image, OpenContext &context) {
    QlVhdImage *given = std::exchange(context.given_parent, nullptr);
    size_t depth = context.chain.size();
    for (const QlVhdImage *layer = given; layer != nullptr; layer = layer->parent) ++depth;
    if (given->open_complete && given->read_only && depth <= kQlVhdMaxChainDepth &&
        QlVhdCompareParent(image->header, given->footer).taken()) {
        image->parent = given;
        return QL_SUCCESS();
    }
    QlVhdClose(given);
    return QL_CHECK_FAILED();
}

QlStatus OpenParent(QlVhdImage *image, const char *path, const QlVhdOpenOptions *options, uint64_t file_size,
                    OpenContext &context) {
    if (context.given_parent != nullptr) return TakeGivenParent(image, context);
    ParentSearch search(image, path, options, context);
    return search.Run(file_size);
}

// Reads the metadata region, sized for the image's alignment: the footer
// copy, header and BAT, and for a differencing image the locator data that
// lies in front of its first block, wherever its creator put it.
QlStatus LoadMetadata(QlVhdImage *image, uint64_t file_size, const uint8_t *scratch,
                      std::vector<QlVhdLocatorPiece> *pieces, BatSpan *span) {
    constexpr uint32_t kHead = vhd_header::kFileOffset + vhd_header::kSize;
    QL_TRY(SizeMetadata(image, scratch + vhd_header::kFileOffset, file_size));
    // Read whole right away: committed at once, it takes no page fault per page.
    QlPageBuffer meta(image->meta_size, true);
    if (!meta) return QL_NO_MEMORY();
    const uint64_t table_offset = load_be64(scratch + vhd_header::kFileOffset + vhd_header::kTableOffset);
    QL_TRY(QlVhdReadAt(&image->file, 0, meta.data(), image->meta_size));
    // The region must still be what was validated.
    if (std::memcmp(meta.data(), scratch, kHead) != 0) return QL_CHECK_FAILED();
    image->meta = std::move(meta);
    image->footer = image->meta.data();
    image->header = image->footer + vhd_header::kFileOffset;
    image->bat = image->footer + table_offset;
    *span = ScanBat(image->bat, image->max_table_entries);
    pieces->clear();
    if (!QlVhdIsDifferencing(image)) return QL_SUCCESS();
    if (!QlVhdLocatorPieces(image->header, file_size - vhd_footer::kSize, pieces)) return QL_CHECK_FAILED();
    const uint64_t first_block = span->first_block();
    uint64_t described = image->meta_size;
    for (const QlVhdLocatorPiece &piece : *pieces) {
        if (piece.offset < first_block) described = std::max(described, piece.end);
    }
    const uint64_t meta_size = QlRoundUp(described, image->sector_align);
    if (meta_size == image->meta_size) return QL_SUCCESS();
    if (meta_size > UINT32_MAX || described > file_size) return QL_CHECK_FAILED();
    QlPageBuffer grown(meta_size);
    if (!grown) return QL_NO_MEMORY();
    std::memcpy(grown.data(), image->meta.data(), image->meta_size);
    QL_TRY(QlVhdReadAt(&image->file, image->meta_size, grown.data() + image->meta_size,
                       static_cast<uint32_t>(meta_size - image->meta_size)));
    image->meta = std::move(grown);
    image->meta_size = static_cast<uint32_t>(meta_size);
    image->footer = image->meta.data();
    image->header = image->footer + vhd_header::kFileOffset;
    image->bat = image->footer + table_offset;
    return QL_SUCCESS();
}

QlStatus OpenDynamic(QlVhdImage *image, const char *path, const QlVhdOpenOptions *options, uint64_t file_size,
                     uint8_t *scratch, OpenContext &context, ExpectedParent *expected) {
    QL_TRY(QlVhdReadAt(&image->file, 0, scratch, 4096));
    if (!VhdFooterValid(scratch) || !VhdHeaderValid(scratch + vhd_header::kFileOffset)) return QL_CHECK_FAILED();
    // From here on the footer copy at offset 0 is the one in use; it must describe a sparse image too.
    image->disk_type = load_be32(scratch + vhd_footer::kDiskType);
    image->current_size = load_be64(scratch + vhd_footer::kCurrentSize);
    if (QlVhdIsFixed(image)) return QL_CHECK_FAILED();
    std::vector<QlVhdLocatorPiece> pieces;
    BatSpan span;
    QL_TRY(LoadMetadata(image, file_size, scratch, &pieces, &span));
    if (image->file.direct && !KeepsDirectTransfers(image, pieces, span)) {
        QL_TRY(UseBuffered(image, path));
        QL_TRY(LoadMetadata(image, file_size, scratch, &pieces, &span));
    }
    QL_TRY(CheckExpected(expected, image->footer));
    if (QlVhdIsDifferencing(image)) QL_TRY(OpenParent(image, path, options, file_size, context));
    uint64_t end = 0;
    QL_TRY(FindEndOfData(image, file_size, pieces, span, &end));
    const uint32_t unit_size = image->bitmap_size + image->block_size;
    const uint64_t fitting = std::max<uint64_t>(1, image->switches.cache_bytes / unit_size);
    const uint32_t asked = image->switches.cache_bytes != 0 ? static_cast<uint32_t>(std::min<uint64_t>(fitting, UINT32_MAX))
                                                            : options->cache_units;
    // Only writes go through the window: a read-only image (every parent of
    // a chain) never needs one, and its memory is not set aside at open. A
    // window that could never be made is refused all the same.
    if (image->read_only && uint64_t{asked} * unit_size + 2 * uint64_t{image->sector_align} > UINT32_MAX) {
        return QL_NO_MEMORY();
    }
    const uint32_t units = image->read_only ? 0 : asked;
    QL_TRY(VhdCacheInit(&image->cache, units, image->sector_align, &image->file, unit_size, end, image->meta_size, file_size - vhd_footer::kSize,
                        image->footer));
    image->open_complete = true;
    return QL_SUCCESS();
}

QlStatus OpenImage(QlVhdImage *image, const char *path, const QlVhdOpenOptions *options, OpenContext &context,
                   ExpectedParent *expected) {
    QlPageBuffer scratch(kScratchSize);
    if (!scratch) return QL_NO_MEMORY();
    QL_TRY(QlVhdReopen(image, path, options->unbuffered != 0));
    QL_TRY(QlVhdFileGetId(&image->file, &image->file_id));
    context.chain.push_back(image->file_id);
    // The file's own alignment reads the metadata; the image's layout then decides whether it stays.
    QL_TRY(QlVhdFileTransferAlignment(&image->file, &image->sector_align));
    if (image->sector_align > kMostAlignment) QL_TRY(UseBuffered(image, path));
    uint64_t file_size = 0;
    QL_TRY(QlVhdFileGetSize(&image->file, &file_size));
    uint8_t *footer = scratch.data() + kScratchSize - vhd_footer::kSize;
    QL_TRY(ReadTrailingFooter(image, file_size, scratch.data(), footer));
    image->disk_type = load_be32(footer + vhd_footer::kDiskType);
    image->current_size = load_be64(footer + vhd_footer::kCurrentSize);
    if (QlVhdIsFixed(image)) return OpenFixed(image, path, file_size, footer, expected);
    return OpenDynamic(image, path, options, file_size, scratch.data(), context, expected);
}

QlStatus OpenChain(const char *path, const QlVhdOpenOptions *options, QlVhdImage **out, OpenContext &context,
                   ExpectedParent *expected, const QlVhdIo *io) {
    if (path == nullptr || options == nullptr || out == nullptr) {
        QlVhdIoRelease(io);
        return QL_INVALID_ARG();
    }
    if (context.switches.no_lock && options->read_only == 0) {
        QlVhdIoRelease(io);
        return QL_INVALID_ARG();
    }
    if (io == nullptr && QlFailed(QlOsFileExists(path))) return QL_CHECK_FAILED();
    auto *image = new (std::nothrow) QlVhdImage;
    *out = image;
    if (image == nullptr) {
        QlVhdIoRelease(io);
        return QL_NO_MEMORY();
    }
    if (io != nullptr) QL_TRY(QlVhdFileAdopt(&image->file, io));
    image->read_only = options->read_only != 0;
    image->switches = context.switches;
    image->path.reset(QlOsStrConcat(path, ""));
    if (!image->path) return QL_NO_MEMORY();
    return OpenImage(image, path, options, context, expected);
}

}  // namespace

QlVhdParentIdentity QlVhdCompareParent(const uint8_t *child_header, const uint8_t *parent_footer) {
    const uint32_t recorded = load_be32(child_header + vhd_header::kParentTimeStamp);
    const uint32_t stamp = load_be32(parent_footer + vhd_footer::kTimeStamp);
    // A commit that was interrupted after it stamped the parent: the child
    // still covers every sector the parent got, so the chain reads as before.
    const uint32_t pending = load_be32(child_header + vhd_header::kPendingParentTimeStamp);
    QlVhdParentIdentity identity;
    identity.unique_id_differs = !QlOsUuidEqual(child_header + vhd_header::kParentUniqueId, parent_footer + vhd_footer::kUniqueId);
    identity.commit_pending = !identity.unique_id_differs && pending != 0 && pending == stamp && recorded != stamp;
    // A Parent Time Stamp of 0 was not recorded (Windows writes it so): the Unique Id alone decides.
    identity.time_stamp_differs = recorded != 0 && recorded != stamp && !identity.commit_pending;
    return identity;
}

QlStatus QlVhdReadAt(QlVhdFile *file, uint64_t offset, uint8_t *buffer, uint32_t length) {
    return QlVhdFileReadWhole(file, offset, {buffer, length});
}

QlStatus QlVhdOpenChain(const char *path, const QlVhdOpenOptions *options, const QlVhdOpenSwitches &switches,
                        QlVhdImage **image, QlVhdParentReport *report) {
    OpenContext context;
    context.report = report;
    context.switches = switches;
    return OpenChain(path, options, image, context, nullptr);
}

QlStatus QlVhdOpenChainIo(const QlVhdIo *io, const char *name, const QlVhdOpenOptions *options,
                          const QlVhdOpenSwitches &switches, const QlVhdIoParent *parent, QlVhdImage **image) {
    const QlVhdIoParent none{sizeof(QlVhdIoParent), 0, nullptr, nullptr, nullptr};
    if (io == nullptr) {
        if (parent != nullptr) QlVhdClose(parent->image);
        if (image != nullptr) *image = nullptr;
        return QL_INVALID_ARG();
    }
    OpenContext context;
    context.switches = switches;
    context.switches.no_lock = false;  // a host's file has no lock to leave out
    context.io_parent = parent != nullptr ? parent : &none;
    context.given_parent = parent != nullptr ? parent->image : nullptr;
    const QlStatus status = OpenChain(name != nullptr ? name : "", options, image, context, nullptr, io);
    QlVhdClose(context.given_parent);  // not taken: the image has no parent, or its open failed before
    return status;
}

QlStatus QlVhdOpenReporting(const char *path, const QlVhdOpenOptions *options, QlVhdImage **image,
                            QlVhdParentReport *report) {
    return QlVhdOpenChain(path, options, QlVhdOpenSwitches{}, image, report);
}

extern "C" QLVHD_API QlStatus QlVhdOpen(const char *path, const QlVhdOpenOptions *options, QlVhdImage **image) {
    const QlExportedCall exported_call;
    return QlVhdOpenReporting(path, options, image, nullptr);
}

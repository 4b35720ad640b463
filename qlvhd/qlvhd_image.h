// Image engine internals: the open-image object shared by open, close,
// sector I/O and creation, and the internal entry points between them.
// Owns: QlVhdImage, its metadata buffer, its cache and its parent chain.
// May call: vhd_cache, qlos_win, vhd_format, the image file (image_file.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "qlvhd/image_file.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/vhd_format.h"
#include "vhd_cache/vhd_cache.h"

// Sector bitmaps that an image keeps for reads (at most).
constexpr uint32_t kQlVhdBitmapSlots = 256;

// Open-time switches of the extension interface (QlVhdOpenWith), kept by
// every image of a chain so that its parents open alike.
struct QlVhdOpenSwitches {
    uint64_t cache_bytes = 0;  // nonzero: cache window size in bytes, in place of cache_units
    bool no_lock = false;      // read-only files opened without a lock
};

// The lock of an image's requests: shared for those that run side by side,
// exclusive for the others. An exclusive request that waits keeps new shared
// ones out (at the gate), since the system's shared mutex lets readers in
// ahead of a waiting writer, which steady traffic would starve.
class QlVhdRequestLock {
  public:
    void lock() {
        waiting_.fetch_add(1);
        gate_.lock();
        requests_.lock();
    }
    void unlock() {
        requests_.unlock();
        gate_.unlock();
        waiting_.fetch_sub(1);
    }
    void lock_shared() {
        if (waiting_.load() != 0) {
            const std::lock_guard pass(gate_);  // behind the exclusive request
        }
        requests_.lock_shared();
    }
    void unlock_shared() { requests_.unlock_shared(); }

  private:
    std::shared_mutex requests_;
    std::mutex gate_;
    std::atomic<uint32_t> waiting_{0};
};

// Locks of an image that several threads use at once. Requests that touch
// only the file's bytes of blocks already placed, outside the cache window,
// hold `requests` shared; everything that changes where data lies or what
// the window holds (allocation, window moves, flush) holds it exclusively.
// Among the shared requests, each of the `bitmaps` stripes guards the
// sector-bitmap cache slots whose number leaves its index as remainder, and
// the bitmap sectors in the file of the blocks in them.
// `full_blocks` (dynamic images): per block, its BAT entry once the file's
// bitmap of the block is known to have every bit set, else kVhdBatUnused.
// A shared write into such a block has no bit to set: it needs neither the
// bitmap nor a stripe. Set under the block's stripe; only the exclusive lock
// clears an entry (bits go away only by discard).
struct QlVhdConcurrency {
    QlVhdRequestLock requests;
    std::array<std::mutex, 16> bitmaps;
    std::unique_ptr<std::atomic<uint32_t>[]> full_blocks;
};

struct QlVhdImage {
    uint32_t sector_align = 512;
    QlVhdFile file;
    uint32_t meta_size = 0;
    QlPageBuffer meta;           // metadata region (dynamic/differencing) or footer copy (fixed)
    uint8_t *footer = nullptr;   // footer in use: meta
    uint8_t *header = nullptr;   // meta + 512
    uint32_t bat_size = 0;
    uint8_t *bat = nullptr;      // meta + Table Offset, big-endian entries
    uint32_t bitmap_size = 0;
    uint32_t block_size = 0;
    uint32_t block_sectors = 0;
    VhdCache cache;
    bool read_only = false;
    QlVhdOpenSwitches switches;
    QlVhdImage *parent = nullptr;
    QlUniqueStr path;             // the path this image was opened by (a parent: the candidate taken)

    uint32_t disk_type = 0;       // footer's Disk Type, taken at open
    uint64_t current_size = 0;    // footer's Current Size, taken at open
    uint32_t max_table_entries = 0;
    bool open_complete = false;   // only a fully opened image is ever written back
    std::atomic<bool> changed = false;  // written since the last metadata write-back (concurrent writers set it)
    bool device_flush = true;     // flush and close wait for the device (QlVhdSetFlushMode)
    QlOsFileId file_id;           // for recognising a chain that loops
    QlPageBuffer compare;         // parent data compared before a differencing block is allocated
    QlPageBuffer full_bitmap;     // the bitmap of a block whose sectors are all present
    QlPageBuffer bitmaps;         // cached sector bitmaps of differencing blocks, one slot each
    std::array<uint64_t, kQlVhdBitmapSlots> bitmap_tags{};  // unit offset each slot holds
    uint32_t bitmap_slots = 0;    // slots in bitmaps (a power of two), once it is there
    uint32_t time_stamp = 0;      // Time Stamp that write-backs store; 0: the clock's
    std::unique_ptr<QlVhdConcurrency> concurrency;  // the top of a concurrent chain only; null: no locks
};

// The lock of an operation that may change any state of the image (and its
// chain): it waits for every other request. No lock for an image used by one
// thread at a time.
[[nodiscard]] inline std::unique_lock<QlVhdRequestLock> QlVhdLockExclusive(QlVhdImage *image) {
    return image->concurrency ? std::unique_lock(image->concurrency->requests) : std::unique_lock<QlVhdRequestLock>();
}
// The lock of an operation that only reads state that exclusive operations change (the BAT, say).
[[nodiscard]] inline std::shared_lock<QlVhdRequestLock> QlVhdLockShared(QlVhdImage *image) {
    return image->concurrency ? std::shared_lock(image->concurrency->requests) : std::shared_lock<QlVhdRequestLock>();
}

[[nodiscard]] inline bool QlVhdIsFixed(const QlVhdImage *image) { return image->disk_type == kVhdDiskFixed; }
[[nodiscard]] inline bool QlVhdIsDifferencing(const QlVhdImage *image) {
    return image->disk_type == kVhdDiskDifferencing;
}

// Deepest parent chain that open follows.
constexpr unsigned kQlVhdMaxChainDepth = 256;

struct QlVhdParentReport;
// QlVhdOpenChain on a host's table (QlVhdOpenIo): `name` for the parent
// search, the parents from `parent` (may be null: none is found).
[[nodiscard]] QlStatus QlVhdOpenChainIo(const QlVhdIo *io, const char *name, const QlVhdOpenOptions *options,
                                        const QlVhdOpenSwitches &switches, const QlVhdIoParent *parent,
                                        QlVhdImage **image);
// QlVhdOpen with the switches of the extension interface; fills `report`
// (may be null) as QlVhdOpenReporting does.
[[nodiscard]] QlStatus QlVhdOpenChain(const char *path, const QlVhdOpenOptions *options,
                                      const QlVhdOpenSwitches &switches, QlVhdImage **image,
                                      QlVhdParentReport *report = nullptr);

// Reads a byte range of the virtual disk (any kind); the part past Current
// Size reads as zeros. Used for parents, whatever their kind and block size.
[[nodiscard]] QlStatus QlVhdReadRange(QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint64_t length);

// A UTF-16 path area (little- or big-endian) as UTF-8, up to its first zero unit.
[[nodiscard]] std::string QlVhdUtf16ToUtf8(std::span<const uint8_t> bytes, bool big_endian);
// A relative parent locator (".\\name", "..\\base\\name", either slash) read from the child's own folder.
[[nodiscard]] std::string QlVhdResolveRelative(const std::string &child_path, std::string relative);
// The relative locator of a parent: the path from the child's folder (the
// child itself need not exist yet) to the parent's normalised absolute path,
// with backslashes: ".\\name" when they share a folder, "..\\base\\name" otherwise.
[[nodiscard]] QlStatus QlVhdRelativeParentPath(const char *child_path, const char *parent_full_path,
                                               std::string *relative);

// A parent locator entry and the data area it names (fresh zeros), as
// the path will lie in the file at `offset`; no entry: that locator is skipped.
struct QlVhdLocatorArea {
    uint8_t *entry = nullptr;
    std::span<uint8_t> area;
    uint64_t offset = 0;
};
// Records the parent in the dynamic header of the child at `child_path` as
// creation writes it: Parent Unique ID and Time Stamp from the parent's
// footer, the Parent Unicode Name (a zeroed field), the absolute path
// ("W2ku") and the relative one ("W2ru", QlVhdRelativeParentPath) into the
// given entries and areas as UTF-16LE.
[[nodiscard]] QlStatus QlVhdRecordParent(const QlVhdImage *parent, const char *parent_path, const char *child_path,
                                         uint8_t *header, const QlVhdLocatorArea &absolute_area,
                                         const QlVhdLocatorArea &relative_area);
// QlVhdRecordParent with the two paths as they are to be recorded.
[[nodiscard]] QlStatus QlVhdRecordParentNames(const QlVhdImage *parent, const char *absolute_path,
                                              const std::string &relative, uint8_t *header,
                                              const QlVhdLocatorArea &absolute_area,
                                              const QlVhdLocatorArea &relative_area);
// Seeks and reads the whole length; a short read at the end of the file leaves zeros.
[[nodiscard]] QlStatus QlVhdReadAt(QlVhdFile *file, uint64_t offset, uint8_t *buffer, uint32_t length);

// Makes every write durable with the metadata (block data, pending bits,
// then BAT and footers, each reaching the device in that order). The caller
// holds the image alone (its exclusive lock).
[[nodiscard]] QlStatus QlVhdCommitAll(QlVhdImage *image);
// QlVhdCommitAll of a sparse image that holds no write newer than its last
// commit (or its open) but changes that only give space up: unused BAT
// entries in [first_entry, end_entry), cleared bits, an earlier end of data.
// They expose nothing, so no device flush goes in front of them, and of the
// metadata region only the footer copy and those entries' units are
// written; all of it is durable on return.
[[nodiscard]] QlStatus QlVhdCommitReleased(QlVhdImage *image, uint64_t first_entry, uint64_t end_entry);
// QlVhdWrite for a caller that holds the image alone (its exclusive lock).
[[nodiscard]] QlStatus QlVhdWriteLocked(QlVhdImage *image, const uint8_t *buffer, uint64_t offset, uint32_t length);

// The cached sector bitmaps and what they tell of blocks whose bits may
// change here (a discard clears bits); under the exclusive lock.
void QlVhdForgetBitmaps(QlVhdImage *image);

// Writes the metadata back: footer stamp, metadata region, trailing footer,
// file cut. Only for writable, fully opened images.
[[nodiscard]] QlStatus QlVhdWriteMetadata(QlVhdImage *image);

// ---- parent locators and the parent search -----------------------------------
// A piece of the file that a parent locator entry names: its path data and
// the space reserved for it. Writes never cover or cut a piece.
struct QlVhdLocatorPiece {
    uint64_t offset = 0;
    uint64_t data_end = 0;  // behind the path data
    uint64_t end = 0;       // behind the reserved space (at most the trailing footer's offset)
};
// The pieces of a differencing image's locator entries, in front of its
// trailing footer at `footer_offset`; false when an entry's data does not lie
// there (the image is damaged).
[[nodiscard]] bool QlVhdLocatorPieces(const uint8_t *header, uint64_t footer_offset,
                                      std::vector<QlVhdLocatorPiece> *pieces);

// The part of a path behind its last slash or backslash ("" for "." and "..").
[[nodiscard]] std::string QlVhdFileName(const std::string &path);
// The part up to and with the last slash ("" without one).
[[nodiscard]] std::string QlVhdFolderOf(const std::string &path);
// Equal but for the case of ASCII letters, as Windows compares file names.
[[nodiscard]] bool QlVhdSameNameIgnoringCase(std::string_view a, std::string_view b);

// A file name the parent search tries, in order.
struct QlVhdParentName {
    std::string path;
    bool in_child_folder = false;  // also tried case-insensitively there
};
// The names a differencing image gives its parent: the locator entries
// (absolute, then relative from the child's folder; without entries the two
// fixed path areas), then each absolute path's file name in the child's
// folder, the Parent Unicode Name as a path from the child's folder when it
// is a relative one, and its file name in the child's folder. Reads path
// data from the file.
[[nodiscard]] std::vector<QlVhdParentName> QlVhdParentNames(QlVhdImage *child, const char *child_path,
                                                           uint64_t file_size);
// The same names from a dynamic header and a reader of path data (UTF-16LE
// at a file offset, "" when it cannot be read), for readers of raw files.
using QlVhdPathReader = std::function<std::string(uint64_t offset, uint64_t length)>;
[[nodiscard]] std::vector<QlVhdParentName> QlVhdParentNamesFrom(const uint8_t *header, uint64_t bat_size,
                                                               const std::string &child_path,
                                                               const QlVhdPathReader &read_path);

// Where a differencing image without locator entries keeps its parent's
// paths (this library's own layout): the absolute path at a fixed offset, when
// the BAT begins behind that area, and the relative one right behind the BAT.
struct QlVhdFixedPathAreas {
    uint64_t absolute_offset = 0;
    uint32_t absolute_size = 0;  // 0: the BAT leaves no room for it
    uint64_t relative_offset = 0;
    uint32_t relative_size = 0;
};
[[nodiscard]] QlVhdFixedPathAreas QlVhdFixedPathAreasOf(const uint8_t *header, uint64_t bat_size);

// What the search found at one candidate.
enum class QlVhdParentVerdict : uint8_t {
    kMatch,           // the parent
    kMissing,         // no such file
    kNotAFile,        // a folder, FIFO, socket or device other than a block device
    kInChain,         // an image of the chain being opened
    kNotVhd,          // does not open as an image
    kOtherUniqueId,   // an image of another identity
    kOtherTimeStamp,  // the right image, changed after the child was made
    kCommitPending,   // the parent, carrying the coming Time Stamp of an interrupted commit into it
};
// How a parent's footer compares with what a child's dynamic header records
// of it: Parent Unique ID; Parent Time Stamp, where 0 means "not recorded";
// the coming Time Stamp that a commit into the parent records before it
// stamps the parent. The one rule of open, check, set-parent and commit.
struct QlVhdParentIdentity {
    bool unique_id_differs = false;
    bool time_stamp_differs = false;  // neither the recorded Time Stamp nor that of a pending commit
    bool commit_pending = false;      // the parent, into which a commit was interrupted after it stamped it
    // The chain opens over this parent.
    [[nodiscard]] bool taken() const { return !unique_id_differs && !time_stamp_differs; }
    [[nodiscard]] QlVhdParentVerdict verdict() const {
        if (unique_id_differs) return QlVhdParentVerdict::kOtherUniqueId;
        if (time_stamp_differs) return QlVhdParentVerdict::kOtherTimeStamp;
        return commit_pending ? QlVhdParentVerdict::kCommitPending : QlVhdParentVerdict::kMatch;
    }
};
[[nodiscard]] QlVhdParentIdentity QlVhdCompareParent(const uint8_t *child_header, const uint8_t *parent_footer);
struct QlVhdParentCandidate {
    std::string path;
    QlVhdParentVerdict verdict = QlVhdParentVerdict::kMissing;
};
// Why a chain could not be opened: the image whose parent was not found,
// and every candidate the search looked at. Empty when the failure lay elsewhere.
struct QlVhdParentReport {
    std::string child;        // path of the image whose parent was not taken
    std::string parent_name;  // the parent's file name as the child records it
    std::vector<QlVhdParentCandidate> candidates;
    std::string taken;        // the parent that the opened image's own search took
    [[nodiscard]] bool empty() const { return child.empty(); }
};
// QlVhdOpen that also fills `report` (may be null) when a parent of the chain is not found.
[[nodiscard]] QlStatus QlVhdOpenReporting(const char *path, const QlVhdOpenOptions *options, QlVhdImage **image,
                                          QlVhdParentReport *report);

/*
 * qlvhd extensions: what the library offers beyond the basic image interface
 * of qlvhd/qlvhd.h: whole-image operations, the structure check, the
 * inspection of an image file as it lies on disk, the version query and
 * per-image queries.
 *
 * Conventions (as in qlvhd/qlvhd.h)
 * - Every operation returns a QlStatus formed as the basic interface forms
 *   them; records of the whole-image operations name "vhd_ops.cpp".
 * - Long operations take an optional progress callback. It is called with the
 *   bytes done and the bytes in all; a non-zero return cancels the operation,
 *   which then returns code -1223 (cancelled) and leaves the image as an
 *   interruption at that point would: with the content of before or of after.
 * - Every operation that rewrites an image takes the image's lock as a
 *   read-write open does (-32 while another process has it open), leaves the
 *   file unchanged on any refusal and makes its result durable before it
 *   reports success.
 * - Text handed out (paths, finding texts) is UTF-8; pointers stay valid as
 *   long as the object they come from (or, in callbacks, during the call).
 */
#ifndef QLVHD_QLVHD_OPS_H
#define QLVHD_QLVHD_OPS_H

#include "qlvhd/qlvhd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Progress of a long operation; non-zero return cancels it. */
typedef int (*QlVhdProgress)(void *context, uint64_t done, uint64_t total);

/* The library's version, "MAJOR.MINOR.PATCH" (static storage). */
QLVHD_API const char *QlVhdVersion(void);

/* ---- format constants ----------------------------------------------------- */
#define QLVHD_SECTOR_SIZE 512u
#define QLVHD_DISK_FIXED 2u
#define QLVHD_DISK_DYNAMIC 3u
#define QLVHD_DISK_DIFFERENCING 4u
#define QLVHD_BAT_UNUSED 0xFFFFFFFFu

/* Text forms used in findings and by hosts: a Unique Id as its 16 bytes lie
 * ("0011...-..", 36 characters and a NUL), a Time Stamp as
 * "2026-01-02 03:04:05 UTC" (at most 32 bytes with the NUL) or in ISO 8601
 * as "2026-01-02T03:04:05Z" (21 bytes with the NUL), and a four-byte code
 * (creator, platform) with each byte that does not print as \xNN (at most
 * 16 characters and a NUL). */
QLVHD_API void QlVhdFormatUuid(const uint8_t *uuid, char text[37]);
QLVHD_API void QlVhdFormatTimeStamp(uint32_t time_stamp, char text[32]);
QLVHD_API void QlVhdFormatTimeStampIso(uint32_t time_stamp, char text[21]);
QLVHD_API void QlVhdFormatFourCc(const uint8_t *code, char text[17]);

/* ---- an open image ---------------------------------------------------------- */
typedef struct QlVhdImageInfo {
    uint32_t size;              /* sizeof(QlVhdImageInfo); not examined */
    uint32_t disk_type;         /* QLVHD_DISK_* */
    uint64_t current_size;      /* bytes of the virtual disk */
    uint32_t block_size;        /* bytes per block; 0 for fixed images */
    uint32_t max_table_entries; /* BAT entries; 0 for fixed images */
    uint32_t read_only;         /* 1 when opened read-only */
    uint32_t chain_length;      /* images in the chain, this one included */
} QlVhdImageInfo;

/* What an opened image is. */
QLVHD_API QlStatus QlVhdGetImageInfo(QlVhdImage *image, QlVhdImageInfo *info);
/* The footer's Unique Id of an opened image, as stored. */
QLVHD_API QlStatus QlVhdGetUniqueId(QlVhdImage *image, uint8_t unique_id[16]);
/* The parent of an opened differencing image, owned by the image and closed
 * with it; NULL for the other kinds or a NULL image. */
QLVHD_API QlVhdImage *QlVhdGetParent(QlVhdImage *image);
/* The path the image was opened by (a parent: the candidate path its child's
 * locators gave), valid while the image is open; NULL for a NULL image. */
QLVHD_API const char *QlVhdGetPath(QlVhdImage *image);
/* Clears the calling thread's pending system error. Every operation that
 * returns a QlStatus clears it too as it starts, so a failed check reports
 * only a system error of its own call (else -87); kept for hosts that clear
 * it themselves. */
QLVHD_API void QlVhdClearLastError(void);

/* ---- inspection of an image file -------------------------------------------
 * Reads a file as it lies on disk, read-only and shared, trusting no field:
 * both footer copies, the dynamic header, the BAT, the parent locators and
 * the parent candidates in the order open tries them. Damaged structures are
 * described, not refused; only I/O failures fail the inspection. */
typedef struct QlVhdInspection QlVhdInspection;

typedef struct QlVhdFooterInfo {
    VhdFooter bytes;          /* as stored */
    uint8_t cookie_ok;        /* "conectix" */
    uint8_t checksum_ok;      /* stored Checksum equals the computed one */
    uint8_t valid;            /* both */
    uint8_t saved_state;
    uint32_t disk_type;
    uint64_t current_size;
    uint64_t original_size;
    uint32_t time_stamp;      /* seconds since 2000-01-01 UTC */
    uint32_t creator_version;
    uint8_t creator_application[4];
    uint8_t creator_host[4];
    uint16_t cylinders;
    uint8_t heads;
    uint8_t sectors_per_track;
    uint32_t checksum;          /* stored */
    uint32_t computed_checksum; /* of the bytes */
    uint8_t unique_id[16];
} QlVhdFooterInfo;

typedef struct QlVhdHeaderInfo {
    uint8_t bytes[1024];        /* as stored at offset 512 */
    uint8_t cookie_ok;          /* "cxsparse" */
    uint8_t checksum_ok;
    uint8_t valid;
    uint8_t reserved;
    uint32_t max_table_entries;
    uint64_t table_offset;
    uint32_t block_size;
    uint32_t checksum;
    uint32_t computed_checksum;
    uint32_t parent_time_stamp;
    uint8_t parent_unique_id[16];
} QlVhdHeaderInfo;

typedef struct QlVhdFileInfo {
    uint64_t file_size;
    uint64_t file_id[2];        /* device and inode: the same file under two names */
    QlVhdFooterInfo trailing;   /* the file's last 512 bytes */
    QlVhdFooterInfo head;       /* its first 512 bytes */
    uint32_t footer_is_head;    /* 1: the copy at offset 0 describes the image */
    uint32_t disk_type;         /* of the describing footer */
    uint64_t current_size;      /* of the describing footer */
    uint32_t sparse;            /* not fixed: header, BAT and locators were read */
    uint32_t bitmap_size;       /* bytes of a block's sector bitmap; 0: Block Size unusable */
    QlVhdHeaderInfo header;
    uint64_t bat_entries_needed; /* blocks that cover Current Size */
    uint64_t bat_entries;        /* entries read: those in the file, at most the needed ones */
    uint64_t blocks_allocated;
    uint32_t locator_count;
    uint32_t parent_candidate_count;
} QlVhdFileInfo;

typedef struct QlVhdLocatorInfo {
    uint32_t index;             /* 0 to 7 in the header */
    uint8_t platform_code[4];
    uint32_t data_space;
    uint32_t data_length;
    uint64_t data_offset;
    const char *path;           /* of a "W2ku"/"W2ru" entry whose data lies in the file, else "" */
} QlVhdLocatorInfo;

/* More BAT entries than this are not read (256 MiB). */
#define QLVHD_INSPECT_MAX_BAT_ENTRIES (UINT64_C(1) << 26)

QLVHD_API QlStatus QlVhdInspect(const char *path, QlVhdInspection **inspection);
/* flags QLVHD_OPEN_NO_LOCK: read without a lock, as QlVhdOpenWith does. */
QLVHD_API QlStatus QlVhdInspectWith(const char *path, uint32_t flags, QlVhdInspection **inspection);
QLVHD_API void QlVhdInspectClose(QlVhdInspection *inspection);
QLVHD_API const QlVhdFileInfo *QlVhdInspectInfo(const QlVhdInspection *inspection);
/* BAT entries [first, first + count) of those read, in host order. */
QLVHD_API QlStatus QlVhdInspectBat(const QlVhdInspection *inspection, uint64_t first, uint64_t count, uint32_t *entries);
QLVHD_API QlStatus QlVhdInspectLocator(const QlVhdInspection *inspection, uint32_t n, QlVhdLocatorInfo *locator);
/* The n-th parent path in the order open tries them; NULL past the last. */
QLVHD_API const char *QlVhdInspectParentCandidate(const QlVhdInspection *inspection, uint32_t n);
/* Why the image cannot be described (no valid footer, damaged header, ...),
 * one clause such as "its dynamic header is damaged"; "" when it can. */
QLVHD_API const char *QlVhdInspectUnusable(const QlVhdInspection *inspection);
/* The Parent Unicode Name, decoded ("" when none). */
QLVHD_API const char *QlVhdInspectParentName(const QlVhdInspection *inspection);
/* In block `block` (allocated), the run of sectors from `first` (at most
 * `count`) whose bitmap bits equal that of `first`; *present tells that bit. */
QLVHD_API QlStatus QlVhdInspectSectorRun(QlVhdInspection *inspection, uint64_t block, uint32_t first, uint32_t count,
                                         uint32_t *run, uint32_t *present);

/* ---- structure check -----------------------------------------------------------
 * Everything open validates and what it does not look at: blocks outside the
 * file, inside the metadata or on top of each other, footer copies that
 * disagree, space that nothing uses, the parent's identity. Read-only. */
#define QLVHD_FINDING_CORRUPTION 0u
#define QLVHD_FINDING_LEAK 1u

/* What a finding is about. */
enum QlVhdFindingCode {
    QLVHD_FOUND_FILE_TOO_SHORT = 1,
    QLVHD_FOUND_TRAILING_FOOTER,    /* the trailing footer is missing or damaged */
    QLVHD_FOUND_DISK_TYPE,
    QLVHD_FOUND_FOOTER_COPY,        /* the copy at offset 0 is damaged */
    QLVHD_FOUND_FOOTERS_DIFFER,
    QLVHD_FOUND_FIXED_TOO_SHORT,
    QLVHD_FOUND_FIXED_PADDING,      /* leak: bytes between a fixed disk and its footer */
    QLVHD_FOUND_HEADER,
    QLVHD_FOUND_TABLE_OFFSET,
    QLVHD_FOUND_BLOCK_SIZE,
    QLVHD_FOUND_SHORT_BAT,
    QLVHD_FOUND_BAT_TOO_LARGE,
    QLVHD_FOUND_METADATA_PAST_END,
    QLVHD_FOUND_BLOCK_PAST_END,
    QLVHD_FOUND_BLOCK_IN_METADATA,
    QLVHD_FOUND_BLOCK_OVERLAP,
    QLVHD_FOUND_UNUSED_SPACE,       /* leak */
    QLVHD_FOUND_PARENT_MISSING,
    QLVHD_FOUND_PARENT_UNREADABLE,
    QLVHD_FOUND_PARENT_UNIQUE_ID,
    QLVHD_FOUND_PARENT_TIME_STAMP,
    QLVHD_FOUND_DOES_NOT_OPEN,
    QLVHD_FOUND_COMMIT_INTERRUPTED, /* a commit into the parent stopped half way: the chain still reads
                                       right, the parent alone does not; commit (or repair) finishes it */
    QLVHD_FOUND_FOOTER_CHECKSUM     /* both footer copies agree but for a wrong Checksum, which repair
                                       gives back (their layout fields agree with the file) */
};

typedef struct QlVhdFinding {
    uint32_t kind;       /* QLVHD_FINDING_CORRUPTION or QLVHD_FINDING_LEAK */
    uint32_t code;       /* enum QlVhdFindingCode */
    uint64_t offset;     /* file offset of what is wrong */
    uint64_t length;     /* bytes concerned (leaked space), else 0 */
    const char *text;    /* one sentence; valid during the callback */
    QlStatus status;     /* the record behind the finding (code != 0), e.g. of a refused open */
} QlVhdFinding;

typedef void (*QlVhdFindingCallback)(void *context, const QlVhdFinding *finding);

/* Exit-code-relevant classification, as qemu-img check has it. */
#define QLVHD_CHECK_CLEAN 0u
#define QLVHD_CHECK_CORRUPT 2u
#define QLVHD_CHECK_LEAKED 3u

typedef struct QlVhdCheckSummary {
    uint32_t result;      /* QLVHD_CHECK_*: clean, corrupt, or only leaked space */
    uint32_t corruptions;
    uint32_t leaks;
    uint32_t reserved;
    uint64_t leaked_bytes;
} QlVhdCheckSummary;

/* Checks the image file; the callback (may be NULL) gets each finding in order.
 * Fails only when the file cannot be opened or read. */
QLVHD_API QlStatus QlVhdCheck(const char *path, QlVhdFindingCallback callback, void *context, QlVhdCheckSummary *summary);
/* flags QLVHD_OPEN_NO_LOCK: the check reads the image and its parents without a lock. */
QLVHD_API QlStatus QlVhdCheckWith(const char *path, uint32_t flags, QlVhdFindingCallback callback, void *context,
                                  QlVhdCheckSummary *summary);

/* ---- repair ---------------------------------------------------------------------
 * Fixes what the check finds where there is exactly one sound fix, and says
 * what it did: a trailing footer that is missing, damaged or not at the end
 * (rebuilt from the copy at offset 0, or the copy from the trailing footer
 * when only that one is sound), bytes past the last block (cut), BAT entries
 * that point past the end of the file or into the metadata (cleared: their
 * data is lost and reported so). Of two sound footer copies of a dynamic or
 * differencing image that differ, the copy at offset 0 (the one open uses)
 * wins. Footers keep their Time Stamp and Unique Id,
 * so children stay linked. Refuses, changing nothing, when no footer copy is
 * sound or the dynamic header cannot be read (-87, summary.refusal says why).
 * Runs under the lock of a read-write open. A commit of a differencing image
 * into its parent that was interrupted is then finished, as QlVhdCommit
 * finishes it (one through several levels into the base, as QlVhdCommitTo). Leaked space (unused space large enough for a block, which
 * check reports) is then given back as QlVhdCompact does, when the repaired
 * image opens with its chain. Footer copies alike but for a wrong Checksum,
 * and a header whose only fault is its Checksum, get it back when every
 * layout field agrees with the file. */
enum QlVhdRepairCode {
    QLVHD_REPAIRED_BAT_ENTRY = 1,   /* an entry cleared; length: the block's bytes, now lost */
    QLVHD_REPAIRED_FILE_EXTENDED,   /* a block ran past the end of the file: the rest reads as zeros */
    QLVHD_REPAIRED_FOOTER_COPY,     /* the copy at offset 0 rebuilt from the trailing footer */
    QLVHD_REPAIRED_TRAILING_FOOTER, /* the trailing footer rebuilt from the copy at offset 0 */
    QLVHD_REPAIRED_CUT,             /* bytes past the last block cut off; length: how many */
    QLVHD_REPAIRED_HEADER_CHECKSUM, /* a header whose layout the file confirms got its Checksum back */
    QLVHD_REPAIRED_LEAK,            /* leaked space given back as compaction does; length: bytes the file shrank */
    QLVHD_REPAIRED_FOOTER_CHECKSUM, /* footer copies alike but for a wrong Checksum, whose layout the file
                                       confirms, got it back */
    QLVHD_REPAIRED_COMMIT_FINISHED  /* an interrupted commit into the parent finished, as commit does */
};

/* Why repair refused. */
enum QlVhdRepairRefusal {
    QLVHD_REPAIR_DONE = 0,
    QLVHD_REPAIR_NO_SOUND_FOOTER,   /* neither footer copy is sound */
    QLVHD_REPAIR_HEADER_UNREADABLE, /* the dynamic header, its BAT or Block Size cannot be used */
    QLVHD_REPAIR_COMMIT_UNFINISHED  /* an interrupted commit into the parent could not be finished (the
                                       record says why; what was mended stays mended): commit again */
};

typedef struct QlVhdRepairAction {
    uint32_t code;       /* enum QlVhdRepairCode */
    uint32_t reserved;
    uint64_t offset;     /* file offset of what was changed */
    uint64_t length;     /* bytes lost, cut or added; else 0 */
    const char *text;    /* one sentence; valid during the callback */
} QlVhdRepairAction;

typedef void (*QlVhdRepairCallback)(void *context, const QlVhdRepairAction *action);

typedef struct QlVhdRepairSummary {
    uint32_t refusal;         /* enum QlVhdRepairRefusal */
    uint32_t actions;         /* changes made (or, on a dry run, to be made) */
    uint32_t blocks_cleared;
    uint32_t reserved;
    uint64_t bytes_lost;      /* data of the cleared blocks */
    uint64_t bytes_cut;
} QlVhdRepairSummary;

/* Nothing is written: the actions say what a repair would do. Its compaction
 * step (QLVHD_REPAIRED_LEAK) is a forecast from the file as it stands: whether
 * the repair compacts depends on what its earlier steps leave. */
#define QLVHD_REPAIR_DRY_RUN 1u

QLVHD_API QlStatus QlVhdRepair(const char *path, uint32_t flags, QlVhdRepairCallback callback, void *context,
                               QlVhdRepairSummary *summary);

/* ---- set-parent -----------------------------------------------------------------
 * Points a differencing child at its moved or renamed parent: rewrites the
 * Parent Unicode Name and the absolute ("W2ku") and relative ("W2ru") parent
 * locators as creation writes them, into the data areas that the child's
 * locator entries name. The parent (opened read-only, its chain with it) must
 * have the Unique Id that the child records and, unless the child records
 * none (0), its Time Stamp; otherwise -87 and the result says which.
 * With QLVHD_SET_PARENT_FORCE the child takes the parent's Unique Id and Time
 * Stamp instead: the chain's content is then the caller's responsibility.
 * The child's own footer (its identity) is not changed. */
#define QLVHD_SET_PARENT_FORCE 1u

typedef struct QlVhdSetParentResult {
    uint32_t unique_id_differed;   /* the parent's Unique Id was not the one recorded */
    uint32_t time_stamp_differed;  /* the parent's Time Stamp was not the one recorded */
    uint32_t relinked;             /* with force: the child now records the parent's identity */
    uint32_t commit_interrupted;   /* a commit of the child into this parent was interrupted (the parent
                                      carries its coming Time Stamp): the link is kept, and committing
                                      again finishes it */
} QlVhdSetParentResult;

QLVHD_API QlStatus QlVhdSetParent(const char *child_path, const char *parent_path, uint32_t flags,
                                  QlVhdSetParentResult *result);
/* ---- why a parent was not taken ---------------------------------------------
 * Opens the image read-only, as QlVhdOpen opens it, and when an image of its
 * chain is differencing and none of the files its parent search looked at is
 * its parent, writes one sentence (UTF-8, NUL-terminated, cut to `size`
 * bytes) into `text`: the parent's name, each file looked at and what it was
 * (missing, not a file, not a VHD, an image of another Unique Id, or the
 * parent changed after the child was made), with the hint `qlvhd set-parent`
 * where relinking helps. Returns the open's record; `text` is "" when the
 * chain opened or failed for another reason. */
QLVHD_API QlStatus QlVhdExplainParent(const char *path, char *text, uint32_t size);
/* flags QLVHD_OPEN_NO_LOCK: the chain is opened without a lock, as QlVhdOpenWith does. */
QLVHD_API QlStatus QlVhdExplainParentWith(const char *path, uint32_t flags, char *text, uint32_t size);

/* The file that open takes as the parent of the image at `path` (the same
 * search, identity checks included), into `parent` (UTF-8, NUL-terminated;
 * -122 with "" when `size` is too small). "" and success for an image that
 * has no parent. When no file is its parent, or the image does not open,
 * the record of that open; the parent's own chain need not open. */
QLVHD_API QlStatus QlVhdFindParent(const char *path, char *parent, uint32_t size);
/* flags QLVHD_OPEN_NO_LOCK: as QlVhdExplainParentWith. */
QLVHD_API QlStatus QlVhdFindParentWith(const char *path, uint32_t flags, char *parent, uint32_t size);

/* The Linux errno behind a failure: that of its captured system error (the
 * usual one where several map to the same Windows number), else one that
 * fits its code (EINVAL for -87, EIO for what has none); 0 for success. */
QLVHD_API int QlVhdStatusErrno(QlStatus status);

/* Switches of QlVhdOpenWith beyond QlVhdOpenOptions; read only during the call. */
typedef struct QlVhdOpenExtras {
    uint32_t size;        /* sizeof(QlVhdOpenExtras); not examined */
    uint32_t flags;       /* QLVHD_OPEN_* */
    uint64_t cache_bytes; /* nonzero: the cache window of each image of the chain
                             holds as many of its blocks as fit in this many bytes
                             (at least one), in place of cache_units */
} QlVhdOpenExtras;

/* Read-only opens only: take no lock on any file of the chain, so that an
 * image another process holds for writing can be read. What is read may then
 * be changing under the reader; the open refuses (-87) a writable request. */
#define QLVHD_OPEN_NO_LOCK 1u

/* The opened image may be used by several threads at once: QlVhdRead,
 * QlVhdWrite, QlVhdFlush and QlVhdQueryAllocation may run on it (and so on
 * its chain) concurrently; every other call on it, QlVhdClose included, still
 * needs it to itself. The library then locks: reads, and writes into blocks
 * already placed in the file, of dynamic and fixed images run side by side;
 * allocation, cache-window changes, flush and all requests on differencing
 * images run one at a time. A successful flush makes every write that
 * returned before it began durable. Without this flag no lock is taken. */
#define QLVHD_OPEN_CONCURRENT 2u

/* QlVhdOpen with extras (null extras: exactly QlVhdOpen). */
QLVHD_API QlStatus QlVhdOpenWith(const char *path, const QlVhdOpenOptions *options, const QlVhdOpenExtras *extras,
                                 QlVhdImage **image);

/* Allocation of the virtual disk: from offset, the length of the run (at most
 * length bytes, and not past the disk's end) over which any image of the chain
 * holds data (*allocated 1) or none does (*allocated 0: the run reads as
 * zeros). Whole blocks: a held block counts as data even where its sectors
 * read as zeros. -87 when offset lies at or past the end of the disk or
 * length is 0. */
QLVHD_API QlStatus QlVhdQueryAllocation(QlVhdImage *image, uint64_t offset, uint64_t length, uint64_t *run,
                                        uint8_t *allocated);

/* ---- commit -------------------------------------------------------------
 * Writes every sector that the differencing image `child_path` holds into its
 * parent, so that the parent alone reads what the chain read. The child is
 * left empty and still linked (its Parent Time Stamp follows the parent's new
 * Time Stamp), so the chain still reads the same; with QLVHD_COMMIT_REMOVE
 * the child file is deleted instead. The parent gets a new Time Stamp: its
 * other children no longer open. Interrupted at any point, the chain still
 * reads as before, and committing again finishes the work.
 * -87: not a differencing image, or a child larger than its parent. */
#define QLVHD_COMMIT_REMOVE 1u
QLVHD_API QlStatus QlVhdCommit(const char *child_path, uint32_t flags, QlVhdProgress progress, void *context);
/* Commits through several levels, as a merge does: every sector that the
 * chain of `top_path` shows from the top down to, not including, its
 * ancestor `base_path` (recognised by file identity, whatever the path) goes
 * into the base, the newest layer's sector winning. The top and every layer
 * between are left empty and linked as they were (each reads what the top
 * read); with QLVHD_COMMIT_REMOVE they are deleted instead, from the top
 * down. The base and every layer below the top get a new Time Stamp: their
 * other children no longer open (what those layers read has changed; opened
 * on its own, a layer between reads what the top read once the run is done).
 * A NULL base is the parent: exactly QlVhdCommit. Interrupted at any point,
 * the top still reads as before, and the same call (or QlVhdRepair on the
 * top, once every link carries its coming Time Stamp) finishes the work.
 * -87: not a differencing image, a base that is no ancestor of the top, or a
 * layer larger than the one below it. */
QLVHD_API QlStatus QlVhdCommitTo(const char *top_path, const char *base_path, uint32_t flags, QlVhdProgress progress,
                                 void *context);

/* ---- resize -------------------------------------------------------------
 * Sets the virtual size of a fixed, dynamic or differencing image to
 * `new_size` bytes (whole sectors, up to the format's limits). The grown part
 * reads as zeros (a differencing image holds zero sectors where its parent
 * covers it). Growing a dynamic or differencing image whose BAT has no room
 * moves the blocks in the way to the end of the file. Shrinking needs
 * QLVHD_RESIZE_SHRINK and is refused with -145 while data lies past the new
 * end: `*offending` (may be NULL) then gets the first virtual-disk offset
 * that holds it (a sector that is not zero and, in a differencing image,
 * present); blocks wholly past the new end are freed. Original Size is then
 * at most the new size. Interrupted at any write, the image opens with its
 * old or its new size and the old content. */
#define QLVHD_RESIZE_SHRINK 1u
QLVHD_API QlStatus QlVhdResize(const char *path, uint64_t new_size, uint32_t flags, uint64_t *offending,
                               QlVhdProgress progress, void *context);

/* ---- compact ------------------------------------------------------------
 * Gives space back, in place: frees the blocks that read as the disk reads
 * without them (dynamic: all zeros; differencing: what the parent chain
 * reads), moves the remaining blocks down into the gaps, cuts the file, and
 * punches holes for runs of zeros inside kept blocks where the file system
 * can. A fixed image is refused (-50, unchanged): it is preallocated by
 * design (QlVhdDiscard with QLVHD_DISCARD_FREE punches ranges of it on
 * request). The content and the Time Stamp do not change, so children stay
 * linked. Interrupted at any write, the image reads as before. */
typedef struct QlVhdCompactResult {
    uint64_t bytes_before;   /* file size before */
    uint64_t bytes_after;    /* file size after */
    uint64_t bytes_returned; /* storage the file system got back (allocated bytes before minus after) */
    uint64_t blocks_freed;   /* blocks whose BAT entries were cleared */
    uint64_t blocks_moved;   /* blocks moved into gaps */
} QlVhdCompactResult;
QLVHD_API QlStatus QlVhdCompact(const char *path, QlVhdCompactResult *result, QlVhdProgress progress, void *context);

/* ---- per-image switches ---------------------------------------------------- */
/*
 * How one open image meets the device (modes of QlVhdSetFlushMode, combined
 * with |). Writes reach the file in the same order in every mode.
 * - QLVHD_FLUSH_DEVICE (the default): QlVhdFlush and the close of a written
 *   image wait until the device holds what was written, in the order that
 *   keeps the image valid at any interruption.
 * - QLVHD_FLUSH_NONE: they hand everything to the system but do not wait for
 *   the device, as cp or qemu-img convert do: the image outlives the process,
 *   not a crash of the system. Setting QLVHD_FLUSH_DEVICE again and calling
 *   QlVhdFlush makes it durable. The device flushes that otherwise order
 *   writes inside a write-back (a new trailing footer before blocks cover the
 *   old one or the file is cut; data of a differencing block before the bits
 *   that expose it) are skipped too; the writes keep that order.
 * - QLVHD_FLUSH_EARLY: every write-back of block data also starts the device
 *   writing those bytes, without waiting, so that the next flush is short.
 */
#define QLVHD_FLUSH_DEVICE 0u
#define QLVHD_FLUSH_NONE 1u
#define QLVHD_FLUSH_EARLY 2u

/* Sets the flush mode of an open image and its writes from now on; -87 for
 * an unknown mode. Read-only images accept any mode and write nothing. */
QLVHD_API QlStatus QlVhdSetFlushMode(QlVhdImage *image, uint32_t mode);

/* ---- image formats that are not VHD ------------------------------------------
 * The image format whose signature a file's first bytes carry, among those
 * that are often taken for a VHD or a raw disk: "VHDX", "qcow", "qcow2",
 * "VMDK" (a sparse extent), "VDI" and "QED"; *qemu_format (may be NULL) gets
 * qemu-img's name for it ("vhdx", "qcow2", ...). NULL for anything else (a
 * VHD, a raw disk). `length`: how many bytes `head` holds; the first 512 of
 * the file suffice (QlVhdFileInfo.head.bytes holds them). Static strings. */
QLVHD_API const char *QlVhdForeignFormat(const uint8_t *head, size_t length, const char **qemu_format);

/* Whether the image file could be opened for writing: opens it read-write
 * without a lock and closes it at once, writing nothing (no Time Stamp, no
 * lock that others would meet). The record of the system's refusal (errno
 * EACCES: permission; EROFS: a read-only file system) or success. Hosts that
 * offer writes (the nbdkit plugin) offer none for a file they cannot write. */
QLVHD_API QlStatus QlVhdProbeWriteAccess(const char *path);

/* ---- sizes as people type them ------------------------------------------------
 * Bytes from text: decimal or 0x-hex, or a decimal number (a fraction too:
 * 1.5G) with a binary unit K, M, G, T, P or E, written also KB or KiB (case
 * does not matter; 10GB is 10 GiB, as qemu-img reads it). -87, with *bytes
 * unchanged, when the text is no such size, is not a whole number of bytes,
 * or does not fit 64 bits. The qlvhd tool and the Python binding read sizes
 * by this one rule. */
QLVHD_API QlStatus QlVhdParseSize(const char *text, uint64_t *bytes);

/* ---- discard ---------------------------------------------------------------
 * Gives a range of an open, writable image back or makes it read as zeros
 * (TRIM, WRITE_ZEROES). offset and length are whole sectors inside the disk;
 * flags hold QLVHD_DISCARD_ZERO, QLVHD_DISCARD_FREE or both.
 * - ZERO: the range reads as zeros afterwards.
 * - FREE: its space may be given back: whole blocks of a dynamic image are
 *   freed (the file is cut behind a freed last block; others are punched
 *   out, where a block's unit is at least 16 KiB), and in the blocks that
 *   stay the discarded sectors' bits are cleared and the whole 4 KiB pages of
 *   their data punched. Without ZERO the sectors that cannot be given back
 *   keep their content. A fixed image gets holes and keeps its length. Where
 *   the file system cannot punch, zeros are written where they must be read.
 * - NO_WRITE (with ZERO): -50, with nothing changed, when some part of the
 *   range could be made to read zeros only by writing zeros into it.
 * In a differencing image a discarded range always reads as zeros, hiding
 * the parent: zeros are written, and a block is freed only where the parent
 * reads zeros. Zeros written into a block of a dynamic image that is not
 * there allocate nothing (QlVhdWrite too). Blocks and bits given back are
 * durable when the call returns; zeros written are durable at the next flush,
 * as writes are. An interruption at any write leaves each discarded sector
 * with its old content or zeros, and all others as they were. */
#define QLVHD_DISCARD_ZERO 1u
#define QLVHD_DISCARD_FREE 2u
#define QLVHD_DISCARD_NO_WRITE 4u
QLVHD_API QlStatus QlVhdDiscard(QlVhdImage *image, uint64_t offset, uint64_t length, uint32_t flags);

/* ---- layout of a new dynamic image -------------------------------------------
 * Where QlVhdCreate puts the parts of a new dynamic image of `disk_sectors`
 * sectors in blocks of `block_sectors` sectors (its footer copy at 0, its
 * dynamic header at 512, its BAT), and where the library's writes then put
 * the blocks they allocate: one behind the other from first_block_offset, in
 * the order they are first written, each its sector bitmap and then its data.
 * A host can so write the file the library would make in one pass (to a
 * pipe). `header` (may be NULL) gets the 1024 bytes of its dynamic header,
 * Checksum included. -87 where QlVhdCreate refuses such an image. */
typedef struct QlVhdDynamicLayout {
    uint32_t size;               /* sizeof(QlVhdDynamicLayout); not examined */
    uint32_t max_table_entries;  /* BAT entries */
    uint64_t table_offset;       /* file offset of the BAT */
    uint64_t bat_size;           /* bytes of the BAT, whole sectors; free entries are 0xFFFFFFFF */
    uint64_t first_block_offset; /* file offset of the first block allocated */
    uint32_t block_size;         /* bytes of data per block */
    uint32_t bitmap_size;        /* bytes of the sector bitmap in front of each block */
} QlVhdDynamicLayout;

QLVHD_API QlStatus QlVhdGetDynamicLayout(uint64_t disk_sectors, uint32_t block_sectors, QlVhdDynamicLayout *layout,
                                         uint8_t *header);

/* The fields of a footer and of a dynamic header (1024 bytes) held in memory,
 * as the inspection describes those of a file (for streams, which cannot be
 * inspected by path). */
QLVHD_API void QlVhdDescribeFooter(const VhdFooter *footer, QlVhdFooterInfo *info);
QLVHD_API void QlVhdDescribeHeader(const uint8_t *header, QlVhdHeaderInfo *info);


/* ---- image files that the host provides --------------------------------------
 * The library does all of an image's file I/O through this table; the local
 * file of QlVhdOpen is one host of it inside the library. Every callback
 * returns a QlStatus (code 0 success, else a negated Windows error number;
 * the record comes back from the library's call unchanged) and gets
 * `context`. Reads and writes are positional and move the whole length:
 * `read` stops early only at the end of the file (*count: bytes read).
 * `flush` returns once everything written is durable. `set_size` cuts or
 * extends the file; NULL means the size is fixed, as on a block device: the
 * trailing footer then stays in the last sector and blocks go before it.
 * `close`, when given, is called exactly once when the library lets go of a
 * table that QlVhdOpenIo or a parent resolver handed to it. The library calls
 * a table from one thread at a time unless the image was opened with
 * QLVHD_OPEN_CONCURRENT (then reads and writes may come at once).
 * Image files opened this way have no lock, file identity, allocated size,
 * hole punching, early write-back or direct I/O: compact cuts and moves but
 * punches no holes, as on a file system without them. */
typedef struct QlVhdIo {
    uint32_t size;  /* sizeof(QlVhdIo); tables of an older, smaller size lack the later entries */
    uint32_t flags; /* reserved, 0 */
    void *context;
    QlStatus (*read)(void *context, uint64_t offset, void *buffer, uint32_t length, uint32_t *count);
    QlStatus (*write)(void *context, uint64_t offset, const void *buffer, uint32_t length);
    QlStatus (*get_size)(void *context, uint64_t *size);
    QlStatus (*flush)(void *context);
    QlStatus (*set_size)(void *context, uint64_t size); /* optional */
    void (*close)(void *context);                       /* optional */
} QlVhdIo;

/* Finds one candidate parent: `name` is a name the child gives its parent
 * (its locators, then the Parent Unicode Name), in the order of the parent
 * search, resolved against the folder of the child's name. Success with
 * *io filled: the candidate, whose identity the library then checks (its
 * close is called when it is not taken); any failure: not here, the search
 * goes on, and when no candidate is taken the open returns the record of the
 * first candidate handed over that failed to open, else the last failure of
 * the resolver. Parents of parents are resolved by the same callback. */
typedef QlStatus (*QlVhdParentResolver)(void *context, const char *name, QlVhdIo *io);

/* Where the parent of an image opened through QlVhdOpenIo comes from. */
typedef struct QlVhdIoParent {
    uint32_t size;     /* sizeof(QlVhdIoParent); not examined */
    uint32_t reserved;
    QlVhdImage *image; /* non-NULL: the parent itself, open read-only (its chain with it); the library
                          checks its identity and takes it over whatever the open returns */
    QlVhdParentResolver resolve; /* else: the candidates of the parent search; NULL: no parent is found */
    void *context;               /* handed to resolve */
} QlVhdIoParent;

/* QlVhdOpenWith on a host's file: the same options, extras and checks
 * (QLVHD_OPEN_NO_LOCK has nothing to leave out). `name` (may be NULL) is the
 * image's name: relative parent locators are resolved from its folder. The
 * table is copied; `parent` (may be NULL) is read only during the call. On a
 * failure that hands out no image, io->close has been called. */
QLVHD_API QlStatus QlVhdOpenIo(const QlVhdIo *io, const char *name, const QlVhdOpenOptions *options,
                               const QlVhdOpenExtras *extras, const QlVhdIoParent *parent, QlVhdImage **image);

/* QlVhdCreate into a host's file: the file is cut to nothing (set_size 0;
 * -50 for a table without set_size) and the image written from its start.
 * params as QlVhdCreate takes them, but a differencing image's parent is
 * `parent` (an open image, opened with a name; params->parent_path is not
 * read): the locators record the name the parent was opened by, as given,
 * and ".\" with that name's last component. `name` (may be NULL) is the
 * child's name. The table is only borrowed: close is not called. */
QLVHD_API QlStatus QlVhdCreateIo(const QlVhdIo *io, const char *name, const QlVhdCreateParams *params,
                                 QlVhdImage *parent);

/* ---- raw files -------------------------------------------------------------
 * The plain disks that hosts read and write beside images (a raw source or
 * target, a spool file), and standard input and output, on the system's own
 * calls. Opens lock as the library's image opens do: shared to read,
 * exclusive to write and create (-32 when another open holds the file). The
 * results carry the system's own error number beside the code, for messages
 * in the system's words. */
typedef struct QlVhdRawFile QlVhdRawFile;
typedef struct QlVhdRawResult {
    int32_t code;         /* 0 success; else as QlStatus.code (-2 not found, -32 in use, -50 not supported, ...) */
    int32_t system_error; /* errno on POSIX, GetLastError() on Windows; 0 when the system reported none */
} QlVhdRawResult;
#define QLVHD_RAW_READ 0u        /* an existing file, read-only, shared lock */
#define QLVHD_RAW_READ_WRITE 1u  /* an existing file, exclusive lock */
#define QLVHD_RAW_CREATE 2u      /* created or emptied once the exclusive lock is held */
#define QLVHD_RAW_STREAM_IN 3u   /* read front to back: "-" is standard input */
#define QLVHD_RAW_STREAM_OUT 4u  /* written front to back: "-" is standard output */
/* Opens by one of the modes above; the file is released by QlVhdRawClose, also after a failure that left one. */
QLVHD_API QlVhdRawResult QlVhdRawOpen(const char *path, uint32_t mode, QlVhdRawFile **file);
/* A created file without a name in the folder (exclusive lock): it vanishes with the process unless
 * QlVhdRawLink names it. -50 where the system or the folder's file system makes none (the host
 * then creates a named file). */
QLVHD_API QlVhdRawResult QlVhdRawCreateUnnamed(const char *folder, QlVhdRawFile **file);
/* Gives an unnamed file a name, which must not exist yet. */
QLVHD_API QlVhdRawResult QlVhdRawLink(QlVhdRawFile *file, const char *path);
QLVHD_API void QlVhdRawClose(QlVhdRawFile *file);
/* Positional transfers of a file that is no stream; a read stops early only at the end of the file
 * (*count: the bytes read), a write moves every byte or fails (-112 when the system stops taking them). */
QLVHD_API QlVhdRawResult QlVhdRawReadAt(QlVhdRawFile *file, uint64_t offset, void *buffer, uint32_t length, uint32_t *count);
QLVHD_API QlVhdRawResult QlVhdRawWriteAt(QlVhdRawFile *file, uint64_t offset, const void *buffer, uint32_t length);
/* The same at a stream's own position (any file: its current position). */
QLVHD_API QlVhdRawResult QlVhdRawReadNext(QlVhdRawFile *file, void *buffer, uint32_t length, uint32_t *count);
QLVHD_API QlVhdRawResult QlVhdRawWriteNext(QlVhdRawFile *file, const void *buffer, uint32_t length);
/* Length in bytes; a block device's capacity. */
QLVHD_API QlVhdRawResult QlVhdRawGetSize(QlVhdRawFile *file, uint64_t *size);
/* Cuts or extends the file to the length (extension reads as zeros). */
QLVHD_API QlVhdRawResult QlVhdRawResize(QlVhdRawFile *file, uint64_t length);
QLVHD_API QlVhdRawResult QlVhdRawFlush(QlVhdRawFile *file);
/* Starts the device writing the range without waiting; advisory (a later flush reports its errors). */
QLVHD_API void QlVhdRawStartWriteBack(QlVhdRawFile *file, uint64_t offset, uint64_t length);
/* Makes the new names in the folder that holds the path durable. */
QLVHD_API QlVhdRawResult QlVhdRawFlushFolderOf(const char *path);
/* 1 when the open file is a terminal (console), else 0. */
QLVHD_API int QlVhdRawIsTerminal(QlVhdRawFile *file);
/* 1 when standard input (0), output (1) or error (2) is a terminal, else 0. */
QLVHD_API int QlVhdStandardStreamIsTerminal(int stream);
/* Standard input and output carry bytes as they are (Windows' C library translates line ends
 * unless told not to); call before the first use of either. */
QLVHD_API void QlVhdStandardStreamsBinary(void);
/* When standard input is a regular file: 1, and the bytes from its position to its end; else 0. */
QLVHD_API int QlVhdStandardInputRemaining(uint64_t *remaining);
/* What a path names, links followed. */
#define QLVHD_PATH_NONE 0u
#define QLVHD_PATH_REGULAR 1u
#define QLVHD_PATH_DIRECTORY 2u
#define QLVHD_PATH_BLOCK_DEVICE 3u
#define QLVHD_PATH_CHARACTER_DEVICE 4u
#define QLVHD_PATH_FIFO 5u
#define QLVHD_PATH_SOCKET 6u
#define QLVHD_PATH_OTHER 7u
QLVHD_API uint32_t QlVhdRawPathKind(const char *path);
/* Bytes the file at the path occupies on its device, holes not counted. */
QLVHD_API QlVhdRawResult QlVhdRawAllocatedSize(const char *path, uint64_t *size);
/* A failure in the system's words with its number ("No space left on device (errno 28)"), or, where
 * the system reported none, in the library's with the code ("not enough memory (code -8)");
 * NUL-terminated and cut to the capacity. */
QLVHD_API void QlVhdRawErrorText(QlVhdRawResult result, char *text, uint32_t capacity);
/* This process's identifier. */
QLVHD_API uint32_t QlVhdProcessId(void);
/* The program's arguments in UTF-8, as the library's paths are: on Windows taken again from the
 * process's UTF-16 command line (main's argv is in the ANSI code page there), *argc set to their
 * count; elsewhere a copy of argv. NULL when memory is short or an argument is no valid UTF-16.
 * Freed by QlVhdFreeArguments. */
QLVHD_API char **QlVhdArgumentsUtf8(int *argc, char **argv);
QLVHD_API void QlVhdFreeArguments(char **arguments);

#ifdef __cplusplus
}
#endif


/* Layouts of the I/O records, the same on 32- and 64-bit targets but for the pointer size. */
#if defined(__cplusplus)
#define QLVHD_OPS_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QLVHD_OPS_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define QLVHD_OPS_STATIC_ASSERT(cond, name) typedef char qlvhd_ops_assert_##name[(cond) ? 1 : -1]
#endif
QLVHD_OPS_STATIC_ASSERT(offsetof(QlVhdIo, context) == 8, io_context);
QLVHD_OPS_STATIC_ASSERT(offsetof(QlVhdIo, read) == 8 + sizeof(void *), io_read);
QLVHD_OPS_STATIC_ASSERT(offsetof(QlVhdIo, close) == 8 + 6 * sizeof(void *), io_close);
QLVHD_OPS_STATIC_ASSERT(sizeof(QlVhdIo) == 8 + 7 * sizeof(void *), io_size);
QLVHD_OPS_STATIC_ASSERT(offsetof(QlVhdIoParent, image) == 8, io_parent_image);
QLVHD_OPS_STATIC_ASSERT(sizeof(QlVhdIoParent) == 8 + 3 * sizeof(void *), io_parent_size);
#undef QLVHD_OPS_STATIC_ASSERT

#endif /* QLVHD_QLVHD_OPS_H */

/*
 * qlvhd extensions: what the library offers beyond the basic image interface
 * of qlvhd/qlvhd.h: whole-image operations, the structure check, the version
 * query and per-image switches.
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

/* ---- resize -------------------------------------------------------------
 * Sets the virtual size of a fixed, dynamic or differencing image to
 * `new_size` bytes (whole sectors, up to the format's limits). Growing a
 * dynamic or differencing image whose BAT has no room moves the blocks in the
 * way to the end of the file. Shrinking needs QLVHD_RESIZE_SHRINK and is
 * refused with -145 while data lies past the new end: `*offending` (may be
 * NULL) then gets the first virtual-disk offset that holds it (a block that
 * is allocated; fixed: a sector that is not zero). Interrupted at any write,
 * the image opens with its old or its new size and the old content. */
#define QLVHD_RESIZE_SHRINK 1u
QLVHD_API QlStatus QlVhdResize(const char *path, uint64_t new_size, uint32_t flags, uint64_t *offending,
                               QlVhdProgress progress, void *context);

/* ---- compact ------------------------------------------------------------
 * Gives space back, in place: frees the blocks that read as the disk reads
 * without them (dynamic: all zeros; differencing: what the parent chain
 * reads), moves the remaining blocks down into the gaps, cuts the file, and
 * punches holes for runs of zeros inside kept blocks where the file system
 * can (a fixed image only gets its holes). The content and the Time Stamp do
 * not change, so children stay linked. Interrupted at any write, the image
 * reads as before. */
typedef struct QlVhdCompactResult {
    uint64_t bytes_before;   /* file size before */
    uint64_t bytes_after;    /* file size after */
    uint64_t bytes_returned; /* storage the file system got back (allocated bytes before minus after) */
    uint64_t blocks_freed;   /* blocks whose BAT entries were cleared */
    uint64_t blocks_moved;   /* blocks moved into gaps */
} QlVhdCompactResult;
QLVHD_API QlStatus QlVhdCompact(const char *path, QlVhdCompactResult *result, QlVhdProgress progress, void *context);

#ifdef __cplusplus
}
#endif

#endif /* QLVHD_QLVHD_OPS_H */

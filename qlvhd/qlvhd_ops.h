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

#ifdef __cplusplus
}
#endif

#endif /* QLVHD_QLVHD_OPS_H */

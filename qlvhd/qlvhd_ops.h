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

/* What an open image is (QlVhdGetImageInfo). */
typedef struct QlVhdImageInfo {
    uint32_t size;          /* sizeof(QlVhdImageInfo), set by the caller */
    uint32_t disk_type;     /* 2 fixed, 3 dynamic, 4 differencing */
    uint64_t current_size;  /* virtual size in bytes */
    uint32_t block_size;    /* bytes per block; 0 for a fixed image */
    uint8_t read_only;      /* 1 when opened read-only (every parent is) */
    uint8_t reserved[3];    /* written as zero */
    uint8_t unique_id[16];  /* the footer's Unique Id as stored */
} QlVhdImageInfo;

/* Fills info (info->size must be at least sizeof(QlVhdImageInfo)). */
QLVHD_API QlStatus QlVhdGetImageInfo(QlVhdImage *image, QlVhdImageInfo *info);
/* The parent of a differencing image, owned by the image and closed with it;
 * NULL for other kinds or a NULL image. */
QLVHD_API QlVhdImage *QlVhdGetParent(QlVhdImage *image);
/* The path the image was opened by (for a parent: the locator path taken),
 * NUL-terminated, static while the image is open; NULL for a NULL image. */
QLVHD_API const char *QlVhdGetPath(QlVhdImage *image);

/* Clears the calling thread's pending system error. A failed check reports
 * the system error the thread holds (else -87), which may be one that an
 * earlier, unrelated call left behind; hosts that want each record to speak
 * only of its own call clear it first. */
QLVHD_API void QlVhdClearLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* QLVHD_QLVHD_OPS_H */

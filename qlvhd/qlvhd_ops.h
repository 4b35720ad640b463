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

/*
 * How one open image meets the device (modes of QlVhdSetFlushMode, combined
 * with |). Writes reach the file in the same order in every mode.
 * - QLVHD_FLUSH_DEVICE (the default): QlVhdFlush and the close of a written
 *   image wait until the device holds what was written, in the order that
 *   keeps the image valid at any interruption.
 * - QLVHD_FLUSH_NONE: they hand everything to the system but do not wait for
 *   the device, as cp or qemu-img convert do: the image outlives the process,
 *   not a crash of the system. Setting QLVHD_FLUSH_DEVICE again and calling
 *   QlVhdFlush makes it durable.
 * - QLVHD_FLUSH_EARLY: every write-back of block data also starts the device
 *   writing those bytes, without waiting, so that the next flush is short.
 */
#define QLVHD_FLUSH_DEVICE 0u
#define QLVHD_FLUSH_NONE 1u
#define QLVHD_FLUSH_EARLY 2u

/* Sets the flush mode of an open image and its writes from now on; -87 for
 * an unknown mode. Read-only images accept any mode and write nothing. */
QLVHD_API QlStatus QlVhdSetFlushMode(QlVhdImage *image, uint32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* QLVHD_QLVHD_OPS_H */

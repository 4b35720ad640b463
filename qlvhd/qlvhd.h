/*
 * qlvhd: Virtual Hard Disk (VHD) images as virtual disks.
 *
 * Conventions
 * - Status: every image operation returns a QlStatus by value. code 0 is
 *   success; otherwise it is a negated Windows error number (-87 invalid
 *   argument or failed check, -8 out of memory, -5 access denied, -32 file in
 *   use, -112 disk full, -31 general failure, ...). os_error/has_os_error carry
 *   the captured system error (Windows numbering), line/file the source site
 *   ("qlvhd.cpp", "vhd_cache.cpp" or "qlos_win.cpp") that formed the record.
 * - Ownership: QlVhdOpen hands out a QlVhdImage that the caller releases with
 *   QlVhdClose, also after a failed open that left one behind. Buffers passed
 *   to read and write are only borrowed for the call.
 * - Threading: the library starts no threads and takes no locks. An image and
 *   its parent chain must be used by one thread at a time (reads included);
 *   different images may be used from different threads.
 * - Units: offsets and lengths are bytes of the virtual disk; lengths are
 *   whole 512-byte sectors.
 */
#ifndef QLVHD_QLVHD_H
#define QLVHD_QLVHD_H

#include <stddef.h>
#include <stdint.h>

/* On Windows the DLL's .def file names the exports; every function and
 * callback uses the C calling convention (__cdecl), the compilers' default:
 * a host built with another default (MSVC /Gz, /Gr, /Gv) must not include
 * this header under it. */
/* The library's own build defines QLVHD_API to export its names where the
 * toolchain chooses exports by visibility. */
#ifndef QLVHD_API
#define QLVHD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every image operation (32 bytes, no gaps). */
typedef struct QlStatus {
    int32_t code;          /* 0 success, else a negated Windows error number */
    uint32_t os_error;     /* captured system error (Windows numbering), else 0 */
    uint32_t has_os_error; /* 1 when os_error holds a captured error */
    uint16_t line;         /* source line that formed the record */
    char file[18];         /* module name, NUL-filled to the end */
} QlStatus;

/* Options of QlVhdOpen; read only during the call. */
typedef struct QlVhdOpenOptions {
    uint32_t size;        /* sizeof(QlVhdOpenOptions); not examined */
    uint32_t cache_units; /* blocks in the cache window; QL_VHD_CACHE_SIZE overrides */
    uint8_t read_only;    /* nonzero: shared read-only, nothing is ever written */
    uint8_t unbuffered;   /* nonzero: direct I/O where the image allows it */
} QlVhdOpenOptions;

/* Answer of QlVhdGetSize. Bytes 12 to 15 are not written. */
typedef struct QlVhdGeometry {
    uint32_t bytes_per_sector;  /* always 512 */
    uint32_t heads;             /* always 255 */
    uint32_t sectors_per_track; /* always 63 */
    uint64_t total_sectors;     /* Current Size / 512 */
} QlVhdGeometry;

/* Parameters of QlVhdCreate; copied at entry. */
typedef struct QlVhdCreateParams {
    uint32_t reserved_a;       /* never read */
    uint32_t required_nonzero; /* must be nonzero */
    uint64_t disk_sectors;     /* virtual size in sectors; ignored for differencing */
    uint32_t disk_type;        /* 2 fixed, 3 dynamic, 4 differencing */
    uint32_t block_sectors;    /* sectors per block (4096: 2 MiB); not for fixed */
    const char *parent_path;   /* UTF-8 path of the parent (differencing only) */
    uint32_t reserved_b;       /* never read */
} QlVhdCreateParams;

/* The 512-byte VHD footer in its on-disk, big-endian form. */
typedef struct VhdFooter {
    uint8_t bytes[512];
} VhdFooter;

typedef struct QlVhdImage QlVhdImage;

QLVHD_API QlStatus QlVhdOpen(const char *path, const QlVhdOpenOptions *options, QlVhdImage **image);
QLVHD_API void QlVhdClose(QlVhdImage *image);
QLVHD_API QlStatus QlVhdFlush(QlVhdImage *image);
QLVHD_API QlStatus QlVhdGetSize(QlVhdImage *image, QlVhdGeometry *geometry);
QLVHD_API QlStatus QlVhdCreate(const char *path, const QlVhdCreateParams *params);
QLVHD_API QlStatus QlVhdRead(QlVhdImage *image, void *buffer, uint64_t offset, uint32_t length);
QLVHD_API QlStatus QlVhdWrite(QlVhdImage *image, const void *buffer, uint64_t offset, uint32_t length);

/* Format helpers: checksum (host order), geometry (footer bytes 56-59), new footer. */
QLVHD_API uint32_t VHD_Checksum(const void *data, uint32_t length);
QLVHD_API void VHD_CHS_Calculation(VhdFooter *footer, uint64_t total_sectors);
QLVHD_API void VHD_Init_Footer(VhdFooter *footer, int32_t disk_type, uint64_t total_sectors);

#ifdef __cplusplus
}
#endif

/* Pin the record layouts for every compiler that includes this header. */
#if defined(__cplusplus)
#define QLVHD_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QLVHD_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define QLVHD_STATIC_ASSERT(cond, name) typedef char qlvhd_assert_##name[(cond) ? 1 : -1]
#endif
QLVHD_STATIC_ASSERT(sizeof(QlStatus) == 32, status_size);
QLVHD_STATIC_ASSERT(offsetof(QlStatus, os_error) == 4, status_os_error);
QLVHD_STATIC_ASSERT(offsetof(QlStatus, has_os_error) == 8, status_has_os_error);
QLVHD_STATIC_ASSERT(offsetof(QlStatus, line) == 12, status_line);
QLVHD_STATIC_ASSERT(offsetof(QlStatus, file) == 14, status_file);
QLVHD_STATIC_ASSERT(sizeof(QlVhdOpenOptions) == 12, options_size);
QLVHD_STATIC_ASSERT(offsetof(QlVhdOpenOptions, read_only) == 8, options_read_only);
QLVHD_STATIC_ASSERT(offsetof(QlVhdOpenOptions, unbuffered) == 9, options_unbuffered);
QLVHD_STATIC_ASSERT(sizeof(QlVhdGeometry) == 24, geometry_size);
QLVHD_STATIC_ASSERT(offsetof(QlVhdGeometry, total_sectors) == 16, geometry_total);
QLVHD_STATIC_ASSERT(sizeof(VhdFooter) == 512, footer_size);
#undef QLVHD_STATIC_ASSERT

#endif /* QLVHD_QLVHD_H */

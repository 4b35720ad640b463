// The file of an image: every transfer of the engine, the cache and the
// whole-image operations goes through its QlVhdIo table, either the local
// file's (on qlos_win) or a host's. What only a local file has (locks,
// identity, allocated size, holes, write-back hints, direct I/O) are
// capabilities that a host's table lacks.
// Owns: QlVhdFile, the local-file host of QlVhdIo.
// May call: qlos_win.
#pragma once

#include <cstdint>
#include <span>

#include "qlos_win/qlos_win.h"
#include "qlvhd/qlvhd_ops.h"

struct QlVhdFile {
    QlVhdIo io{};           // all of the file's transfers; a local file's calls into `os`
    QlOsFile os;            // the local file; invalid for a host's table
    uint64_t position = 0;  // where Read and Write without an offset go on
    bool device = false;    // its size is fixed (a block device, a host's table without set_size)
    bool direct = false;    // transfers must be aligned (a local file opened for direct I/O)

    QlVhdFile() = default;
    QlVhdFile(const QlVhdFile &) = delete;
    QlVhdFile &operator=(const QlVhdFile &) = delete;
    ~QlVhdFile();
};

// Whether the file is open (by either kind of host).
[[nodiscard]] inline bool QlVhdFileValid(const QlVhdFile &file) { return file.io.read != nullptr; }
// Whether the file is a host's table rather than a local file.
[[nodiscard]] inline bool QlVhdFileIsHost(const QlVhdFile &file) {
    return QlVhdFileValid(file) && !QlOsFileValid(file.os);
}

// Takes over a host's table (copied as far as its size says). -87 for a
// table without read, write, get_size or flush; its close is then called.
[[nodiscard]] QlStatus QlVhdFileAdopt(QlVhdFile *file, const QlVhdIo *io);
// Calls the close of a host's table that no file took (null: nothing).
void QlVhdIoRelease(const QlVhdIo *io);
// The local file as QlVhdOpen and QlVhdCreate open it (qlos_win's opens).
[[nodiscard]] QlStatus QlVhdFileOpenLocal(QlVhdFile *file, const char *path, bool read_only, bool unlocked,
                                          bool unbuffered);
[[nodiscard]] QlStatus QlVhdFileCreateLocal(QlVhdFile *file, const char *path);
// Lets go of the file (the host's close, or the descriptor and its lock).
void QlVhdFileClose(QlVhdFile *file);

// The transfers: one indirect call each.
[[nodiscard]] inline QlStatus QlVhdFileReadAt(QlVhdFile *file, uint64_t offset, void *buffer, uint32_t length,
                                              uint32_t *count) {
    return file->io.read(file->io.context, offset, buffer, length, count);
}
[[nodiscard]] inline QlStatus QlVhdFileWriteAt(QlVhdFile *file, uint64_t offset, const void *buffer,
                                               uint32_t length) {
    return file->io.write(file->io.context, offset, buffer, length);
}
[[nodiscard]] inline QlStatus QlVhdFileGetSize(QlVhdFile *file, uint64_t *size) {
    return file->io.get_size(file->io.context, size);
}
[[nodiscard]] inline QlStatus QlVhdFileFlush(QlVhdFile *file) { return file->io.flush(file->io.context); }
// Cuts or extends the file; -50 for a host table without set_size.
[[nodiscard]] QlStatus QlVhdFileSetEnd(QlVhdFile *file, uint64_t size);
// Positioned forms for the callers that seek, then read or write.
[[nodiscard]] inline QlStatus QlVhdFileSeek(QlVhdFile *file, uint64_t position) {
    file->position = position;
    return QlStatusMake(0, 0, 0, __LINE__, "qlvhd.cpp");
}
[[nodiscard]] QlStatus QlVhdFileRead(QlVhdFile *file, void *buffer, uint32_t length, uint32_t *count);
[[nodiscard]] QlStatus QlVhdFileWrite(QlVhdFile *file, const void *buffer, uint32_t length);
// Reads any length at an offset; what lies past the end of the file reads as zeros.
[[nodiscard]] QlStatus QlVhdFileReadWhole(QlVhdFile *file, uint64_t offset, std::span<uint8_t> buffer);
// Writes any length at an offset.
[[nodiscard]] QlStatus QlVhdFileWriteWhole(QlVhdFile *file, uint64_t offset, std::span<const uint8_t> data);

// The identity of a host's table: that of its context.
[[nodiscard]] inline QlOsFileId QlVhdIoId(const QlVhdIo &io) {
    return {UINT64_MAX, reinterpret_cast<uintptr_t>(io.context)};  // no real file's device number is all ones
}

// ---- capabilities of a local file ----------------------------------------------
// Identity; for a host's table, that of its context (a chain that hands the
// same context back is a loop).
[[nodiscard]] QlStatus QlVhdFileGetId(QlVhdFile *file, QlOsFileId *id);
// The smallest aligned transfer the file takes (qlos_win's probe); 512 for a host's table.
[[nodiscard]] QlStatus QlVhdFileProbeSectorSize(QlVhdFile *file, int32_t smallest, int32_t largest, int32_t *size);
// Bytes the file occupies; a host's table: its size.
[[nodiscard]] QlStatus QlVhdFileGetAllocatedSize(QlVhdFile *file, uint64_t *size);
// -50 for a host's table, as on a file system without holes.
[[nodiscard]] QlStatus QlVhdFilePunchHole(QlVhdFile *file, uint64_t offset, uint64_t length);
// Advisory; nothing for a host's table.
[[nodiscard]] QlStatus QlVhdFileStartWriteBack(QlVhdFile *file, uint64_t offset, uint64_t length);
// Advisory; nothing for a host's table.
[[nodiscard]] QlStatus QlVhdFileDropCachedPages(QlVhdFile *file, uint64_t offset, uint64_t length);
// Whether the file can be cut and grown; a block device, or a host's table
// without set_size, keeps its size and an image's footer in its last sector.
[[nodiscard]] inline bool QlVhdFileCanBeCut(const QlVhdFile &file) { return !file.device; }
// Where the file ends, and where a trailing footer is pinned when it cannot be cut.
[[nodiscard]] QlStatus QlVhdFileGetEnd(QlVhdFile *file, QlOsFileEnd *end);
// What transfers must be aligned to (qlos_win's answer); 512 for a host's table.
[[nodiscard]] QlStatus QlVhdFileTransferAlignment(QlVhdFile *file, uint32_t *alignment);
// The first run of data at or behind offset (qlos_win's answer); a host's
// table tells no holes apart: all of it is data.
[[nodiscard]] QlStatus QlVhdFileNextData(QlVhdFile *file, uint64_t offset, uint64_t *start, uint64_t *end);

// The file of an image: the local-file host of QlVhdIo and the guarded
// calls into a host's table.
#include "qlvhd/image_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr const char *kQlModule = "qlvhd.cpp";

// Largest transfer of one call.
constexpr uint64_t kPiece = uint64_t{1} << 30;

// ---- the local file -------------------------------------------------------------
QlOsFile *Local(void *context) { return static_cast<QlOsFile *>(context); }

QlStatus LocalRead(void *context, uint64_t offset, void *buffer, uint32_t length, uint32_t *count) {
    return QlOsReadFileAt(Local(context), offset, buffer, length, count);
}
QlStatus LocalWrite(void *context, uint64_t offset, const void *buffer, uint32_t length) {
    return QlOsWriteFileAt(Local(context), offset, buffer, length);
}
QlStatus LocalSize(void *context, uint64_t *size) { return QlOsGetFileSize(Local(context), size); }
QlStatus LocalFlush(void *context) { return QlOsFlushFile(Local(context)); }
QlStatus LocalSetSize(void *context, uint64_t size) { return QlOsSetEndOfFile(Local(context), size); }

// A block device keeps set_size: what cutting it answers is qlos_win's to say.
void UseLocal(QlVhdFile *file) {
    file->io = QlVhdIo{sizeof(QlVhdIo), 0, &file->os, LocalRead, LocalWrite, LocalSize, LocalFlush, LocalSetSize, nullptr};
    file->device = file->os.device;
    file->direct = file->os.direct;
}

// ---- a host's table ---------------------------------------------------------------
// The host's own table lives behind the one the library calls, so that what
// it answers is checked before the engine relies on it.
struct HostFile {
    QlVhdIo table{};
};

HostFile *Host(void *context) { return static_cast<HostFile *>(context); }

QlStatus HostRead(void *context, uint64_t offset, void *buffer, uint32_t length, uint32_t *count) {
    const QlVhdIo &table = Host(context)->table;
    uint32_t got = 0;
    QL_TRY(table.read(table.context, offset, buffer, length, &got));
    if (got > length) return QL_STATUS(kQlGenFailure);  // more than asked for: the host is broken
    *count = got;
    return QL_SUCCESS();
}
QlStatus HostWrite(void *context, uint64_t offset, const void *buffer, uint32_t length) {
    const QlVhdIo &table = Host(context)->table;
    return table.write(table.context, offset, buffer, length);
}
QlStatus HostSize(void *context, uint64_t *size) {
    const QlVhdIo &table = Host(context)->table;
    uint64_t answer = 0;
    QL_TRY(table.get_size(table.context, &answer));
    *size = answer;
    return QL_SUCCESS();
}
QlStatus HostFlush(void *context) {
    const QlVhdIo &table = Host(context)->table;
    return table.flush(table.context);
}
QlStatus HostSetSize(void *context, uint64_t size) {
    const QlVhdIo &table = Host(context)->table;
    return table.set_size(table.context, size);
}

}  // namespace

void QlVhdIoRelease(const QlVhdIo *io) {
    if (io != nullptr && io->size >= offsetof(QlVhdIo, close) + sizeof io->close && io->close != nullptr) {
        io->close(io->context);
    }
}

QlVhdFile::~QlVhdFile() { QlVhdFileClose(this); }

QlStatus QlVhdFileAdopt(QlVhdFile *file, const QlVhdIo *io) {
    QlVhdFileClose(file);
    if (io == nullptr) return QL_INVALID_ARG();
    QlVhdIo table{};
    std::memcpy(&table, io, std::min<size_t>(std::max<uint32_t>(io->size, sizeof io->size), sizeof table));
    table.size = sizeof table;
    auto *host = new (std::nothrow) HostFile{table};
    if (host == nullptr || table.read == nullptr || table.write == nullptr || table.get_size == nullptr ||
        table.flush == nullptr) {
        delete host;
        QlVhdIoRelease(&table);
        return host == nullptr ? QL_NO_MEMORY() : QL_INVALID_ARG();
    }
    file->io = QlVhdIo{sizeof(QlVhdIo), 0, host, HostRead, HostWrite, HostSize, HostFlush,
                       table.set_size != nullptr ? HostSetSize : nullptr, nullptr};
    file->device = table.set_size == nullptr;
    file->direct = false;
    return QL_SUCCESS();
}

QlStatus QlVhdFileOpenLocal(QlVhdFile *file, const char *path, bool read_only, bool unlocked, bool unbuffered) {
    QlVhdFileClose(file);
    QlStatus status;
    if (!read_only) {
        status = QlOsOpenFile(path, kQlOsOpenExisting, unbuffered, &file->os);
    } else {
        status = unlocked ? QlOsOpenFileUnlocked(path, unbuffered, &file->os)
                          : QlOsOpenFileReadOnly(path, unbuffered, &file->os);
    }
    if (!QlFailed(status)) UseLocal(file);
    return status;
}

QlStatus QlVhdFileCreateLocal(QlVhdFile *file, const char *path) {
    QlVhdFileClose(file);
    const QlStatus status = QlOsCreateFile(path, false, &file->os);
    if (!QlFailed(status)) UseLocal(file);
    return status;
}

void QlVhdFileClose(QlVhdFile *file) {
    if (QlOsFileValid(file->os)) {
        QlOsCloseFile(&file->os);
    } else if (QlVhdFileValid(*file)) {
        HostFile *host = Host(file->io.context);
        if (host->table.close != nullptr) host->table.close(host->table.context);
        delete host;
    }
    file->io = QlVhdIo{};
    file->position = 0;
    file->device = false;
    file->direct = false;
}

QlStatus QlVhdFileSetEnd(QlVhdFile *file, uint64_t size) {
    if (file->io.set_size == nullptr) return QL_STATUS(kQlNotSupported);
    return file->io.set_size(file->io.context, size);
}

QlStatus QlVhdFileRead(QlVhdFile *file, void *buffer, uint32_t length, uint32_t *count) {
    QL_TRY(QlVhdFileReadAt(file, file->position, buffer, length, count));
    file->position += *count;
    return QL_SUCCESS();
}

QlStatus QlVhdFileWrite(QlVhdFile *file, const void *buffer, uint32_t length) {
    QL_TRY(QlVhdFileWriteAt(file, file->position, buffer, length));
    file->position += length;
    return QL_SUCCESS();
}

QlStatus QlVhdFileReadWhole(QlVhdFile *file, uint64_t offset, std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(kPiece, buffer.size() - done));
        uint32_t got = 0;
        QL_TRY(QlVhdFileReadAt(file, offset + done, buffer.data() + done, length, &got));
        done += got;
        if (got < length) break;
    }
    std::fill(buffer.begin() + static_cast<ptrdiff_t>(done), buffer.end(), uint8_t{0});
    return QL_SUCCESS();
}

QlStatus QlVhdFileWriteWhole(QlVhdFile *file, uint64_t offset, std::span<const uint8_t> data) {
    for (size_t done = 0; done < data.size();) {
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(kPiece, data.size() - done));
        QL_TRY(QlVhdFileWriteAt(file, offset + done, data.data() + done, length));
        done += length;
    }
    return QL_SUCCESS();
}

QlStatus QlVhdFileGetId(QlVhdFile *file, QlOsFileId *id) {
    if (!QlVhdFileIsHost(*file)) return QlOsGetFileId(&file->os, id);
    *id = QlVhdIoId(Host(file->io.context)->table);
    return QL_SUCCESS();
}

QlStatus QlVhdFileProbeSectorSize(QlVhdFile *file, int32_t smallest, int32_t largest, int32_t *size) {
    if (!QlVhdFileIsHost(*file)) return QlOsProbeSectorSizeChecked(&file->os, smallest, largest, size);
    *size = smallest;
    return QL_SUCCESS();
}

QlStatus QlVhdFileGetAllocatedSize(QlVhdFile *file, uint64_t *size) {
    if (!QlVhdFileIsHost(*file)) return QlOsGetAllocatedSize(&file->os, size);
    return QlVhdFileGetSize(file, size);
}

QlStatus QlVhdFilePunchHole(QlVhdFile *file, uint64_t offset, uint64_t length) {
    if (!QlVhdFileIsHost(*file)) return QlOsPunchHole(&file->os, offset, length);
    return QL_STATUS(kQlNotSupported);
}

QlStatus QlVhdFileStartWriteBack(QlVhdFile *file, uint64_t offset, uint64_t length) {
    if (!QlVhdFileIsHost(*file)) return QlOsStartWriteBack(&file->os, offset, length);
    return QL_SUCCESS();
}

QlStatus QlVhdFileDropCachedPages(QlVhdFile *file, uint64_t offset, uint64_t length) {
    if (!QlVhdFileIsHost(*file)) return QlOsDropCachedPages(&file->os, offset, length);
    return QL_SUCCESS();
}

QlStatus QlVhdFileGetEnd(QlVhdFile *file, QlOsFileEnd *end) {
    uint64_t size = 0;
    QL_TRY(QlVhdFileGetSize(file, &size));
    *end = QlOsFileEndOf(size, QlVhdFileCanBeCut(*file));
    return QL_SUCCESS();
}

QlStatus QlVhdFileTransferAlignment(QlVhdFile *file, uint32_t *alignment) {
    if (!QlVhdFileIsHost(*file)) return QlOsTransferAlignment(&file->os, alignment);
    *alignment = uint32_t{512};
    return QL_SUCCESS();
}

QlStatus QlVhdFileNextData(QlVhdFile *file, uint64_t offset, uint64_t *start, uint64_t *end) {
    if (!QlVhdFileIsHost(*file)) return QlOsNextData(&file->os, offset, start, end);
    *start = offset;
    *end = UINT64_MAX;
    return QL_SUCCESS();
}

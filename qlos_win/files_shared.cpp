// Rules about opened files that are the same on every platform, on top of
// each platform's primitives: transfers at the handle's position, the
// sector-size probe and where a file ends.
#include <algorithm>

#include "qlos_win/qlos_win.h"

constexpr const char *kQlModule = "qlos_win.cpp";

namespace {
constexpr uint64_t kFooterRoom = 512;       // the trailing footer's sector
constexpr uint32_t kInvalidParameter = 87;  // a direct (unbuffered) handle refusing the alignment
}  // namespace

QlStatus QlOsReadFile(QlOsFile *file, void *buffer, uint32_t length, uint32_t *count) {
    uint32_t done = 0;
    QL_TRY(QlOsReadFileAt(file, file->position, buffer, length, &done));
    file->position += done;
    if (count != nullptr) *count = done;
    return QL_SUCCESS();
}

QlStatus QlOsWriteFile(QlOsFile *file, const void *buffer, uint32_t length) {
    QL_TRY(QlOsWriteFileAt(file, file->position, buffer, length));
    file->position += length;
    return QL_SUCCESS();
}

QlStatus QlOsProbeSectorSizeChecked(QlOsFile *file, int32_t smallest, int32_t largest, int32_t *size) {
    *size = 0;
    if (smallest <= 0 || largest < smallest) return QL_INVALID_ARG();
    QlPageBuffer buffer(size_t{2} * static_cast<size_t>(largest));
    if (!buffer) return QL_NO_MEMORY();
    // Offset, length and address are each a multiple of the size tried but
    // not of twice it, so a direct handle accepts exactly its sector size.
    QlStatus status = QL_SUCCESS();
    for (int64_t bytes = smallest; bytes <= largest && *size == 0; bytes *= 2) {
        uint32_t count = 0;
        status = QlOsSeekFile(file, static_cast<uint64_t>(bytes));
        if (!QlFailed(status)) status = QlOsReadFile(file, buffer.data() + bytes, static_cast<uint32_t>(bytes), &count);
        (void)QlOsSeekFile(file, 0);
        if (!QlFailed(status)) {
            *size = static_cast<int32_t>(bytes);
        } else if (status.os_error != kInvalidParameter) {
            break;  // the device failed: that is no answer about alignment
        }
    }
    return *size != 0 || status.os_error == kInvalidParameter ? QL_SUCCESS() : status;
}

int32_t QlOsProbeSectorSize(QlOsFile *file, int32_t smallest, int32_t largest) {
    int32_t size = 0;
    (void)QlOsProbeSectorSizeChecked(file, smallest, largest, &size);
    return size;
}

bool QlOsAtEndOfFile(QlOsFile *file, uint64_t offset) {
    uint64_t size = 0;
    return !QlFailed(QlOsGetFileSize(file, &size)) && offset >= size;
}

QlOsFileEnd QlOsFileEndOf(uint64_t size, bool can_cut) {
    QlOsFileEnd end;
    end.size = size;
    end.can_cut = can_cut;
    if (!can_cut) end.footer_pin = size - std::min<uint64_t>(size, kFooterRoom);
    return end;
}

QlStatus QlOsGetFileEnd(QlOsFile *file, QlOsFileEnd *end) {
    uint64_t size = 0;
    QL_TRY(QlOsGetFileSize(file, &size));
    *end = QlOsFileEndOf(size, QlOsFileCanBeCut(*file));
    return QL_SUCCESS();
}

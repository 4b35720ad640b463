// Page-aligned memory, unique identifiers and the clock.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "qlos_win/qlos_posix.h"

namespace {

constexpr uint32_t kNotEnoughMemory = 8;

// A request of 0 bytes still gets one page, as the system rounds up to pages.
[[nodiscard]] size_t MappedLength(size_t size) { return std::max<size_t>(size, 1); }

}  // namespace

void *QlOsAllocPages(size_t size, bool populate) {
    // Fresh anonymous pages are zero already; touching them would commit them.
    void *pages = QlOsCurrentSyscalls().mmap(nullptr, MappedLength(size), PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
    if (pages == MAP_FAILED) {
        QlOsSetLastError(kNotEnoughMemory);
        return nullptr;
    }
    return pages;
}

void QlOsFreePages(void *pages, size_t size) {
    if (pages != nullptr) (void)QlOsCurrentSyscalls().munmap(pages, MappedLength(size));
}

int QlOsCreateUuid(uint8_t uuid[16]) {
    const ssize_t got = QlOsRetry([&] { return QlOsCurrentSyscalls().getrandom(uuid, 16, 0); });
    if (got != 16) return 0;
    // Version 4 in the high nibble of Data3 (little-endian, so byte 7), and
    // the variant bits 10 at the top of Data4[0].
    uuid[7] = static_cast<uint8_t>((uuid[7] & 0x0F) | 0x40);
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
    return 1;
}

int QlOsUuidEqual(const uint8_t *a, const uint8_t *b) {
    if (a == nullptr || b == nullptr) return 0;
    return std::memcmp(a, b, 16) == 0 ? 1 : 0;
}

int64_t QlOsUnixTimeNow() {
    struct timespec now {};
    if (QlOsCurrentSyscalls().clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return now.tv_sec;
}

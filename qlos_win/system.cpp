// Page-aligned memory, unique identifiers and the clock.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "qlos_win/arguments.h"
#include "qlos_win/qlos_posix.h"
#include "qlvhd/qlvhd_ops.h"

namespace {

constexpr uint32_t kNotEnoughMemory = 8;
constexpr size_t kHugePage = size_t{2} << 20;

// Populated memory of 2 MiB and more goes into huge pages where the system gives them.
[[nodiscard]] bool WantsHugePages(size_t size, bool populate) { return populate && size >= kHugePage; }

// A request of 0 bytes still gets one page, as the system rounds up to pages.
// Memory for huge pages is whole huge pages long, which the system places on
// a huge-page boundary.
[[nodiscard]] size_t MappedLength(size_t size, bool populate) {
    if (!WantsHugePages(size, populate)) return std::max<size_t>(size, 1);
    return (size + kHugePage - 1) / kHugePage * kHugePage;
}

// Memory about to be filled whole, 2 MiB and more (a large BAT): in huge
// pages where the system gives them, so that the system clears and maps a
// few huge pages instead of a thousand small ones (the whole mapping, whose
// last huge page the request reaches into). Advisory: without huge pages the
// memory is committed in small ones as before.
void CommitHugePages(uint8_t *pages, size_t size) {
    const auto start = reinterpret_cast<uintptr_t>(pages);
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (start + MappedLength(size, true)) & ~(kHugePage - 1);
    const QlOsSyscalls &sys = QlOsCurrentSyscalls();
    if (first < last) (void)sys.madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    (void)sys.madvise(pages, size, MADV_POPULATE_WRITE);
}

}  // namespace

void *QlOsAllocPages(size_t size, bool populate) {
    // Fresh anonymous pages are zero already; touching them would commit them.
    const bool huge = WantsHugePages(size, populate);
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate && !huge ? MAP_POPULATE : 0);
    void *pages =
        QlOsCurrentSyscalls().mmap(nullptr, MappedLength(size, populate), PROT_READ | PROT_WRITE, flags, -1, 0);
    if (pages == MAP_FAILED) {
        QlOsSetLastError(kNotEnoughMemory);
        return nullptr;
    }
    if (huge) CommitHugePages(static_cast<uint8_t *>(pages), size);
    return pages;
}

void QlOsFreePages(void *pages, size_t size, bool populated) {
    if (pages != nullptr) (void)QlOsCurrentSyscalls().munmap(pages, MappedLength(size, populated));
}

int QlOsCreateUuid(uint8_t uuid[16]) {
    const ssize_t got = QlOsRetry([&] { return QlOsCurrentSyscalls().getrandom(uuid, 16, 0); });
    if (got != 16) return 0;
    // Readers take the bytes in GUID order (Data3 little-endian: the version
    // in the high nibble of byte 7) or in RFC 4122 order (byte 6); the Id is
    // version 4 both ways. The variant bits 10 top byte 8 in either order.
    for (const size_t version_byte : {size_t{6}, size_t{7}}) {
        uuid[version_byte] = static_cast<uint8_t>((uuid[version_byte] & 0x0F) | 0x40);
    }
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

// The arguments are the bytes the program was given, UTF-8 by the system's convention.
extern "C" QLVHD_API char **QlVhdArgumentsUtf8(int *argc, char **argv) {
    if (argc == nullptr || (argv == nullptr && *argc > 0)) return nullptr;
    return QlOsPackArguments(std::vector<std::string>(argv, argv + *argc));
}

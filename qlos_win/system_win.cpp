// Page-aligned memory (VirtualAlloc), unique identifiers (UuidCreate), the
// clock (GetSystemTimeAsFileTime) and the environment (GetEnvironmentVariableW).
#include <cstdlib>
#include <cstring>

#include "qlos_win/arguments.h"
#include "qlos_win/qlos_windows.h"
#include "qlvhd/qlvhd_ops.h"

namespace {

constexpr uint32_t kNotEnoughMemory = 8;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeAtUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000;

using WideText = std::unique_ptr<char16_t, QlFreeDeleter>;

}  // namespace

// Committed memory is zero-filled; populate changes nothing here, as the
// system commits the pages at once anyway.
void *QlOsAllocPages(size_t size, bool) {
    void *pages = QlOsSys().VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (pages == nullptr) QlOsSetLastError(kNotEnoughMemory);
    return pages;
}

void QlOsFreePages(void *pages, size_t, bool) {
    if (pages != nullptr) (void)QlOsSys().VirtualFree(pages, 0, MEM_RELEASE);
}

int QlOsCreateUuid(uint8_t uuid[16]) {
    UUID id{};
    const RPC_STATUS status = QlOsSys().UuidCreate(&id);
    std::memcpy(uuid, &id, 16);
    // RPC_S_UUID_LOCAL_ONLY (unique on this computer only) is no success.
    return status == RPC_S_OK ? 1 : 0;
}

int QlOsUuidEqual(const uint8_t *a, const uint8_t *b) {
    if (a == nullptr || b == nullptr) return 0;
    return std::memcmp(a, b, 16) == 0 ? 1 : 0;
}

int64_t QlOsUnixTimeNow() {
    FILETIME now{};
    QlOsSys().GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
    if (ticks < kFileTimeAtUnixEpoch) return 0;
    return static_cast<int64_t>((ticks - kFileTimeAtUnixEpoch) / kFileTimeTicksPerSecond);
}

char *QlOsGetEnv(const char *name) {
    const WideText wide_name(QlOsUtf8ToWideDup(name));
    if (!wide_name) return nullptr;
    const DWORD needed = QlOsSys().GetEnvironmentVariableW(QlOsWide(wide_name.get()), nullptr, 0);
    if (needed == 0) return nullptr;
    const WideText value(static_cast<char16_t *>(std::malloc(size_t{needed} * sizeof(char16_t))));
    if (!value) return nullptr;
    const DWORD got =
        QlOsSys().GetEnvironmentVariableW(QlOsWide(wide_name.get()), reinterpret_cast<LPWSTR>(value.get()), needed);
    // 0: unset or empty; needed or more: the value grew between the two calls.
    if (got == 0 || got >= needed) return nullptr;
    return QlOsWideToUtf8Dup(value.get());
}

// main's argv is in the ANSI code page, which cannot hold every name: the arguments are taken
// again from the process's UTF-16 command line, split as the C runtime splits it.
extern "C" QLVHD_API char **QlVhdArgumentsUtf8(int *argc, char **) {
    if (argc == nullptr) return nullptr;
    std::vector<std::string> arguments;
    for (const std::u16string &wide : QlOsSplitCommandLine(reinterpret_cast<const char16_t *>(::GetCommandLineW()))) {
        const uint32_t length = static_cast<uint32_t>(wide.size());
        const uint32_t count = QlOsWideToUtf8(wide.data(), length, nullptr, 0);
        if (length != 0 && count == 0) return nullptr;  // a lone surrogate
        std::string &text = arguments.emplace_back(count, '\0');
        if (count != 0 && QlOsWideToUtf8(wide.data(), length, text.data(), count) == 0) return nullptr;
    }
    *argc = static_cast<int>(arguments.size());
    return QlOsPackArguments(arguments);
}

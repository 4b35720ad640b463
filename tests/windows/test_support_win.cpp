// The Windows forms of the test helpers that reach the system. The peers of
// the Linux tests (qemu-img, pyvhdi, gzip) are not there: fixtures come
// unpacked by the build script, and the converters and digests that stand as
// independent oracles are the system's own.
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/test_support.h"

namespace qltest {

namespace {

// A fixture's unpacked copy, made by scripts/ci-windows.sh before the tests run.
[[nodiscard]] std::filesystem::path UnpackedFixture(const std::string &gz_name) {
    return std::filesystem::path(QLVHD_FIXTURES_DIR) / gz_name.substr(0, gz_name.size() - 3);
}

}  // namespace

TempDir::TempDir(const std::filesystem::path &parent) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = parent / ("qlvhd-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

size_t OpenDescriptorCount() {
    DWORD count = 0;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &count));
    return count;
}

// Named pipes live in their own namespace (\\.\pipe\), never in a folder.
bool MakeFifo(const std::string &) { return false; }

CommandResult RunCommand(const std::string &command) {
    CommandResult result;
    FILE *pipe = _popen((command + " 2>&1").c_str(), "rb");
    if (pipe == nullptr) return result;
    std::array<char, 4096> chunk{};
    size_t got = 0;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), got);
    result.exit_code = _pclose(pipe);
    return result;
}

uint64_t AllocatedBytes(const std::string &path) {
    const std::wstring wide = std::filesystem::path(path).wstring();
    DWORD high = 0;
    const DWORD low = GetCompressedFileSizeW(wide.c_str(), &high);
    EXPECT_FALSE(low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) << path;
    return uint64_t{high} << 32 | low;
}

std::string UnpackFixture(const TempDir &dir, const std::string &gz_name) {
    const std::filesystem::path source = UnpackedFixture(gz_name);
    std::string target = dir.file(source.filename().string());
    std::error_code error;
    if (!std::filesystem::copy_file(source, target, error))
        throw std::runtime_error("cannot copy the unpacked fixture " + source.string() + ": " + error.message());
    return target;
}

std::string Sha256Hex(const std::vector<uint8_t> &bytes) {
    std::array<UCHAR, 32> digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        throw std::runtime_error("no SHA-256 provider");
    const NTSTATUS status = BCryptHash(algorithm, nullptr, 0, const_cast<PUCHAR>(bytes.data()),
                                       static_cast<ULONG>(bytes.size()), digest.data(), digest.size());
    (void)BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!BCRYPT_SUCCESS(status)) throw std::runtime_error("BCryptHash failed");
    std::string hex;
    for (UCHAR b : digest) {
        constexpr char kHex[] = "0123456789abcdef";
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

// The system's converter, which strictly refuses malformed UTF-8.
std::optional<std::string> IconvUtf16(const std::string &utf8, bool big_endian) {
    if (utf8.empty()) return std::string();
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                          nullptr, 0);
    if (units <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                              units);
    std::string out;
    for (wchar_t unit : wide) {
        const auto high = static_cast<char>(static_cast<uint16_t>(unit) >> 8);
        const auto low = static_cast<char>(static_cast<uint16_t>(unit) & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    }
    return out;
}

std::string SystemUtf8(const std::u32string &text) {
    std::wstring wide;
    for (const char32_t point : text) {
        if (point < 0x10000) {
            wide += static_cast<wchar_t>(point);
        } else {
            wide += static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        }
    }
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) throw std::runtime_error("WideCharToMultiByte refused the text");
    std::string out(static_cast<size_t>(size), '\0');
    (void)WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(),
                              size, nullptr, nullptr);
    return out;
}

void SetEnv(const std::string &name, const char *value) {
    const std::wstring wide_value = value != nullptr ? std::filesystem::path(std::u8string(
                                                           reinterpret_cast<const char8_t *>(value))).wstring()
                                                     : std::wstring();
    const std::wstring wide_name = std::filesystem::path(std::u8string(name.begin(), name.end())).wstring();
    if (!SetEnvironmentVariableW(wide_name.c_str(), value != nullptr ? wide_value.c_str() : nullptr))
        throw std::runtime_error("cannot set " + name);
}

}  // namespace qltest

// The POSIX forms of the test helpers that reach the system (the Windows
// build has its own in tests/windows/test_support_win.cpp).
#include <iconv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/test_support.h"

namespace qltest {

TempDir::TempDir(const std::filesystem::path &parent) {
    std::string pattern = (parent / "qlvhd-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

size_t OpenDescriptorCount() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

bool MakeFifo(const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; }

CommandResult RunCommand(const std::string &command) {
    CommandResult result;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> chunk{};
    size_t got = 0;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), got);
    const int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

uint64_t AllocatedBytes(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::string UnpackFixture(const TempDir &dir, const std::string &gz_name) {
    const std::string source = std::string(QLVHD_FIXTURES_DIR) + "/" + gz_name;
    std::string target = dir.file(gz_name.substr(0, gz_name.size() - 3));
    const CommandResult r = RunCommand("gzip -dc " + Quote(source) + " > " + Quote(target));
    if (r.exit_code != 0) throw std::runtime_error("cannot unpack " + source + ": " + r.output);
    return target;
}

std::string Sha256Hex(const std::vector<uint8_t> &bytes) {
    TempDir dir;
    const std::string path = dir.file("data");
    WriteFile(path, bytes);
    const CommandResult r = RunCommand("sha256sum " + Quote(path));
    return r.output.substr(0, 64);
}

std::optional<std::string> IconvUtf16(const std::string &utf8, bool big_endian) {
    iconv_t cd = iconv_open(big_endian ? "UTF-16BE" : "UTF-16LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in = utf8;
    std::string out(utf8.size() * 2 + 2, '\0');  // two bytes per byte at most
    char *in_p = in.data();
    char *out_p = out.data();
    size_t in_left = in.size();
    size_t out_left = out.size();
    const size_t done = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

std::string SystemUtf8(const std::u32string &text) {
    iconv_t cd = iconv_open("UTF-8", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no UTF-32LE");
    std::string in(reinterpret_cast<const char *>(text.data()), text.size() * 4);
    std::string out(text.size() * 4, '\0');
    char *in_p = in.data();
    char *out_p = out.data();
    size_t in_left = in.size();
    size_t out_left = out.size();
    (void)iconv(cd, &in_p, &in_left, &out_p, &out_left);
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

void SetEnv(const std::string &name, const char *value) {
    const int done = value != nullptr ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
    if (done != 0) throw std::runtime_error("cannot set " + name);
}

}  // namespace qltest

#include "support/test_support.h"

#include "qlos_win/qlos_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qltest {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::~TempDir() {
    // The overload with an error code does not throw for a failed removal, which would end the
    // program if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path Utf8Path(const std::string &utf8) {
    return std::u8string(reinterpret_cast<const char8_t *>(utf8.data()), utf8.size());
}

std::string Utf8Text(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::string TempDir::file(const std::string &name) const { return Utf8Text(path_ / Utf8Path(name)); }

std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(Utf8Path(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint64_t> SpreadEvenly(uint64_t first, uint64_t last, uint64_t limit) {
    std::vector<uint64_t> chosen;
    const uint64_t span = last - first;
    const uint64_t count = std::min(span + 1, limit);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t n = first + (count == 1 ? 0 : i * span / (count - 1));
        if (chosen.empty() || chosen.back() != n) chosen.push_back(n);
    }
    return chosen;
}

uint64_t EnvCap(const char *name, uint64_t limit) {
    const char *cap = std::getenv(name);
    const uint64_t value = cap != nullptr ? std::strtoull(cap, nullptr, 10) : 0;
    return value == 0 ? limit : std::min(limit, value);
}

std::string LibraryPath(const std::string &path) {
    char *full = nullptr;
    if (QlOsGetFullPath(path.c_str(), &full).code != 0) return {};
    const QlUniqueStr owned(full);
    return full;
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(Utf8Path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string Quote(const std::string &word) {
    std::string quoted = "'";
    // A quote inside the word closes the quoting, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'. An empty word becomes '', which still counts as an argument.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool HaveProgram(const std::string &name) { return RunCommand("command -v " + Quote(name)).exit_code == 0; }

std::string DebianPython() { return "/usr/bin/python3"; }

std::vector<uint8_t> RandomBytes(std::mt19937_64 &rng, size_t size) {
    std::vector<uint8_t> bytes(size);
    // Each byte takes one draw, so the size asked for also decides what the generator gives next.
    for (auto &b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

QlVhdCreateParams CreateParams(uint32_t disk_type, uint64_t sectors, uint32_t block_sectors, const char *parent) {
    QlVhdCreateParams params{};
    params.required_nonzero = 1;
    params.disk_type = disk_type;
    params.disk_sectors = sectors;
    params.block_sectors = block_sectors;
    params.parent_path = parent;
    return params;
}

QlVhdOpenOptions Options(uint32_t cache_units, bool read_only, bool unbuffered) {
    QlVhdOpenOptions options{};
    options.size = sizeof(options);
    options.cache_units = cache_units;
    options.read_only = read_only ? 1 : 0;
    options.unbuffered = unbuffered ? 1 : 0;
    return options;
}

std::vector<uint8_t> ReadWholeDisk(QlVhdImage *image) {
    QlVhdGeometry geometry{};
    if (QlVhdGetSize(image, &geometry).code != 0) throw std::runtime_error("size query failed");
    // Sized from the image's own geometry, so the caller needs memory for the whole virtual disk.
    std::vector<uint8_t> disk(geometry.total_sectors * 512);
    constexpr uint64_t kChunk = 1 << 20;
    for (uint64_t offset = 0; offset < disk.size(); offset += kChunk) {
        // The last piece may be shorter: a disk of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        const auto length = static_cast<uint32_t>(std::min<uint64_t>(kChunk, disk.size() - offset));
        if (QlVhdRead(image, disk.data() + offset, offset, length).code != 0) throw std::runtime_error("read failed");
    }
    return disk;
}

// Reads the disk of the last image of a chain (base first) through pyvhdi.
namespace {

// The list keeps each opened file referenced while the last one reads through its parents.
constexpr const char *kPyvhdiReader = R"(
import sys, pyvhdi
out, paths = sys.argv[1], sys.argv[2:]
chain = []
for path in paths:
    f = pyvhdi.file()
    f.open(path)
    if chain:
        f.set_parent(chain[-1])
    chain.append(f)
top = chain[-1]
size = top.get_media_size()
with open(out, "wb") as o:
    offset = 0
    while offset < size:
        n = min(1 << 20, size - offset)
        o.write(top.read_buffer_at_offset(n, offset))
        offset += n
)";

}  // namespace

std::vector<uint8_t> PyvhdiDisk(const qltest::TempDir &dir, const std::vector<std::string> &chain) {
    const std::string script = dir.file("read.py");
    qltest::WriteFile(script, std::vector<uint8_t>(kPyvhdiReader, kPyvhdiReader + std::strlen(kPyvhdiReader)));
    const std::string raw = dir.file("pyvhdi.raw");
    std::string command = qltest::Quote(qltest::DebianPython()) + " " + qltest::Quote(script) + " " + qltest::Quote(raw);
    for (const std::string &path : chain) command += " " + qltest::Quote(path);
    const qltest::CommandResult r = qltest::RunCommand(command);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.exit_code == 0 ? qltest::ReadFile(raw) : std::vector<uint8_t>{};
}

}  // namespace qltest

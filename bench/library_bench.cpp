// Library-level benchmarks: QlVhdRead and QlVhdWrite on fixed, dynamic and
// differencing images (chains of depth 1, 4 and 8), each paired with
// pread/pwrite on a raw file of the same size doing the same requests in the
// same process; and QlVhdOpen plus QlVhdClose of the largest dynamic image,
// paired with reading its metadata with plain file I/O.
//
// Names are op/kind/size/pattern/region; the peer of a case has kind "raw".
// "window" keeps every request inside the first cache_units blocks, with the
// image's cache window loaded there before timing; "wide" spreads requests
// over the whole disk. Each case also reports peak_rss_mib, the growth of the
// peak resident memory over the process's memory before the image was opened.
//
// Writes have a second peer per image, kind "file-<image>": pwrite of the same
// requests at the offsets in the image's file where the library puts them,
// into a copy of that file (the top layer's for a chain) holding the same data
// and the same holes, the plain-I/O limit for that file.
//
// Write cases change the files, and the page cache keeps each file's history:
// pages written into holes by small writes stay small, while the raw file was
// written in 1 MiB pieces, so a later case would measure what earlier cases
// left on one side. Before each write case, the file it writes (on either
// side) is therefore written back, dropped from the cache and read once in
// 1 MiB pieces; the case's repetitions then see only what the case itself
// does. Nothing is written for this, so the holes the library must fill stay.
//
//   library_bench --dir DIR [--size-mib N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/vhd_format.h"

namespace {

constexpr uint32_t kBlockSectors = 4096;  // 2 MiB blocks
constexpr uint64_t kBlockBytes = uint64_t{kBlockSectors} * 512;
constexpr uint32_t kCacheUnits = 16;
constexpr uint32_t kMaxIo = 1u << 20;
constexpr uint32_t kStripe = 64u << 10;          // what each differencing layer holds of every block
constexpr uint64_t kLargestSectors = 0xFF000000;  // 4 MiB BAT with 2 MiB blocks
constexpr size_t kRandomOffsets = 1u << 14;

std::string g_dir;
uint64_t g_size = 256ull << 20;

void Check(QlStatus status, const char *what) {
    if (status.code != 0) {
        throw std::runtime_error(std::string(what) + ": status " + std::to_string(status.code) + " at " +
                                 status.file + ":" + std::to_string(status.line));
    }
}

struct Buffer {
    explicit Buffer(size_t size) : data(static_cast<uint8_t *>(std::aligned_alloc(4096, size))) {
        if (!data) throw std::bad_alloc();
    }
    ~Buffer() { std::free(data); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    uint8_t *data;
};

void FillRandom(uint8_t *data, size_t size, std::mt19937_64 &rng) {
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = rng();
        std::memcpy(data + i, &word, 8);
    }
}

QlVhdOpenOptions Options(bool read_only) { return {sizeof(QlVhdOpenOptions), kCacheUnits, static_cast<uint8_t>(read_only), 0}; }

std::string Path(const std::string &name) { return g_dir + "/" + name; }

std::string ChainTop(int depth) { return Path("chain" + std::to_string(depth) + "-" + std::to_string(depth) + ".vhd"); }

std::string ImagePath(const std::string &kind) {
    if (kind == "raw") return Path("raw.img");
    if (kind.rfind("file-", 0) == 0) return Path(kind + ".img");
    if (kind == "fixed") return Path("fixed.vhd");
    if (kind == "dynamic") return Path("dynamic.vhd");
    return ChainTop(std::stoi(kind.substr(4)));  // "diffN"
}

void Create(const std::string &path, uint32_t type, uint64_t sectors, const std::string &parent = {}) {
    QlVhdCreateParams params{};
    params.required_nonzero = 1;
    params.disk_type = type;
    params.disk_sectors = sectors;
    params.block_sectors = kBlockSectors;
    params.parent_path = parent.empty() ? nullptr : parent.c_str();
    Check(QlVhdCreate(path.c_str(), &params), path.c_str());
}

struct Image {
    explicit Image(const std::string &path, bool read_only = false) {
        const QlVhdOpenOptions options = Options(read_only);
        const QlStatus status = QlVhdOpen(path.c_str(), &options, &handle);
        if (status.code != 0) {
            QlVhdClose(handle);
            Check(status, path.c_str());
        }
    }
    ~Image() { QlVhdClose(handle); }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    QlVhdImage *handle = nullptr;
};

// Writes `length` bytes at `offset` of every block (the whole disk when length is the block size).
void FillImage(const std::string &path, uint64_t offset, uint32_t length, uint64_t seed) {
    Image image(path);
    Buffer buffer(kMaxIo);
    std::mt19937_64 rng(seed);
    for (uint64_t block = 0; block < g_size; block += kBlockBytes) {
        for (uint64_t done = 0; done < length; done += kMaxIo) {
            const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kMaxIo, length - done));
            FillRandom(buffer.data, piece, rng);
            Check(QlVhdWrite(image.handle, buffer.data, block + offset + done, piece), path.c_str());
        }
    }
    Check(QlVhdFlush(image.handle), path.c_str());
}

// The same-file peers: plain pwrite into a copy of the file a write of that image goes to.
constexpr const char *kFileKinds[] = {"file-dynamic", "file-diff1", "file-diff4", "file-diff8"};

// Copies a file with its holes: only the ranges that hold data are written.
void CopyFile(const std::string &from, const std::string &to) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    Buffer buffer(kMaxIo);
    const off_t size = in < 0 ? -1 : ::lseek(in, 0, SEEK_END);
    bool copied = out >= 0 && size >= 0 && ::ftruncate(out, size) == 0;
    off_t data = 0;
    while (copied && (data = ::lseek(in, data, SEEK_DATA)) >= 0) {
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        while (copied && data < hole) {
            const auto piece = static_cast<size_t>(std::min<off_t>(kMaxIo, hole - data));
            copied = ::pread(in, buffer.data, piece, data) == static_cast<ssize_t>(piece) &&
                     ::pwrite(out, buffer.data, piece, data) == static_cast<ssize_t>(piece);
            data += static_cast<off_t>(piece);
        }
    }
    copied = copied && errno == ENXIO;  // SEEK_DATA found no more data
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!copied) throw std::runtime_error("cannot copy " + from);
}

// Where each request of an image's write lands in its file: the same offset
// inside the block's data, behind the sector bitmap, as the BAT places it.
std::vector<uint64_t> FileOffsets(const std::string &path, const std::vector<uint64_t> &offsets) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    uint8_t header[vhd_header::kSize];
    std::vector<uint8_t> bat(g_size / kBlockBytes * 4);
    const bool read = ::pread(fd, header, sizeof header, vhd_header::kFileOffset) == sizeof header &&
                      ::pread(fd, bat.data(), bat.size(), static_cast<off_t>(load_be64(header + vhd_header::kTableOffset))) ==
                          static_cast<ssize_t>(bat.size());
    ::close(fd);
    if (!read || load_be32(header + vhd_header::kBlockSize) != kBlockBytes) throw std::runtime_error("cannot map " + path);
    std::vector<uint64_t> mapped;
    for (const uint64_t offset : offsets) {
        const uint32_t entry = load_be32(bat.data() + offset / kBlockBytes * 4);
        if (entry == kVhdBatUnused) throw std::runtime_error("unallocated block in " + path);
        mapped.push_back(uint64_t{entry} * kVhdSector + VhdBitmapSize(kBlockSectors) + offset % kBlockBytes);
    }
    return mapped;
}

// The raw peer, the fixed and dynamic images, and three chains over one
// dynamic base; each layer of a chain holds its own stripe of every block.
void PrepareImages() {
    {
        const int fd = ::open(Path("raw.img").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0) throw std::runtime_error("cannot create raw.img");
        Buffer buffer(kMaxIo);
        std::mt19937_64 rng(1);
        for (uint64_t done = 0; done < g_size; done += kMaxIo) {
            FillRandom(buffer.data, kMaxIo, rng);
            if (::pwrite(fd, buffer.data, kMaxIo, static_cast<off_t>(done)) != kMaxIo) throw std::runtime_error("raw.img");
        }
        ::close(fd);
    }
    const uint64_t sectors = g_size / 512;
    Create(Path("fixed.vhd"), 2, sectors);
    FillImage(Path("fixed.vhd"), 0, kBlockBytes, 1);
    Create(Path("dynamic.vhd"), 3, sectors);
    FillImage(Path("dynamic.vhd"), 0, kBlockBytes, 1);
    Create(Path("base.vhd"), 3, sectors);
    FillImage(Path("base.vhd"), 0, kBlockBytes, 1);
    for (const int depth : {1, 4, 8}) {
        std::string parent = Path("base.vhd");
        for (int layer = 1; layer <= depth; ++layer) {
            const std::string child = Path("chain" + std::to_string(depth) + "-" + std::to_string(layer) + ".vhd");
            Create(child, 4, 0, parent);
            FillImage(child, uint64_t{kBlockBytes} * (layer - 1) / 8, kStripe, 100 + layer);
            parent = child;
        }
    }
    for (const std::string kind : kFileKinds) CopyFile(ImagePath(kind.substr(5)), ImagePath(kind));
    Create(Path("largest.vhd"), 3, kLargestSectors);
}

long StatusKib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
    }
    return 0;
}

// Peak resident memory from here on, above what the process holds now.
class PeakRss {
  public:
    PeakRss() {
        std::ofstream("/proc/self/clear_refs") << "5";
        base_ = StatusKib("VmRSS:");
    }
    [[nodiscard]] double GrowthMib() const { return static_cast<double>(StatusKib("VmHWM:") - base_) / 1024.0; }

  private:
    long base_ = 0;
};

struct Case {
    std::string name;
    bool write = false;
    std::string kind;
    uint32_t io = 0;
    bool random = false;
    bool window = false;
};

std::vector<uint64_t> Offsets(const Case &c) {
    const uint64_t region = c.window ? std::min<uint64_t>(g_size, kBlockBytes * kCacheUnits) : g_size;
    const uint64_t slots = region / c.io;
    std::vector<uint64_t> offsets(c.random ? kRandomOffsets : slots);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = (c.random ? rng() % slots : i) * c.io;
    return offsets;
}

void PlainTransfer(benchmark::State &state, const Case &c, const std::vector<uint64_t> &offsets, uint8_t *buffer) {
    const int fd = ::open(ImagePath(c.kind).c_str(), O_RDWR);
    if (fd < 0) throw std::runtime_error("cannot open " + ImagePath(c.kind));
    size_t next = 0;
    for (auto _ : state) {
        const auto offset = static_cast<off_t>(offsets[next]);
        const ssize_t done = c.write ? ::pwrite(fd, buffer, c.io, offset) : ::pread(fd, buffer, c.io, offset);
        if (done != static_cast<ssize_t>(c.io)) state.SkipWithError("short transfer");
        if (++next == offsets.size()) next = 0;
    }
    ::close(fd);
}

void ImageTransfer(benchmark::State &state, const Case &c, const std::vector<uint64_t> &offsets, uint8_t *buffer) {
    Image image(ImagePath(c.kind));
    if (c.window) {
        // Reads never move the window; rewriting the first sector brings it to block 0.
        Check(QlVhdRead(image.handle, buffer, 0, 512), "window");
        Check(QlVhdWrite(image.handle, buffer, 0, 512), "window");
    }
    size_t next = 0;
    for (auto _ : state) {
        const QlStatus status = c.write ? QlVhdWrite(image.handle, buffer, offsets[next], c.io)
                                        : QlVhdRead(image.handle, buffer, offsets[next], c.io);
        if (status.code != 0) state.SkipWithError("transfer failed");
        if (++next == offsets.size()) next = 0;
    }
}

// Brings the file a write case writes into the state every write case starts
// from, whatever earlier cases left there: its dirty pages written back (no
// device flush: only clean pages can be dropped), its cached pages dropped,
// then the whole file read once in 1 MiB pieces (holes included), so that both
// sides begin with the same pages of the same sizes over the same data.
// A chain's parents are only read by these writes and stay as they are.
void ResetPageCache(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const bool dropped =
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0 &&
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    Buffer buffer(kMaxIo);
    off_t offset = 0;
    ssize_t done = 0;
    while ((done = ::pread(fd, buffer.data, kMaxIo, offset)) > 0) offset += done;
    ::close(fd);
    if (!dropped || done < 0) throw std::runtime_error("cannot reset the page cache of " + path);
}

void Transfer(benchmark::State &state, const Case &c) {
    // Once per case: its repetitions then see only what the case itself does, on both sides alike.
    static std::string prepared;
    if (c.write && prepared != c.name) {
        ResetPageCache(ImagePath(c.kind));
        prepared = c.name;
    }
    const bool same_file = c.kind.rfind("file-", 0) == 0;
    const std::vector<uint64_t> offsets = same_file ? FileOffsets(ImagePath(c.kind), Offsets(c)) : Offsets(c);
    Buffer buffer(c.io);
    std::mt19937_64 rng(3);
    FillRandom(buffer.data, c.io, rng);
    const PeakRss rss;
    if (c.kind == "raw" || same_file) {
        PlainTransfer(state, c, offsets, buffer.data);
    } else {
        ImageTransfer(state, c, offsets, buffer.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c.io);
    state.counters["peak_rss_mib"] = rss.GrowthMib();
}

void OpenClose(benchmark::State &state, bool peer, bool read_only) {
    const std::string path = Path("largest.vhd");
    const PeakRss rss;
    if (peer) {
        // The least any open must do: read the footer copy, header and BAT.
        Buffer buffer(8u << 20);
        for (auto _ : state) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0 || ::pread(fd, buffer.data, 1536 + (4u << 20), 0) <= 0) state.SkipWithError("read failed");
            ::close(fd);
        }
    } else {
        for (auto _ : state) {
            const Image image(path, read_only);
            benchmark::DoNotOptimize(image.handle);
        }
    }
    state.counters["peak_rss_mib"] = rss.GrowthMib();
}

std::string SizeName(uint32_t io) { return io >= (1u << 20) ? std::to_string(io >> 20) + "M" : std::to_string(io >> 10) + "K"; }

void RegisterAll() {
    // Reads first: writes change what the layers of a chain hold.
    for (const bool write : {false, true}) {
        for (const uint32_t io : {4u << 10, 64u << 10, 1u << 20}) {
            for (const bool random : {false, true}) {
                for (const bool window : {true, false}) {
                    std::vector<std::string> kinds{"raw", "fixed", "dynamic", "diff1", "diff4", "diff8"};
                    if (write) kinds.insert(kinds.end(), std::begin(kFileKinds), std::end(kFileKinds));
                    for (const std::string &kind : kinds) {
                        const std::string name = std::string(write ? "write/" : "read/") + kind + "/" + SizeName(io) +
                                                 (random ? "/rand" : "/seq") + (window ? "/window" : "/wide");
                        const Case c{name, write, kind, io, random, window};
                        benchmark::RegisterBenchmark(name.c_str(), Transfer, c)->UseRealTime();
                    }
                }
            }
        }
    }
    for (const bool read_only : {true, false}) {
        const std::string mode = read_only ? "/read-only/-" : "/read-write/-";
        benchmark::RegisterBenchmark(("open/raw/4M-BAT" + mode).c_str(), OpenClose, true, read_only)->UseRealTime();
        benchmark::RegisterBenchmark(("open/dynamic/4M-BAT" + mode).c_str(), OpenClose, false, read_only)->UseRealTime();
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            g_dir = argv[++i];
        } else if (arg == "--size-mib" && i + 1 < argc) {
            g_size = std::stoull(argv[++i]) << 20;
        } else {
            std::fprintf(stderr, "usage: library_bench --dir DIR [--size-mib N] [benchmark flags]\n");
            return 2;
        }
    }
    if (g_dir.empty() || g_size == 0 || g_size % kBlockBytes != 0) {
        std::fprintf(stderr, "library_bench: --dir is required and the size must be whole 2 MiB blocks\n");
        return 2;
    }
    try {
        PrepareImages();
        RegisterAll();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "library_bench: %s\n", error.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}

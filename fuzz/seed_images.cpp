// Writes small images made by this library into a folder, as seeds for the
// image fuzz target: dynamic images with small and odd block sizes, partly
// written; a fixed image; a differencing child of one of them.
#include <cstdio>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"

namespace {

struct Seed {
    const char *name;
    uint32_t disk_type;
    uint64_t sectors;
    uint32_t block_sectors;
    const char *parent;  // differencing only: a seed written before this one
    unsigned writes;     // sectors written through the library, spread over the disk
};

constexpr Seed kSeeds[] = {
    {"dynamic-8.vhd", 3, 256, 8, nullptr, 5},
    {"dynamic-3.vhd", 3, 99, 3, nullptr, 4},
    {"dynamic-empty.vhd", 3, 2048, 4096, nullptr, 0},
    {"dynamic-whole.vhd", 3, 48, 16, nullptr, 48},
    {"fixed.vhd", 2, 16, 0, nullptr, 3},
    {"child-of-dynamic-8.vhd", 4, 0, 8, "dynamic-8.vhd", 4},
};

bool Failed(const char *what, const std::string &path, const QlStatus &status) {
    if (status.code == 0) return false;
    std::fprintf(stderr, "%s %s: code %d (%s line %u)\n", what, path.c_str(), status.code, status.file,
                 static_cast<unsigned>(status.line));
    return true;
}

bool WriteSectors(const std::string &path, unsigned writes) {
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 2, 0, 0};
    QlVhdImage *image = nullptr;
    QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    QlVhdGeometry geometry{};
    if (status.code == 0) status = QlVhdGetSize(image, &geometry);
    std::vector<uint8_t> sector(512);
    for (unsigned i = 0; i < writes && status.code == 0; ++i) {
        const uint64_t at = geometry.total_sectors * i / writes;
        for (size_t b = 0; b < sector.size(); ++b) sector[b] = static_cast<uint8_t>(at + b);
        status = QlVhdWrite(image, sector.data(), at * 512, 512);
    }
    QlVhdClose(image);
    return !Failed("writing", path, status);
}

bool MakeSeed(const std::string &dir, const Seed &seed) {
    const std::string path = dir + "/" + seed.name;
    const std::string parent = seed.parent ? dir + "/" + seed.parent : std::string();
    const QlVhdCreateParams params{0, 1, seed.sectors, seed.disk_type, seed.block_sectors,
                                   seed.parent ? parent.c_str() : nullptr, 0};
    if (Failed("creating", path, QlVhdCreate(path.c_str(), &params))) return false;
    return WriteSectors(path, seed.writes);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    for (const Seed &seed : kSeeds) {
        if (!MakeSeed(argv[1], seed)) return 1;
    }
    return 0;
}

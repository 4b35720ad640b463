/*
 * Builds seed images through the library itself: it creates an image, reopens it and writes single
 * sectors with bytes derived from their sector number. Library calls hand back a QlStatus, and a
 * failure is printed once and becomes false. The base image is made the same way, once, and its
 * bytes are kept for the rest of the process.
 */
#include "seeds.h"

#include <cstdio>
#include <string>
#include <vector>

#include "mem_files.h"
#include "qlvhd/qlvhd.h"

namespace qlfuzz {

namespace {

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
    // The size is asked of the image, since child-of-base.vhd has 0 sectors in its seed.
    QlVhdGeometry geometry{};
    if (status.code == 0) status = QlVhdGetSize(image, &geometry);
    std::vector<uint8_t> sector(512);
    for (unsigned i = 0; i < writes && status.code == 0; ++i) {
        // 256 sectors and 5 writes give sectors 0, 51, 102, 153 and 204.
        const uint64_t at = geometry.total_sectors * i / writes;
        for (size_t b = 0; b < sector.size(); ++b) sector[b] = static_cast<uint8_t>(at + b);
        status = QlVhdWrite(image, sector.data(), at * 512, 512);
    }
    QlVhdClose(image);
    return !Failed("writing", path, status);
}

}  // namespace

bool MakeSeed(const Seed &seed) {
    const std::string path = MemFiles::Path(seed.name);
    const std::string parent = seed.parent ? MemFiles::Path(seed.parent) : std::string();
    const QlVhdCreateParams params{0, 1, seed.sectors, seed.disk_type, seed.block_sectors,
                                   seed.parent ? parent.c_str() : nullptr, 0};
    if (Failed("creating", path, QlVhdCreate(path.c_str(), &params))) return false;
    return WriteSectors(path, seed.writes);
}

const std::vector<uint8_t> &BaseImage(MemFiles &files) {
    // A copy made once, so it outlives a Reset; later calls ignore `files`.
    static const std::vector<uint8_t> base = [&files] {
        if (!MakeSeed(kBaseSeed)) __builtin_trap();
        return *files.Get(kBaseSeed.name);
    }();
    return base;
}

}  // namespace qlfuzz

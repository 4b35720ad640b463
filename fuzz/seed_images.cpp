// Writes small images made by this library into a folder, as seeds for the
// image fuzz target: the base image the target keeps beside its input,
// dynamic images with small and odd block sizes, partly written; a fixed
// image; a differencing child of the base. They are made in memory, as the
// target makes its base, and then written out.
#include <cstdio>
#include <fstream>
#include <string>

#include "mem_files.h"
#include "seeds.h"

namespace {

bool WriteOut(const qlfuzz::MemFiles &files, const std::string &folder, const char *name) {
    const std::optional<std::vector<uint8_t>> bytes = files.Get(name);
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    if (bytes) out.write(reinterpret_cast<const char *>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!bytes || !out.flush()) {
        std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    qlfuzz::MemFiles files;
    if (!qlfuzz::MakeSeed(qlfuzz::kBaseSeed) || !WriteOut(files, argv[1], qlfuzz::kBaseSeed.name)) return 1;
    for (const qlfuzz::Seed &seed : qlfuzz::kSeeds) {
        if (!qlfuzz::MakeSeed(seed) || !WriteOut(files, argv[1], seed.name)) return 1;
    }
    return 0;
}

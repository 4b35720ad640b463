// qlvhd map: which ranges of the virtual disk hold data, and which image of
// the chain each comes from (the library's reading rules, from the file).
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/output.h"
#include "tools/vhd_layout.h"

namespace {

using Json = nlohmann::ordered_json;

struct MapOptions {
    std::string file;
    bool json = false;
    bool force_share = false;
};

struct Extent {
    uint64_t start = 0;
    uint64_t length = 0;
    size_t depth = 0;     // image of the chain; for a hole, the image that ends the search
    bool data = false;
    uint64_t offset = 0;  // file offset of the data
};

class Mapper {
  public:
    // Keeps a reference, so the chain must outlive the mapper.
    explicit Mapper(std::vector<VhdLayout> &chain) : chain_(chain) {}
    void Map(size_t depth, uint64_t start, uint64_t length);
    [[nodiscard]] const std::vector<Extent> &extents() const { return extents_; }

  private:
    void Add(const Extent &extent);
    void MapBlock(size_t depth, uint64_t start, uint64_t length);
    void MapBitmap(size_t depth, uint64_t index, uint32_t entry, uint64_t start, uint64_t length);

    std::vector<VhdLayout> &chain_;
    std::vector<Extent> extents_;
};

// Neighbours from one image that lie back to back in its file become one range.
void Mapper::Add(const Extent &extent) {
    // Map adds its inner part and its tail without checking them; empty ones are dropped here.
    if (extent.length == 0) return;
    if (!extents_.empty()) {
        Extent &last = extents_.back();
        // Holes need only touch on the virtual disk, data must touch in the file as well. Data at
        // file offset 2560 of length 2097152 ends at 2099712; if the next block starts there with
        // a 512-byte bitmap, its data is at 2100224 and the two stay separate.
        const bool follows = last.depth == extent.depth && last.data == extent.data &&
                             last.start + last.length == extent.start &&
                             (!extent.data || last.offset + last.length == extent.offset);
        if (follows) {
            last.length += extent.length;
            return;
        }
    }
    extents_.push_back(extent);
}

void Mapper::Map(size_t depth, uint64_t start, uint64_t length) {
    const VhdLayout &image = chain_[depth];
    // Past an image's Current Size its disk reads as zeros.
    const uint64_t inside = start < image.current_size ? std::min(length, image.current_size - start) : 0;
    // Without a block table the virtual offset is also the file offset, and the whole part counts
    // as data.
    if (!image.sparse()) {
        Add({start, inside, depth, true, start});
    } else {
        for (uint64_t done = 0; done < inside;) {
            // Rounds down to the block's start and adds one block: with 2M blocks, a position at
            // 3M gives 4M, so the piece is at most 1M. MapBlock relies on never getting a range
            // that crosses a block.
            const uint64_t block_end = (start + done) / image.block_size * image.block_size + image.block_size;
            const uint64_t piece = std::min(inside - done, block_end - (start + done));
            MapBlock(depth, start + done, piece);
            done += piece;
        }
    }
    Add({start + inside, length - inside, depth, false, 0});
}

void Mapper::MapBlock(size_t depth, uint64_t start, uint64_t length) {
    VhdLayout &image = chain_[depth];
    const uint64_t index = start / image.block_size;
    const uint32_t entry = index < image.bat.size() ? image.bat[static_cast<size_t>(index)] : QLVHD_BAT_UNUSED;
    const bool has_parent = image.differencing() && depth + 1 < chain_.size();
    if (entry == QLVHD_BAT_UNUSED) {
        if (has_parent) return Map(depth + 1, start, length);
        return Add({start, length, depth, false, 0});
    }
    const uint64_t block_start = index * image.block_size;
    if (!has_parent) {
        return Add({start, length, depth, true, uint64_t{entry} * QLVHD_SECTOR_SIZE + image.bitmap_size + start - block_start});
    }
    MapBitmap(depth, index, entry, start, length);
}

// In a differencing block, written sectors come from the block, the others from the parent.
void Mapper::MapBitmap(size_t depth, uint64_t index, uint32_t entry, uint64_t start, uint64_t length) {
    VhdLayout &image = chain_[depth];
    const uint64_t block_start = index * image.block_size;
    const uint64_t data = uint64_t{entry} * QLVHD_SECTOR_SIZE + image.bitmap_size;
    for (uint64_t done = 0; done < length;) {
        const auto sector = static_cast<uint32_t>((start + done - block_start) / QLVHD_SECTOR_SIZE);
        const uint64_t left = length - done;
        // Rounded up so that a partial last sector is looked up too: 1000 bytes left make 2
        // sectors, and the run of 1024 bytes is then cut back to 1000.
        const auto remaining = static_cast<uint32_t>(left / QLVHD_SECTOR_SIZE + (left % QLVHD_SECTOR_SIZE != 0 ? 1 : 0));
        bool present = false;
        const uint64_t run = std::min<uint64_t>(uint64_t{image.SectorRun(index, sector, remaining, &present)} * QLVHD_SECTOR_SIZE,
                                                left);
        if (present) {
            Add({start + done, run, depth, true, data + (start + done - block_start)});
        } else {
            // depth + 1 exists here, because MapBlock comes this way only when has_parent is true.
            Map(depth + 1, start + done, run);
        }
        done += run;
    }
}

Json ExtentRecord(const Extent &extent, const std::vector<VhdLayout> &chain) {
    Json record{{"start", extent.start}, {"length", extent.length}, {"depth", extent.depth}, {"data", extent.data}};
    if (extent.data) {
        record["offset"] = extent.offset;
        record["file"] = chain[extent.depth].path();
    }
    return record;
}

void PrintHuman(const std::vector<Extent> &extents, const std::vector<VhdLayout> &chain) {
    std::printf("%-16s%-16s%-16s%s\n", "Offset", "Length", "Mapped to", "File");
    for (const Extent &extent : extents) {
        if (!extent.data) continue;
        // The # flag puts 0x before every value but zero, which prints as a plain 0.
        std::printf("%#-16llx%#-16llx%#-16llx%s\n", static_cast<unsigned long long>(extent.start),
                    static_cast<unsigned long long>(extent.length), static_cast<unsigned long long>(extent.offset),
                    chain[extent.depth].path().c_str());
    }
}

void RunMap(const MapOptions &options) {
    const bool shared = ReadShared(options.file, options.force_share);
    std::vector<VhdLayout> chain = ReadChain(options.file, ChainMode::kStrict, shared);
    Mapper mapper(chain);
    mapper.Map(0, 0, chain[0].current_size);
    if (!options.json) return PrintHuman(mapper.extents(), chain);
    Json records = Json::array();
    for (const Extent &extent : mapper.extents()) records.push_back(ExtentRecord(extent, chain));
    std::printf("%s\n", records.dump(2).c_str());
}

}  // namespace

void AddMapCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<MapOptions>();
    CLI::App *command = app.add_subcommand("map", "Show the allocated ranges of the disk and the image each comes from");
    command->add_option("FILE", options->file, "Image file")->required();
    AddJsonOptions(command, options->json);
    AddForceShareOption(command, options->force_share);
    command->callback([options, &status] {
        RunMap(*options);
        status = 0;
    });
}

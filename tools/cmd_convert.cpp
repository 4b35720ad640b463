// qlvhd convert: a raw file or any VHD (a chain reads flattened) into a raw
// file, a fixed or a dynamic image. Zeros are never written: a dynamic target
// leaves their blocks unallocated, raw and fixed targets keep them as holes.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/commands.h"
#include "tools/disk.h"
#include "tools/tool_error.h"
#include "tools/units.h"

namespace {

constexpr uint32_t kDefaultBlockSize = 2 << 20;
constexpr uint64_t kChunk = 1 << 20;
// Granularity of the holes left in raw and fixed targets (a file-system block).
constexpr uint64_t kHolePiece = 4096;

struct ConvertOptions {
    std::string source;
    std::string target;
    std::string type;
    std::string block_size;
    bool progress = false;
};

// A progress bar on standard error, redrawn when the percentage moves.
class Progress {
  public:
    Progress(bool shown, uint64_t total) : shown_(shown), total_(total) { Update(0); }
    ~Progress() {
        if (shown_) std::fputc('\n', stderr);
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void Update(uint64_t done) {
        const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
        if (!shown_ || percent == percent_) return;
        percent_ = percent;
        constexpr int kWidth = 40;
        const std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
        std::fprintf(stderr, "\r[%-*s] %3d%%", kWidth, bar.c_str(), percent);
        std::fflush(stderr);
    }

  private:
    bool shown_;
    uint64_t total_;
    int percent_ = -1;
};

// Explicit, else by the target's name: "*.vhd" becomes dynamic, anything else raw.
std::string TargetType(const ConvertOptions &options) {
    if (!options.type.empty()) return options.type;
    std::string suffix = options.target.size() >= 4 ? options.target.substr(options.target.size() - 4) : "";
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
    return suffix == ".vhd" ? "dynamic" : "raw";
}

uint32_t TargetBlockSize(const ConvertOptions &options, const std::string &type) {
    if (options.block_size.empty()) return kDefaultBlockSize;
    if (type != "dynamic") throw ToolError("convert: --block-size is for dynamic targets");
    const uint64_t bytes = ParseSectorSize(options.block_size, "--block-size");
    if (bytes > UINT32_MAX) throw ToolError("--block-size '" + options.block_size + "' is too large");
    return static_cast<uint32_t>(bytes);
}

// VHD targets hold whole sectors: a raw source of another length is padded with zeros.
Disk CreateTarget(const ConvertOptions &options, const std::string &type, uint32_t block_size, uint64_t size) {
    if (type == "raw") return Disk::CreateRaw(options.target, size);
    QlVhdCreateParams params{};
    params.required_nonzero = 1;
    params.disk_type = type == "fixed" ? QLVHD_DISK_FIXED : QLVHD_DISK_DYNAMIC;
    params.disk_sectors = SectorsFor(size);
    params.block_sectors = block_size / QLVHD_SECTOR_SIZE;
    ThrowOnFailure(QlVhdCreate(options.target.c_str(), &params), "create", options.target);
    return Disk::Open(options.target, true);
}

// Writes the pieces of the chunk that are not all zeros, neighbours together.
void WriteNonZero(Disk &target, uint64_t offset, std::span<const uint8_t> chunk, uint64_t piece) {
    size_t run_start = 0;
    size_t run_length = 0;
    for (size_t at = 0; at < chunk.size(); at += piece) {
        const std::span<const uint8_t> part = chunk.subspan(at, std::min<size_t>(piece, chunk.size() - at));
        if (!IsZero(part)) {
            if (run_length == 0) run_start = at;
            run_length += part.size();
            continue;
        }
        if (run_length != 0) target.Write(offset + run_start, chunk.subspan(run_start, run_length));
        run_length = 0;
    }
    if (run_length != 0) target.Write(offset + run_start, chunk.subspan(run_start, run_length));
}

void Copy(Disk &source, Disk &target, uint64_t piece, bool show_progress) {
    // Whole pieces per chunk, so that a block is never split between two chunks.
    const uint64_t chunk_size = piece * std::max<uint64_t>(1, kChunk / piece);
    std::vector<uint8_t> buffer(chunk_size);
    Progress progress(show_progress, source.size());
    for (uint64_t offset = 0; offset < source.size(); offset += chunk_size) {
        const uint64_t length = std::min(chunk_size, source.size() - offset);
        const std::span<uint8_t> chunk(buffer.data(), std::min(chunk_size, target.size() - offset));
        std::fill(chunk.begin() + static_cast<ptrdiff_t>(length), chunk.end(), uint8_t{0});
        source.Read(offset, chunk.first(length));
        WriteNonZero(target, offset, chunk, piece);
        progress.Update(offset + length);
    }
}

void RunConvert(const ConvertOptions &options) {
    const std::string type = TargetType(options);
    const uint32_t block_size = TargetBlockSize(options, type);
    Disk source = Disk::Open(options.source, false);
    Disk target = CreateTarget(options, type, block_size, source.size());
    Copy(source, target, type == "dynamic" ? block_size : kHolePiece, options.progress || isatty(STDERR_FILENO));
    target.Finish();
}

}  // namespace

void AddConvertCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<ConvertOptions>();
    CLI::App *command = app.add_subcommand("convert", "Copy a disk (raw or any VHD, a chain flattened) into a new raw, fixed or dynamic file");
    command->add_option("SRC", options->source, "Source: a raw file or a VHD of any kind")->required();
    command->add_option("DST", options->target, "Target file (replaced)")->required();
    command->add_option("--type", options->type, "Target kind (default: dynamic for a *.vhd name, else raw)")
        ->check(CLI::IsMember({"raw", "fixed", "dynamic"}));
    command->add_option("--block-size", options->block_size, "Block size of a dynamic target (default 2M)");
    command->add_flag("-p,--progress", options->progress, "Show a progress bar (shown anyway on a terminal)");
    command->callback([options, &status] {
        RunConvert(*options);
        status = 0;
    });
}

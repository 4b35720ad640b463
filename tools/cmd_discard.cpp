// qlvhd discard: a byte range of a VHD's disk given back (TRIM) or made to
// read as zeros, while the rest stays as it is.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "qlvhd/qlvhd_ops.h"
#include "tools/commands.h"
#include "tools/disk.h"
#include "tools/tool_error.h"
#include "tools/units.h"

namespace {

using Json = nlohmann::ordered_json;

struct DiscardOptions {
    std::string file;
    std::string offset;
    std::string length;
    bool keep_space = false;
    bool no_zero = false;
    bool json = false;
};

// Bytes the file holds on its device (holes not counted).
uint64_t AllocatedBytes(const std::string &path) {
    uint64_t size = 0;
    if (QlVhdRawAllocatedSize(path.c_str(), &size).code != 0) Fail("cannot read the size of", path, "stat failed");
    return size;
}

uint32_t DiscardFlags(const DiscardOptions &options) {
    if (options.keep_space) return QLVHD_DISCARD_ZERO;
    if (options.no_zero) return QLVHD_DISCARD_FREE;
    return QLVHD_DISCARD_ZERO | QLVHD_DISCARD_FREE;
}

void Run(const DiscardOptions &options) {
    const uint64_t offset = ParseSizeOption(options.offset, "OFFSET");
    const uint64_t length = ParseSizeOption(options.length, "LENGTH");
    if (offset % QLVHD_SECTOR_SIZE != 0 || length % QLVHD_SECTOR_SIZE != 0) {
        Fail("cannot discard in", options.file, "OFFSET and LENGTH must be whole 512-byte sectors");
    }
    const uint64_t before = AllocatedBytes(options.file);
    {
        ImageHandle image = OpenImage(options.file, true);
        QlVhdImageInfo info{};
        ThrowOnFailure(QlVhdGetImageInfo(image.get(), &info), "read", options.file);
        if (offset > info.current_size || length > info.current_size - offset) {
            Fail("cannot discard in", options.file,
                 "the range ends past the end of its disk (" + std::to_string(info.current_size) + " bytes)");
        }
        ThrowOnFailure(QlVhdDiscard(image.get(), offset, length, DiscardFlags(options)), "discard in", options.file);
        ThrowOnFailure(QlVhdFlush(image.get()), "flush", options.file);
    }
    const uint64_t after = AllocatedBytes(options.file);
    const uint64_t returned = before > after ? before - after : 0;
    if (options.json) {
        std::printf("%s\n", Json{{"file", options.file},
                                 {"offset", offset},
                                 {"length", length},
                                 {"allocated_before", before},
                                 {"allocated_after", after},
                                 {"bytes_returned", returned}}
                                .dump(2)
                                .c_str());
        return;
    }
    std::printf("Discarded %s at offset %llu of '%s': gave back %s; the file holds %s (was %s).\n",
                FormatBytes(length).c_str(), static_cast<unsigned long long>(offset), options.file.c_str(),
                FormatBytes(returned).c_str(), FormatBytes(after).c_str(), FormatBytes(before).c_str());
}

}  // namespace

void AddDiscardCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<DiscardOptions>();
    CLI::App *command = app.add_subcommand(
        "discard",
        "Give LENGTH bytes of the disk from OFFSET back (as fstrim or blkdiscard do): they read as zeros and their "
        "space goes back to the file system (whole blocks of a dynamic image are freed, pages of others punched; a "
        "differencing image keeps hiding its parent there). Safe to interrupt");
    command->add_option("FILE", options->file, "VHD image (changed in place; nobody else may have it open)")->required();
    command->add_option("OFFSET", options->offset, "Byte offset (decimal, 0x-hex, or with K/M/G/T), whole sectors")
        ->required();
    command->add_option("LENGTH", options->length, "Bytes to discard, whole sectors")->required();
    auto *keep = command->add_flag("--keep-space", options->keep_space,
                                   "Write zeros where blocks are allocated and keep the space (WRITE_ZEROES)");
    command->add_flag("--no-zero", options->no_zero,
                      "Sectors whose space cannot be given back may keep their data (TRIM)")
        ->excludes(keep);
    command->add_flag("--json", options->json, "Print JSON");
    command->callback([options, &status] {
        Run(*options);
        status = 0;
    });
}

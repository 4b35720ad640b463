// qlvhd create: new fixed, dynamic and differencing images.
#include <cstdio>
#include <memory>

#include "qlvhd/qlvhd_ops.h"
#include "tools/commands.h"
#include "tools/disk.h"
#include "tools/tool_error.h"
#include "tools/units.h"

namespace {

// Turns the command line into a QlVhdCreateParams and hands it to QlVhdCreate. RunCreate picks one
// of two builders: BaseParams for an image with a size of its own, DifferencingParams when a
// parent is named. Both throw ToolError on options that do not go together, so a refused
// combination ends before QlVhdCreate is called.
constexpr uint32_t kDefaultBlockSectors = 4096;  // 2 MiB, what other VHD tools use

struct CreateOptions {
    std::string file;
    std::string size;
    std::string type = "dynamic";
    std::string block_size;
    std::string parent;
    // type has a default, so its text alone cannot show whether --type was given;
    // DifferencingParams refuses the option only when it was.
    bool type_given = false;
};

// Sectors per block from the option's text: 2M is 2097152 bytes, which gives 4096.
uint32_t BlockSectors(const std::string &block_size) {
    const uint64_t sectors = ParseSectorSize(block_size, "--block-size") / 512;
    // Checked while the count is still 64 bits wide: the cast below would turn 4294967296 sectors
    // into 0.
    if (sectors > UINT32_MAX) throw ToolError("--block-size '" + block_size + "' is too large");
    return static_cast<uint32_t>(sectors);
}

// A child reads its parent block by block, so it takes the parent's block size.
uint32_t ParentBlockSectors(const std::string &parent) {
    const ImageHandle image = OpenImage(parent, false);
    QlVhdImageInfo info{};
    info.size = sizeof info;
    ThrowOnFailure(QlVhdGetImageInfo(image.get(), &info), "open", parent);
    // A parent that reports a block size of 0 has none to hand on, so the child gets the default.
    return info.block_size != 0 ? info.block_size / QLVHD_SECTOR_SIZE : kDefaultBlockSectors;
}

QlVhdCreateParams DifferencingParams(const CreateOptions &options) {
    if (!options.size.empty()) throw ToolError("create: a differencing image takes its parent's size; give no SIZE with --parent");
    if (options.type_given) throw ToolError("create: --type does not go with --parent (the image is differencing)");
    QlVhdCreateParams params{};
    params.disk_type = QLVHD_DISK_DIFFERENCING;
    // Borrowed, not copied: the options must stay alive and unchanged until QlVhdCreate has run,
    // as they do inside RunCreate.
    params.parent_path = options.parent.c_str();
    params.block_sectors = options.block_size.empty() ? ParentBlockSectors(options.parent) : BlockSectors(options.block_size);
    return params;
}

QlVhdCreateParams BaseParams(const CreateOptions &options) {
    if (options.size.empty()) throw ToolError("create: SIZE is required unless --parent is given");
    const bool fixed = options.type == "fixed";
    if (fixed && !options.block_size.empty()) throw ToolError("create: --block-size is for dynamic and differencing images");
    QlVhdCreateParams params{};
    params.disk_type = fixed ? QLVHD_DISK_FIXED : QLVHD_DISK_DYNAMIC;
    params.disk_sectors = ParseSectorSize(options.size, "SIZE") / 512;
    params.block_sectors = options.block_size.empty() ? kDefaultBlockSectors : BlockSectors(options.block_size);
    return params;
}

void RunCreate(const CreateOptions &options) {
    QlVhdCreateParams params = options.parent.empty() ? BaseParams(options) : DifferencingParams(options);
    params.required_nonzero = 1;
    ThrowOnFailure(QlVhdCreate(options.file.c_str(), &params), "create", options.file);
    // DifferencingParams leaves disk_sectors at 0, so this message gives the block size and the
    // other one the disk size.
    if (params.disk_type == QLVHD_DISK_DIFFERENCING) {
        std::printf("Created differencing image '%s' over '%s' with %s blocks\n", options.file.c_str(),
                    options.parent.c_str(), FormatBytes(uint64_t{params.block_sectors} * 512).c_str());
    } else {
        std::printf("Created %s image '%s' of %s\n", options.type.c_str(), options.file.c_str(),
                    FormatBytes(params.disk_sectors * 512).c_str());
    }
}

}  // namespace

void AddCreateCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<CreateOptions>();
    CLI::App *command = app.add_subcommand("create", "Create a new image: dynamic or fixed of a size, or differencing over a parent");
    command->add_option("FILE", options->file, "Image file to create (an existing file is replaced)")->required();
    command->add_option("SIZE", options->size, "Virtual disk size: bytes or K/M/G/T (binary), whole 512-byte sectors");
    CLI::Option *type = command->add_option("--type", options->type, "Image kind (default dynamic)")
                            ->check(CLI::IsMember({"dynamic", "fixed"}));
    command->add_option("--block-size", options->block_size,
                        "Block size of a dynamic or differencing image (default 2M, or the parent's)");
    command->add_option("--parent", options->parent, "Create a differencing image over this parent");
    command->callback([options, type, &status] {
        // The count is known only once the arguments are parsed, so it is read here in the
        // callback.
        options->type_given = type->count() > 0;
        RunCreate(*options);
        status = 0;
    });
}

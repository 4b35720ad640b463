// qlvhd create: new fixed, dynamic and differencing images.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "qlvhd/qlvhd_ops.h"
#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/device_contents.h"
#include "tools/fs_paths.h"
#include "tools/output.h"
#include "tools/qemu_sizing.h"
#include "tools/disk.h"
#include "tools/qemu_forms.h"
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
    std::string format;        // qemu-img's -f
    std::string qemu_options;  // qemu-img's -o
    bool type_given = false;
    bool geometry = false;
    bool json = false;
    bool force = false;
};

uint32_t BlockSectors(const std::string &block_size) { return ParseBlockSize(block_size, "--block-size") / 512; }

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
    if (options.geometry) throw ToolError("create: --geometry does not go with --parent (the image takes its parent's size)");
    QlVhdCreateParams params{};
    params.disk_type = QLVHD_DISK_DIFFERENCING;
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
    const uint64_t asked = ParseSectorSize(options.size, "SIZE");
    const uint64_t bytes = options.geometry ? RoundUpToGeometry(asked) : asked;
    CheckDiskSize(bytes, fixed, "SIZE '" + options.size + "'");
    params.disk_sectors = bytes / 512;
    params.block_sectors = options.block_size.empty() ? kDefaultBlockSectors : BlockSectors(options.block_size);
    return params;
}

// qemu-img's -f vpc -o subformat=KIND: the same as --type KIND.
void TakeQemuFormat(CreateOptions &options) {
    const std::string kind = KindOfFormat(options.format, options.qemu_options, false, options.type_given ? options.type : "");
    if (kind.empty() || kind == "vpc") return;
    options.type = kind;
    options.type_given = true;
}

void RunCreate(const CreateOptions &options) {
    QlVhdCreateParams params = options.parent.empty() ? BaseParams(options) : DifferencingParams(options);
    params.required_nonzero = 1;
    RefuseToOverwriteDevice(options.file, options.force, "create: will not lay an image on");
    // A failed create (a full disk, say) leaves nothing behind that it made.
    std::error_code error;
    const bool existed = std::filesystem::exists(PathOf(options.file), error);
    const QlStatus status = QlVhdCreate(options.file.c_str(), &params);
    if (status.code != 0 && !existed) std::filesystem::remove(PathOf(options.file), error);
    ThrowOnFailure(status, "create", options.file);
    if (options.json) {
        const bool differencing = params.disk_type == QLVHD_DISK_DIFFERENCING;
        nlohmann::ordered_json record{{"file", options.file},
                                      {"kind", differencing ? std::string("differencing") : options.type}};
        if (!differencing) record["virtual_size"] = params.disk_sectors * 512;
        if (params.disk_type != QLVHD_DISK_FIXED) record["block_size"] = uint64_t{params.block_sectors} * 512;
        if (differencing) record["parent"] = options.parent;
        std::printf("%s\n", record.dump(2).c_str());
        return;
    }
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
    command->add_option("SIZE", options->size, "Virtual disk size in whole 512-byte sectors: bytes, or with a binary unit (1.5G, 10g, "
                        "1MiB, 10GB); at most 2040G dynamic, 2T fixed");
    CLI::Option *type = command->add_option("--type", options->type, "Image kind (default dynamic)")
                            ->check(CLI::IsMember({"dynamic", "fixed"}));
    command->add_option("--block-size", options->block_size,
                        "Block size of a dynamic or differencing image: a power of two up to 256M (default 2M, or the "
                        "parent's; Windows makes 512K and 2M blocks)");
    command->add_option("--parent", options->parent, "Create a differencing image over this parent");
    command->add_flag("--geometry", options->geometry, "Round SIZE up to a whole CHS geometry, as qemu-img create does, so "
                      "that qemu, Proxmox and libvirt, which size most images by their geometry, see every byte");
    command->add_flag("--force", options->force,
                      "Lay the image on a block device even when it holds a file system, a volume or an image");
    AddJsonOptions(command, options->json);
    AddQemuFormatOptions(command, "-f", options->format, options->qemu_options);
    command->callback([options, type, &status] {
        options->type_given = type->count() > 0;
        TakeQemuFormat(*options);
        RunCreate(*options);
        status = 0;
    });
}

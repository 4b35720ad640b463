// qlvhd resize: a new virtual size for a fixed, dynamic or differencing image.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "qlvhd/qlvhd_ops.h"
#include "tools/check_report.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/progress.h"
#include "tools/os_file.h"
#include "tools/tool_error.h"
#include "tools/units.h"
#include "tools/vhd_layout.h"

namespace {

using Json = nlohmann::ordered_json;

// Shrinking was refused because data lies past the new end.
constexpr int kDataPastEnd = 2;
constexpr int32_t kCodeDataPastEnd = -145;
constexpr int32_t kCodeDiskFull = -112;

struct ResizeOptions {
    std::string file;
    std::string size;
    bool shrink = false;
    bool progress = false;
    bool json = false;
};

// SIZE, or as qemu-img writes it +SIZE / -SIZE: that much more or less than the disk.
uint64_t NewSize(const std::string &text, uint64_t old_size) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return ParseSectorSize(text, "SIZE");
    const uint64_t change = ParseSectorSize(text.substr(1), "SIZE");
    if (text[0] == '+') {
        if (change > UINT64_MAX - old_size) throw ToolError("SIZE '" + text + "' is too large for 64 bits");
        return old_size + change;
    }
    if (change >= old_size) {
        throw ToolError("SIZE '" + text + "' would leave nothing of the disk (" + FormatBytes(old_size) + ")");
    }
    return old_size - change;
}

int Run(const ResizeOptions &options) {
    uint64_t old_size = 0;
    uint64_t file_size = 0;
    bool fixed = false;
    {
        const InspectionHandle image = InspectFile(options.file);
        old_size = QlVhdInspectInfo(image.get())->current_size;
        file_size = QlVhdInspectInfo(image.get())->file_size;
        fixed = QlVhdInspectInfo(image.get())->sparse == 0;
    }
    const uint64_t size = NewSize(options.size, old_size);
    if (size < old_size && !options.shrink) {
        Fail("cannot resize", options.file,
             "SIZE " + FormatBytes(size) + " is smaller than the disk (" + FormatBytes(old_size) + "); shrinking needs --shrink");
    }
    uint64_t offending = 0;
    QlStatus status{};
    {
        Progress progress(ProgressWanted(options.progress), 0);
        status = QlVhdResize(options.file.c_str(), size, options.shrink ? QLVHD_RESIZE_SHRINK : 0, &offending,
                             Progress::Callback, &progress);
    }
    if (status.code == kCodeDataPastEnd) {
        if (options.json) {
            std::printf("%s\n", Json{{"file", options.file}, {"refused", true}, {"offending_offset", offending}}.dump(2).c_str());
        }
        std::fprintf(stderr, "qlvhd: cannot shrink '%s' to %s: data lies past the new end, first at disk offset %llu (%s); the file was not changed\n",
                     options.file.c_str(), FormatBytes(size).c_str(), static_cast<unsigned long long>(offending),
                     Hex(offending).c_str());
        return kDataPastEnd;
    }
    if (status.code == kCodeDiskFull && IsBlockDevice(options.file)) {
        // A device keeps its size: say how far it goes.
        Fail("cannot resize", options.file,
             "the block device holds " + FormatBytes(file_size) +
                 (fixed ? ", so a fixed image on it is at most " + std::to_string(file_size - 512) + " bytes"
                        : ", which leaves no room for the larger block table"));
    }
    ThrowOnFailure(status, "resize", options.file);
    if (options.json) {
        std::printf("%s\n", Json{{"file", options.file}, {"old_size", old_size}, {"new_size", size}}.dump(2).c_str());
    } else {
        std::printf("Resized '%s' from %s to %s.\n", options.file.c_str(), FormatBytes(old_size).c_str(),
                    FormatBytes(size).c_str());
    }
    return 0;
}

}  // namespace

void AddResizeCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<ResizeOptions>();
    CLI::App *command = app.add_subcommand(
        "resize",
        "Set the virtual size of a fixed, dynamic or differencing image (exact, whole sectors). Growing is always "
        "allowed; shrinking needs --shrink and is refused (exit 2, file unchanged) while data lies past the new end. "
        "The image gets a new Time Stamp: its children become stale. Safe to interrupt: the image keeps its old or "
        "gets its new size, with its content");
    command->add_option("FILE", options->file, "Image file (changed in place; nobody else may have it open)")->required();
    command->add_option("SIZE", options->size, "New virtual size in bytes (K, M, G, T suffixes), or +SIZE / -SIZE: that much more or less (-SIZE needs --shrink)")->required();
    command->add_flag("--shrink", options->shrink, "Allow a size below the current one");
    command->add_flag("-p,--progress", options->progress, "Show a progress bar (shown anyway on a terminal)");
    AddJsonOptions(command, options->json);
    command->callback([options, &status] { status = Run(*options); });
}

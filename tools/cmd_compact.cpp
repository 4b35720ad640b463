// qlvhd compact: space given back, in place, with the content unchanged.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "qlvhd/qlvhd_ops.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/progress.h"
#include "tools/tool_error.h"
#include "tools/units.h"

namespace {

using Json = nlohmann::ordered_json;

// Registers the compact subcommand, which runs QlVhdCompact on one file and prints the figures
// that the library returns. Run throws on failure before it prints anything, so a report on
// standard output means that the call succeeded, and the callback then sets the exit status to 0.
struct CompactOptions {
    std::string file;
    bool progress = false;
    bool json = false;
};

void Run(const CompactOptions &options) {
    QlVhdCompactResult result{};
    QlStatus status{};
    {
        Progress progress(ProgressWanted(options.progress), 0);
        status = QlVhdCompact(options.file.c_str(), &result, Progress::Callback, &progress);
    }
    if (status.code == -50) {
        throw ToolError("cannot compact '" + options.file +
                        "': fixed images are preallocated by design (qlvhd discard gives ranges of one back) " +
                        StatusTag(status));
    }
    ThrowOnFailure(status, "compact", options.file);
    if (options.json) {
        std::printf("%s\n", Json{{"file", options.file},
                                 {"bytes_before", result.bytes_before},
                                 {"bytes_after", result.bytes_after},
                                 {"bytes_returned", result.bytes_returned},
                                 {"blocks_freed", result.blocks_freed},
                                 {"blocks_moved", result.blocks_moved}}
                                .dump(2)
                                .c_str());
        return;
    }
    std::printf("Compacted '%s': gave back %s; the file went from %s to %s (%llu blocks freed, %llu moved).\n",
                options.file.c_str(), FormatBytes(result.bytes_returned).c_str(), FormatBytes(result.bytes_before).c_str(),
                FormatBytes(result.bytes_after).c_str(), static_cast<unsigned long long>(result.blocks_freed),
                static_cast<unsigned long long>(result.blocks_moved));
}

}  // namespace

void AddCompactCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<CompactOptions>();
    CLI::App *command = app.add_subcommand(
        "compact",
        "Give space back in place: free blocks that read as the disk reads without them (dynamic: all zeros; "
        "differencing: what the parent reads), move the others down into the gaps, cut the file and punch holes for "
        "runs of zeros. The content and the Time Stamp stay, so children stay linked. Safe to interrupt");
    command->add_option("FILE", options->file, "Image file (changed in place; nobody else may have it open)")->required();
    command->add_flag("-p,--progress", options->progress, "Show a progress bar (shown anyway on a terminal)");
    AddJsonOptions(command, options->json);
    command->callback([options, &status] {
        Run(*options);
        status = 0;
    });
}

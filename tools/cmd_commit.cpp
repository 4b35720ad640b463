// qlvhd commit: a differencing image's sectors into its parent.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "qlvhd/qlvhd_ops.h"
#include "tools/commands.h"
#include "tools/disk.h"
#include "tools/output.h"
#include "tools/progress.h"
#include "tools/tool_error.h"
#include "tools/vhd_layout.h"

namespace {

using Json = nlohmann::ordered_json;

struct CommitOptions {
    std::string child;
    bool remove = false;
    bool progress = false;
    bool json = false;
};

// What the library refuses (-87, or -2 for a parent that is missing) before
// it changes anything, in words:
// a chain that does not open (the parent search says why), a child larger
// than its parent. Other failures keep the library's record.
void ExplainRefusal(const CommitOptions &options, const QlStatus &status) {
    if (status.code != -87 && status.code != -2) return;
    const ImageHandle child = OpenImage(options.child, false);
    QlVhdImage *parent = QlVhdGetParent(child.get());
    QlVhdImageInfo child_info{};
    QlVhdImageInfo parent_info{};
    child_info.size = parent_info.size = sizeof(QlVhdImageInfo);
    if (parent == nullptr || QlVhdGetImageInfo(child.get(), &child_info).code != 0 ||
        QlVhdGetImageInfo(parent, &parent_info).code != 0 || child_info.current_size <= parent_info.current_size) {
        return;
    }
    Fail("cannot commit", options.child,
         "it is larger (" + std::to_string(child_info.current_size) + " bytes) than its parent '" + QlVhdGetPath(parent) +
             "' (" + std::to_string(parent_info.current_size) +
             " bytes), which has no room for its last sectors; grow the parent with 'qlvhd resize' first " +
             StatusTag(status));
}

void Run(const CommitOptions &options) {
    {
        const InspectionHandle child = InspectFile(options.child);
        if (QlVhdInspectInfo(child.get())->disk_type != QLVHD_DISK_DIFFERENCING) {
            Fail("cannot commit", options.child, "it is not a differencing image, so it has no parent to commit into");
        }
    }
    const uint32_t flags = options.remove ? QLVHD_COMMIT_REMOVE : 0;
    QlStatus status{};
    {
        Progress progress(ProgressWanted(options.progress), 0);
        status = QlVhdCommit(options.child.c_str(), flags, Progress::Callback, &progress);
    }
    ExplainRefusal(options, status);
    ThrowOnFailure(status, "commit", options.child);
    if (options.json) {
        std::printf("%s\n", Json{{"child", options.child}, {"removed", options.remove}}.dump(2).c_str());
    } else if (options.remove) {
        std::printf("Committed '%s' into its parent and deleted it.\n", options.child.c_str());
    } else {
        std::printf("Committed '%s' into its parent; the child is empty and still reads the same.\n",
                    options.child.c_str());
    }
}

}  // namespace

void AddCommitCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<CommitOptions>();
    CLI::App *command = app.add_subcommand(
        "commit",
        "Write every sector that a differencing image holds into its parent, so that the parent alone reads what the "
        "chain read; the child is left empty and linked (or deleted with --remove). The parent gets a new Time Stamp: "
        "its OTHER children become stale and no longer open. Safe to interrupt: running it again finishes the work");
    command->add_option("CHILD", options->child, "Differencing image (nobody else may have it or its parent open)")
        ->required();
    command->add_flag("--remove", options->remove, "Delete the child once its sectors are in the parent");
    command->add_flag("-p,--progress", options->progress, "Show a progress bar (shown anyway on a terminal)");
    AddJsonOptions(command, options->json);
    command->callback([options, &status] {
        Run(*options);
        status = 0;
    });
}

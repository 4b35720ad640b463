// qlvhd commit: a differencing image's sectors into its parent, or every
// layer of its chain down to an ancestor into that ancestor.
#include <array>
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
    std::string base;  // empty: the parent
    bool remove = false;
    bool progress = false;
    bool json = false;
};

// The file behind a path (device and inode), as the library recognises the base.
std::array<uint64_t, 2> FileIdentity(const std::string &path) {
    const InspectionHandle inspection = InspectFile(path);
    const QlVhdFileInfo *info = QlVhdInspectInfo(inspection.get());
    return {info->file_id[0], info->file_id[1]};
}

// What the library refuses (-87, or -2 for a parent that is missing) before
// it changes anything, in words: a base that is no image of the chain, a
// chain that does not open (the parent search says why), a layer larger than
// the image below it. Other failures keep the library's record.
void ExplainRefusal(const CommitOptions &options, const QlStatus &status) {
    if (status.code != -87 && status.code != -2) return;
    const ImageHandle top = OpenImage(options.child, false);
    const std::array<uint64_t, 2> base = options.base.empty() ? std::array<uint64_t, 2>{} : FileIdentity(options.base);
    QlVhdImage *child = top.get();
    for (QlVhdImage *parent = QlVhdGetParent(child); parent != nullptr; child = parent, parent = QlVhdGetParent(parent)) {
        QlVhdImageInfo child_info{};
        QlVhdImageInfo parent_info{};
        child_info.size = parent_info.size = sizeof(QlVhdImageInfo);
        if (QlVhdGetImageInfo(child, &child_info).code != 0 || QlVhdGetImageInfo(parent, &parent_info).code != 0) return;
        if (child_info.current_size > parent_info.current_size) {
            const std::string which = child == top.get() ? "it" : "'" + std::string(QlVhdGetPath(child)) + "'";
            Fail("cannot commit", options.child,
                 which + " is larger (" + std::to_string(child_info.current_size) + " bytes) than its parent '" +
                     QlVhdGetPath(parent) + "' (" + std::to_string(parent_info.current_size) +
                     " bytes), which has no room for its last sectors; grow the parent with 'qlvhd resize' first " +
                     StatusTag(status));
        }
        if (options.base.empty() || FileIdentity(QlVhdGetPath(parent)) == base) return;
    }
    if (!options.base.empty()) {
        Fail("cannot commit", options.child,
             "'" + options.base + "' is not its parent or an ancestor of its parent, so it is no base to commit into " +
                 StatusTag(status));
    }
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
        const char *base = options.base.empty() ? nullptr : options.base.c_str();
        status = QlVhdCommitTo(options.child.c_str(), base, flags, Progress::Callback, &progress);
    }
    ExplainRefusal(options, status);
    ThrowOnFailure(status, "commit", options.child);
    const std::string into = options.base.empty() ? "its parent" : "'" + options.base + "'";
    if (options.json) {
        Json record{{"child", options.child}, {"removed", options.remove}};
        if (!options.base.empty()) record["base"] = options.base;
        std::printf("%s\n", record.dump(2).c_str());
    } else if (options.remove) {
        std::printf("Committed '%s' into %s and deleted %s.\n", options.child.c_str(), into.c_str(),
                    options.base.empty() ? "it" : "it and the images between");
    } else if (options.base.empty()) {
        std::printf("Committed '%s' into its parent; the child is empty and still reads the same.\n",
                    options.child.c_str());
    } else {
        std::printf("Committed '%s' and the images between into %s; they are empty and still read the same.\n",
                    options.child.c_str(), into.c_str());
    }
}

}  // namespace

void AddCommitCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<CommitOptions>();
    CLI::App *command = app.add_subcommand(
        "commit",
        "Write every sector that a differencing image holds into its parent, so that the parent alone reads what the "
        "chain read; the child is left empty and linked (or deleted with --remove). The parent gets a new Time Stamp: "
        "its OTHER children become stale and no longer open. With --base, every image from CHILD down to BASE's child "
        "goes into BASE at once, the newest sector winning, as a merge does; BASE and the images between get new Time "
        "Stamps (their other children become stale). Safe to interrupt: running it again finishes the work");
    command->add_option("CHILD", options->child, "Differencing image (nobody else may have it or its parent open)")
        ->required();
    command->add_option("--base", options->base,
                        "Ancestor of CHILD (its parent, grandparent, ...) to commit into; the default is the parent");
    command->add_flag("--remove", options->remove,
                      "Delete the child (with --base: and the images between) once the sectors are in the parent");
    command->add_flag("-p,--progress", options->progress, "Show a progress bar (shown anyway on a terminal)");
    AddJsonOptions(command, options->json);
    command->callback([options, &status] {
        Run(*options);
        status = 0;
    });
}

// qlvhd set-parent: points a differencing child at its moved or renamed parent.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "qlvhd/qlvhd_ops.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/tool_error.h"
#include "tools/vhd_layout.h"

namespace {

using Json = nlohmann::ordered_json;

struct SetParentOptions {
    std::string child;
    std::string parent;
    bool force = false;
    bool json = false;
};

// The case where both differ is tested first, or the Unique Id branch would hide the Time Stamp.
// The last return does not test its flag, so call this only when at least one of the two is set.
std::string IdentityDifference(const QlVhdSetParentResult &result) {
    if (result.unique_id_differed != 0 && result.time_stamp_differed != 0) return "its Unique Id and Time Stamp differ";
    if (result.unique_id_differed != 0) return "its Unique Id differs (another disk, or a copy)";
    return "its Time Stamp differs (the parent was changed after the child was made)";
}

// Mistakes that the library would only answer with -87 or -32, in words.
void RefuseMistakes(const SetParentOptions &options) {
    // info is a reference into what this handle holds, so child has to stay alive until the file
    // ids are compared below. Both handles are gone when the function returns, before
    // QlVhdSetParent rewrites the child.
    const InspectionHandle child = InspectFile(options.child);
    const QlVhdFileInfo &info = *QlVhdInspectInfo(child.get());
    // Checked before PARENT is opened, so a CHILD of the wrong type is named as the mistake even
    // when PARENT cannot be read.
    if (info.disk_type != QLVHD_DISK_DIFFERENCING) Fail("cannot set the parent of", options.child, "it is not a differencing image");
    const InspectionHandle parent = InspectFile(options.parent);
    const QlVhdFileInfo &parent_info = *QlVhdInspectInfo(parent.get());
    // Compares the ids of the files and not the paths, so one file given under two spellings is
    // still recognised. Both halves of the id must match.
    if (parent_info.file_id[0] == info.file_id[0] && parent_info.file_id[1] == info.file_id[1]) {
        Fail("cannot set the parent of", options.child, "CHILD and PARENT are the same file");
    }
}

void Run(const SetParentOptions &options) {
    RefuseMistakes(options);
    QlVhdSetParentResult result{};
    const uint32_t flags = options.force ? QLVHD_SET_PARENT_FORCE : 0;
    const QlStatus status = QlVhdSetParent(options.child.c_str(), options.parent.c_str(), flags, &result);
    const bool refused_identity = status.code != 0 && (result.unique_id_differed != 0 || result.time_stamp_differed != 0);
    if (refused_identity) {
        Fail("cannot set the parent of", options.child,
             "'" + options.parent + "' is not the parent it was made over: " + IdentityDifference(result) +
                 "; --force links it anyway");
    }
    ThrowOnFailure(status, "set the parent of", options.child);
    if (result.relinked != 0) {
        std::fprintf(stderr,
                     "qlvhd: warning: '%s' is not the parent '%s' was made over (%s); the child now records its identity, "
                     "and whether the chain reads what it should is up to you\n",
                     options.parent.c_str(), options.child.c_str(), IdentityDifference(result).c_str());
    }
    if (result.commit_interrupted != 0) {
        std::fprintf(stderr, "qlvhd: note: a commit into '%s' was interrupted; run qlvhd commit again\n",
                     options.parent.c_str());
    }
    if (options.json) {
        std::printf("%s\n", Json{{"child", options.child}, {"parent", options.parent}, {"relinked", result.relinked != 0},
                                 {"unique_id_differed", result.unique_id_differed != 0},
                                 {"time_stamp_differed", result.time_stamp_differed != 0},
                                 {"commit_interrupted", result.commit_interrupted != 0}}
                                .dump(2)
                                .c_str());
    } else {
        std::printf("'%s' now names its parent '%s'\n", options.child.c_str(), options.parent.c_str());
    }
}

}  // namespace

void AddSetParentCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<SetParentOptions>();
    CLI::App *command = app.add_subcommand(
        "set-parent",
        "Point a differencing image at its moved or renamed parent: rewrites its parent locators and Parent Unicode "
        "Name. The parent must be the image the child was made over (same Unique Id and Time Stamp)");
    command->add_option("CHILD", options->child, "Differencing image (changed in place; nobody else may have it open)")
        ->required();
    command->add_option("PARENT", options->parent, "The parent image where it lies now")->required();
    command->add_flag("--force", options->force,
                      "Link also a parent of another identity (one written since, or a copy): the child takes its Unique "
                      "Id and Time Stamp, and the chain's content is then your responsibility");
    AddJsonOptions(command, options->json);
    command->callback([options, &status] {
        Run(*options);
        status = 0;
    });
}

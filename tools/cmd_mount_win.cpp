// qlvhd mount / unmount on Windows: they serve the disk through nbdkit and
// FUSE, which Windows has not, so both refuse in one sentence.
#include "tools/commands.h"
#include "tools/tool_error.h"

namespace {

void AddRefusal(CLI::App &app, const char *name, const char *description) {
    CLI::App *command = app.add_subcommand(name, description);
    command->allow_extras();
    command->callback([name] {
        throw ToolError(std::string(name) + ": not supported on Windows: it needs nbdkit and FUSE, which only the Linux "
                                            "build has (qlvhd read and write reach the disk here)");
    });
}

}  // namespace

void AddMountCommands(CLI::App &app, int &) {
    AddRefusal(app, "mount", "Linux only: show the virtual disk as a file through nbdkit and nbdfuse");
    AddRefusal(app, "unmount", "Linux only: unmount what 'qlvhd mount' showed");
}

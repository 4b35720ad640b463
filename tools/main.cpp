// qlvhd: create, inspect, check, convert and compare VHD images.
#include <cstdio>
#include <new>
#include <string>

#include "qlvhd/qlvhd_ops.h"
#include "tools/commands.h"
#include "tools/tool_error.h"

namespace {

// compare answers 1 for "different", so its failures use 2 (as qemu-img's do).
int FailureStatus(const CLI::App &app) { return app.got_subcommand("compare") ? 2 : 1; }

int Report(const CLI::App &app, const char *message) {
    std::fprintf(stderr, "qlvhd: %s\n", message);
    return FailureStatus(app);
}

std::string CommandNames(const CLI::App &app) {
    std::string names;
    for (const CLI::App *command : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + command->get_name();
    return names;
}

// A missing argument is reported before unexpected ones, so an unknown option
// or command would read as "DST is required": name what was not understood instead.
int ReportMissing(CLI::App &app, const CLI::RequiredError &error) {
    if (app.get_subcommands().empty() && app.remaining_size() > 0) {
        const std::string message = "unknown command '" + app.remaining().front() + "'; the commands are " +
                                    CommandNames(app) + " (qlvhd --help describes them)";
        return Report(app, message.c_str());
    }
    if (app.remaining_size(true) > 0) {
        const std::string name = app.get_subcommands().empty() ? app.get_name() : app.get_subcommands().front()->get_name();
        return app.exit(CLI::ExtrasError(name, app.remaining(true))) == 0 ? 0 : FailureStatus(app);
    }
    return app.exit(error) == 0 ? 0 : FailureStatus(app);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Create, inspect, check, convert and compare VHD (Virtual Hard Disk) images.", "qlvhd"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("qlvhd ") + QLVHD_TOOL_VERSION + ", library " + QlVhdVersion());
    int status = 0;
    AddCreateCommand(app, status);
    AddInfoCommand(app, status);
    AddCheckCommand(app, status);
    AddConvertCommand(app, status);
    AddMapCommand(app, status);
    AddCompareCommand(app, status);
    AddReadWriteCommands(app, status);
    AddMountCommands(app, status);
    AddRepairCommand(app, status);
    AddSetParentCommand(app, status);
    AddCommitCommand(app, status);
    AddResizeCommand(app, status);
    AddCompactCommand(app, status);
    AddDiscardCommand(app, status);
    try {
        app.parse(argc, argv);
    } catch (const CLI::RequiredError &error) {
        return ReportMissing(app, error);
    } catch (const CLI::ParseError &error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : FailureStatus(app);
    } catch (const ToolError &error) {
        return Report(app, error.what());
    } catch (const std::bad_alloc &) {
        return Report(app, "out of memory");
    }
    return status;
}

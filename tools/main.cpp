// qlvhd: create, inspect, check, convert and compare VHD images.
#include <cstdio>
#include <new>

#include "tools/commands.h"
#include "tools/tool_error.h"

namespace {

// compare answers 1 for "different", so its failures use 2 (as qemu-img's do).
int FailureStatus(const CLI::App &app) { return app.got_subcommand("compare") ? 2 : 1; }

// Prints the message and returns the failure status, so a catch block can end main in one
// statement.
int Report(const CLI::App &app, const char *message) {
    std::fprintf(stderr, "qlvhd: %s\n", message);
    return FailureStatus(app);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Create, inspect, check, convert and compare VHD (Virtual Hard Disk) images.", "qlvhd"};
    app.require_subcommand(1);
    // The subcommands keep a reference to this variable, so it must outlive the parse.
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
    try {
        // Parsing also runs the chosen subcommand, which is why errors of the work itself are
        // caught here too.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // CLI11 throws for --help as well; exit prints the text and returns 0 for it. Its other
        // codes are replaced by the tool's own 1 or 2.
        const int code = app.exit(error);
        return code == 0 ? 0 : FailureStatus(app);
    } catch (const ToolError &error) {
        return Report(app, error.what());
    } catch (const std::bad_alloc &) {
        return Report(app, "out of memory");
    }
    return status;
}

// qlvhd: create, inspect, check, convert and compare VHD images.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "tools/commands.h"
#include "tools/qemu_forms.h"
#include "tools/tool_error.h"

namespace {

// compare answers 1 for "different", so its failures use 2 (as qemu-img's do).
int FailureStatus(std::string_view command) { return command == "compare" ? 2 : 1; }
int FailureStatus(const CLI::App &app) { return FailureStatus(app.got_subcommand("compare") ? "compare" : ""); }

int Report(int status, const char *message) {
    std::fprintf(stderr, "qlvhd: %s\n", message);
    return status;
}
int Report(const CLI::App &app, const char *message) { return Report(FailureStatus(app), message); }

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

// Parses the command line with qemu-img's forms put into qlvhd's.
void Parse(CLI::App &app, int argc, char **argv) {
    std::vector<std::string> args = QemuImgForms(app, std::vector<std::string>(argv + 1, argv + argc));
    std::vector<char *> pointers{argv[0]};
    for (std::string &arg : args) pointers.push_back(arg.data());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
}

struct ArgumentsFree {
    void operator()(char **arguments) const { QlVhdFreeArguments(arguments); }
};

int Run(int argc, char **argv) {
    CLI::App app{"Create, inspect, check, convert and compare VHD (Virtual Hard Disk) images.", "qlvhd"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("qlvhd ") + QLVHD_TOOL_VERSION + ", library " + QlVhdVersion());
    QlVhdStandardStreamsBinary();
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
        Parse(app, argc, argv);
    } catch (const CLI::RequiredError &error) {
        return ReportMissing(app, error);
    } catch (const CLI::ParseError &error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : FailureStatus(app);
    } catch (const QemuOptionError &error) {
        return Report(FailureStatus(error.command), error.what());
    } catch (const ToolError &error) {
        return Report(app, error.what());
    } catch (const std::bad_alloc &) {
        return Report(app, "out of memory");
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // Paths are UTF-8 for the library; where main's arguments are not (Windows), they are read again.
    const std::unique_ptr<char *[], ArgumentsFree> arguments(QlVhdArgumentsUtf8(&argc, argv));
    if (!arguments) return Report(1, "cannot read the command line: out of memory, or an argument that is no valid Unicode");
    return Run(argc, arguments.get());
}

#include "tools/qemu_forms.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>

#include "tools/tool_error.h"

namespace {

// An option of qemu-img that qlvhd does not have: what it means there and
// what to do here. An empty command: any command that lacks the option.
struct QemuOption {
    std::string_view command;
    std::string_view name;
    std::string_view meaning;
    std::string_view here;
};

constexpr std::string_view kOwnCopy = "every run of zeros is left unwritten (a whole block of a dynamic target)";
constexpr std::string_view kParallel =
    "nothing is needed: a raw target is written by two threads, a VHD target while the source is read ahead";

// The command's own entry comes before the one for any command.
constexpr std::array<QemuOption, 21> kQemuOptions{{
    {"convert", "-t", "the cache mode of the target", "use --sync to have the target durable when the command returns"},
    {"", "-t", "the cache mode", "what the command writes is durable when it returns"},
    {"", "-T", "the cache mode of the source", "the source is read through the page cache"},
    {"convert", "-c", "compressing the target", "VHD has no compression; runs of zeros are never written and 'qlvhd compact' gives space back"},
    {"convert", "-S", "the shortest run of zeros that is left unwritten", kOwnCopy},
    {"convert", "-B", "a backing file under the target",
     "use 'qlvhd create DST --parent BACKING', then 'qlvhd convert -n SRC DST'"},
    {"convert", "-m", "how many requests run in parallel", kParallel},
    {"convert", "-W", "writes that land out of order", kParallel},
    {"convert", "-r", "a limit on the copy's bandwidth", "the copy runs at full speed (nice or ionice slow it)"},
    {"convert", "-l", "copying an internal snapshot", "VHD images have no internal snapshots"},
    {"convert", "-s", "copying an internal snapshot", "VHD images have no internal snapshots"},
    {"", "-F", "the format of the backing file", "a parent is always a VHD, found from the file"},
    {"create", "-b", "the backing file of a new image", "use --parent PARENT"},
    {"create", "-u", "not opening the backing file", "--parent opens the parent to take its size and identity"},
    {"create", "--preallocation", "allocating the disk's space", "use --type fixed (or -o subformat=fixed)"},
    {"resize", "--preallocation", "allocating the new space",
     "a fixed image gets its new space at once, a dynamic one as it is written"},
    {"commit", "-b", "the image of the chain to commit into", "commit writes into the direct parent; commit that in turn"},
    {"", "-q", "printing nothing", "send standard output elsewhere (a progress bar shows only on a terminal or with -p)"},
    {"", "--object", "defining a QEMU object such as a secret", "give the image file itself"},
    {"", "--image-opts", "the image given as driver options", "give the image file itself"},
    {"", "-U", "reading an image that another process holds", "only info, map and check read an image in use (-U)"},
}};

// "--name" of "--name=value", "-x" of "-xvalue".
std::string OptionName(const std::string &arg) {
    if (arg.rfind("--", 0) == 0) return arg.substr(0, arg.find('='));
    return arg.substr(0, 2);
}

const QemuOption *FindQemuOption(const std::string &command, const std::string &name) {
    for (const QemuOption &entry : kQemuOptions) {
        if ((entry.command == command || entry.command.empty()) && entry.name == name) return &entry;
    }
    return nullptr;
}

[[noreturn]] void RefuseQemuOption(const std::string &command, const std::string &name, const QemuOption &entry) {
    throw QemuOptionError(command + " has no " + name + "; qemu-img's " + name + " means " + std::string(entry.meaning) +
                              ", here " + std::string(entry.here),
                          command);
}

const CLI::App *FindCommand(const CLI::App &app, const std::string &name) {
    for (const CLI::App *command : app.get_subcommands({})) {
        if (command->get_name() == name) return command;
    }
    return nullptr;
}

// check -r: qemu-img names what to repair after it; qlvhd's --repair takes it as its value.
bool RewriteRepair(std::vector<std::string> &args, size_t at) {
    if (args[at] != "-r" && args[at] != "--repair") return false;
    const bool named = at + 1 < args.size() && (args[at + 1] == "leaks" || args[at + 1] == "all");
    args[at] = "--repair=" + (named ? args[at + 1] : std::string("all"));
    if (named) args.erase(args.begin() + static_cast<ptrdiff_t>(at) + 1);
    return true;
}

// -f vpc where the command finds the format from the file says nothing more: it goes.
bool DropVpcFormat(const CLI::App &command, std::vector<std::string> &args, size_t at) {
    if (command.get_option_no_throw("-f") != nullptr) return false;
    const auto first = args.begin() + static_cast<ptrdiff_t>(at);
    if (args[at] == "-fvpc" || args[at] == "-f=vpc") {
        args.erase(first);
        return true;
    }
    if (args[at] != "-f") return false;
    if (at + 1 < args.size() && args[at + 1] == "vpc") {
        args.erase(first, first + 2);
        return true;
    }
    throw QemuOptionError(command.get_name() + " has no -f; qemu-img's -f means the format of the image, here " +
                              "the format is found from the file (give -f vpc or no -f)",
                          command.get_name());
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string FormatKind(const std::string &format, const std::string &options, bool raw_allowed) {
    const std::string lower = Lower(format);
    if (lower.empty() && options.empty()) return "";
    if (lower == "raw" && raw_allowed && options.empty()) return "raw";
    if (lower == "raw" && !raw_allowed) {
        throw ToolError("-f raw: create makes VHD (vpc) images only; a raw disk of a size is made by 'truncate -s SIZE FILE'");
    }
    if (lower == "raw") throw ToolError("-o " + options + " is for vpc targets: a raw target has no options");
    if (!lower.empty() && lower != "vpc") {
        throw ToolError(format + " is not a format qlvhd writes: it writes vpc (VHD)" + std::string(raw_allowed ? " and raw" : "") +
                        " images (qemu-img convert makes " + format + " from them)");
    }
    std::string kind = "vpc";
    std::stringstream list(options);
    for (std::string item; std::getline(list, item, ',');) {
        const size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (key == "subformat" && (value == "dynamic" || value == "fixed")) {
            kind = value;
        } else if (key == "subformat") {
            throw ToolError("-o subformat='" + value + "' is not a VHD kind: give subformat=dynamic or subformat=fixed");
        } else if (key == "force_size" && (value == "on" || value.empty())) {
            // qlvhd keeps the exact size given in any case.
        } else {
            throw ToolError("-o " + key + " is not an option qlvhd takes; of qemu-img's vpc options it takes subformat=dynamic|fixed and "
                            "force_size=on (sizes are always kept exact)");
        }
    }
    return kind;
}

}  // namespace

std::vector<std::string> QemuImgForms(const CLI::App &app, std::vector<std::string> args) {
    size_t at = 0;
    while (at < args.size() && args[at].rfind('-', 0) == 0) ++at;
    if (at == args.size()) return args;
    const CLI::App *command = FindCommand(app, args[at]);
    if (command == nullptr) return args;
    const std::string name = command->get_name();
    for (++at; at < args.size() && args[at] != "--"; ++at) {
        if (name == "check" && RewriteRepair(args, at)) continue;
        if (args[at].size() < 2 || args[at][0] != '-') continue;
        if (DropVpcFormat(*command, args, at)) {
            --at;
            continue;
        }
        const std::string option = OptionName(args[at]);
        if (command->get_option_no_throw(option) != nullptr) continue;
        if (const QemuOption *entry = FindQemuOption(name, option)) RefuseQemuOption(name, option, *entry);
    }
    return args;
}

std::string KindOfFormat(const std::string &format, const std::string &options, bool raw_allowed, const std::string &type) {
    const std::string kind = FormatKind(format, options, raw_allowed);
    const bool agree = kind == type || (kind == "vpc" && type != "raw");
    if (!type.empty() && !kind.empty() && !agree) {
        throw ToolError("--type " + type + " and qemu-img's -f/-O/-o (" + kind + ") disagree; give one of them");
    }
    return kind;
}

void AddQemuFormatOptions(CLI::App *command, const std::string &format_option, std::string &format, std::string &options) {
    const bool raw_allowed = format_option == "-O";
    // Checked as it is parsed, so that a format qlvhd does not write is named before a missing argument
    // (the ToolError leaves the parser as the tool's own one-line failure).
    const CLI::Validator writable(
        [raw_allowed](std::string &value) {
            (void)FormatKind(value, "", raw_allowed);
            return std::string();
        },
        "FORMAT");
    command
        ->add_option(format_option, format,
                     "qemu-img's form of the kind: vpc (VHD, dynamic unless -o subformat=fixed)" +
                         std::string(raw_allowed ? " or raw" : ""))
        ->check(writable);
    command->add_option("-o", options, "qemu-img's form: subformat=dynamic|fixed, as --type");
}

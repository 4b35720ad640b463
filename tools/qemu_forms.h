// qemu-img's spellings of what qlvhd does. Forms that mean the same are put
// into qlvhd's before the command line is parsed; an option that qemu-img has
// and the command lacks is refused with what it means there and what to use
// here, instead of a bare "not expected".
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/tool_error.h"

// A qemu-img option refused before the command line is parsed, with the command it was given to.
class QemuOptionError : public ToolError {
  public:
    QemuOptionError(const std::string &what, std::string command_name) : ToolError(what), command(std::move(command_name)) {}
    std::string command;
};

// The arguments after the program's name with qemu-img's forms rewritten:
// `check -r leaks|all` (and a bare -r) become `--repair=leaks|all`, and
// `-f vpc` is dropped by a command that finds the format from the file.
// Throws a QemuOptionError for a qemu-img option that the command lacks.
[[nodiscard]] std::vector<std::string> QemuImgForms(const CLI::App &app, std::vector<std::string> args);

// -f/-O FORMAT and -o OPTIONS of convert and create as qlvhd's image kind:
// "raw", or for vpc (VHD) what -o subformat= names ("dynamic" or "fixed"),
// "vpc" when it names none; "" when neither is given. An empty format with
// options is vpc. Throws a ToolError for
// another format or key, or when it disagrees with `type` (--type, "" when
// not given); raw_allowed: whether the command makes raw files.
[[nodiscard]] std::string KindOfFormat(const std::string &format, const std::string &options, bool raw_allowed,
                                       const std::string &type);

// Adds -f/-O (named `format_option`) and -o of qemu-img to the command.
void AddQemuFormatOptions(CLI::App *command, const std::string &format_option, std::string &format, std::string &options);

// The options that every reporting command shares: --json (with
// --output=json, as qemu-img users type it) and -U/--force-share.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

// --json, and --output=human|json setting the same switch.
void AddJsonOptions(CLI::App *command, bool &json);

// -U/--force-share: read an image another process holds for writing.
void AddForceShareOption(CLI::App *command, bool &force_share);

// On standard error: what a shared read of a file in use means.
void WarnSharedRead(const std::string &path);

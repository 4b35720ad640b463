// The subcommands. Each adds itself to the application; when it runs, it
// stores its exit status in `status` or throws a ToolError.
#pragma once

#include <CLI/CLI.hpp>

void AddCreateCommand(CLI::App &app, int &status);
void AddInfoCommand(CLI::App &app, int &status);
void AddCheckCommand(CLI::App &app, int &status);
void AddConvertCommand(CLI::App &app, int &status);
void AddMapCommand(CLI::App &app, int &status);
void AddCompareCommand(CLI::App &app, int &status);
void AddReadWriteCommands(CLI::App &app, int &status);
void AddMountCommands(CLI::App &app, int &status);
void AddRepairCommand(CLI::App &app, int &status);
void AddSetParentCommand(CLI::App &app, int &status);
void AddCommitCommand(CLI::App &app, int &status);
void AddResizeCommand(CLI::App &app, int &status);
void AddCompactCommand(CLI::App &app, int &status);
void AddDiscardCommand(CLI::App &app, int &status);

// Repairs the image, prints what was done and the check of the result;
// returns the exit status (that of check on the result, 2 when refused).
[[nodiscard]] int RunRepairCommand(const std::string &file, bool json, bool dry_run);

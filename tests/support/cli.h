// Running the built qlvhd tool from tests: a command line, its exit status
// and its output (standard output and standard error together).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "support/test_support.h"

namespace qltest::cli {

// Runs `qlvhd ARGUMENTS` through the shell (redirections allowed), for at most 120 s.
[[nodiscard]] CommandResult Tool(const std::string &arguments);

// Runs the tool, expects the exit status and returns the output.
std::string Expect(int status, const std::string &arguments);

// Runs the tool with --json somewhere in ARGUMENTS, expects the exit status and
// parses what it printed on standard output (standard error goes with the
// failure message only).
nlohmann::json ExpectJson(int status, const std::string &arguments);

}  // namespace qltest::cli

/*
 * Builds the shell command lines that run the built qlvhd tool and passes them to RunCommand.
 * Expect and ExpectJson check the exit status with non-fatal gtest expectations, so a mismatch
 * fails the test but the caller still gets the output.
 */
#include "support/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qltest::cli {
namespace {

std::string ReadText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ToolCommand(const std::string &arguments) {
    // On expiry timeout ends the tool and exits with 124, so a hang shows up as an unexpected
    // status.
    return "timeout 120 " + Quote(std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd") + " " + arguments;
}

}  // namespace

CommandResult Tool(const std::string &arguments) { return RunCommand(ToolCommand(arguments)); }

std::string Expect(int status, const std::string &arguments) {
    const CommandResult result = Tool(arguments);
    EXPECT_EQ(result.exit_code, status) << "qlvhd " << arguments << "\n" << result.output;
    return result.output;
}

nlohmann::json ExpectJson(int status, const std::string &arguments) {
    const TempDir dir;
    const std::string errors = dir.file("stderr");
    // In a group of its own: the redirection that RunCommand adds then no longer reaches the tool's errors.
    const CommandResult result = RunCommand("{ " + ToolCommand(arguments) + " 2>" + Quote(errors) + "; }");
    const std::string context = "qlvhd " + arguments + "\n" + result.output + ReadText(errors);
    EXPECT_EQ(result.exit_code, status) << context;
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the
    // check below can print both outputs.
    nlohmann::json parsed = nlohmann::json::parse(result.output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << context;
    return parsed;
}

}  // namespace qltest::cli

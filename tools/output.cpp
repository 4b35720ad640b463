/*
 * Registers the shared options on a command and prints the warning for unlocked reads. The parser
 * writes through the references it was given, so the caller's variables must live until parsing
 * ends.
 */
#include "tools/output.h"

#include <cstdio>

void AddJsonOptions(CLI::App *command, bool &json) {
    CLI::Option *flag = command->add_flag("--json", json, "Print JSON (field names in docs/cli.md)");
    // A value other than human or json is a parse error, and so is giving --output together with
    // --json.
    command
        ->add_option_function<std::string>(
            "--output", [&json](const std::string &format) { json = format == "json"; },
            "Output format: human (default) or json, as --json")
        ->check(CLI::IsMember({"human", "json"}))
        ->excludes(flag);
}

void AddForceShareOption(CLI::App *command, bool &force_share) {
    command->add_flag("-U,--force-share", force_share,
                      "Read the image even while another process holds it for writing (what is read may be changing)");
}

void WarnSharedRead(const std::string &path) {
    std::fprintf(stderr,
                 "qlvhd: warning: '%s' is read without a lock (-U): if another process is writing it, what is shown "
                 "may be inconsistent or already out of date\n",
                 path.c_str());
}

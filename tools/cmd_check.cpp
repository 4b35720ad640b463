// qlvhd check: the library's structure check (everything its open validates,
// and what it does not look at: blocks outside the file, inside the metadata
// or on top of each other, footer copies that disagree, space that nothing
// uses, the parent's identity), printed. Read-only.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "tools/commands.h"
#include "tools/tool_error.h"

namespace {

using Json = nlohmann::ordered_json;

struct CheckOptions {
    std::string file;
    bool json = false;
};

struct Finding {
    uint64_t offset = 0;
    bool leak = false;
    std::string message;
};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

void Collect(void *context, const QlVhdFinding *finding) {
    std::string message = finding->text;
    if (finding->status.code != 0) message += ": " + DescribeStatus(finding->status);
    static_cast<std::vector<Finding> *>(context)->push_back({finding->offset, finding->kind == QLVHD_FINDING_LEAK, message});
}

void Print(const std::string &file, const std::vector<Finding> &findings, bool json) {
    const auto leaks = static_cast<size_t>(std::count_if(findings.begin(), findings.end(), [](const Finding &f) { return f.leak; }));
    if (json) {
        Json record{{"file", file}, {"corruptions", findings.size() - leaks}, {"leaks", leaks}, {"findings", Json::array()}};
        for (const Finding &f : findings) {
            record["findings"].push_back({{"offset", f.offset}, {"kind", f.leak ? "leak" : "corruption"}, {"message", f.message}});
        }
        std::printf("%s\n", record.dump(2).c_str());
        return;
    }
    for (const Finding &f : findings) {
        std::printf("%s at offset %llu (%s): %s\n", f.leak ? "Leak" : "ERROR", static_cast<unsigned long long>(f.offset),
                    Hex(f.offset).c_str(), f.message.c_str());
    }
    if (findings.empty()) {
        std::printf("No errors were found on the image.\n");
    } else {
        std::printf("%zu corruptions and %zu leaks were found on the image.\n", findings.size() - leaks, leaks);
    }
}

}  // namespace

void AddCheckCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<CheckOptions>();
    CLI::App *command = app.add_subcommand(
        "check", "Check an image read-only; exit 0 clean, 2 corruption found, 3 only leaked space");
    command->add_option("FILE", options->file, "Image file")->required();
    command->add_flag("--json", options->json, "Print JSON");
    command->callback([options, &status] {
        std::vector<Finding> findings;
        QlVhdCheckSummary summary{};
        ThrowOnFailure(QlVhdCheck(options->file.c_str(), Collect, &findings, &summary), "open", options->file);
        Print(options->file, findings, options->json);
        status = static_cast<int>(summary.result);
    });
}

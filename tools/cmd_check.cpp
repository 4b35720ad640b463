// qlvhd check: the library's structure check (everything its open validates,
// and what it does not look at: blocks outside the file, inside the metadata
// or on top of each other, footer copies that disagree, space that nothing
// uses, the parent's identity), printed. Read-only.
#include <cstdio>
#include <memory>

#include "tools/check_report.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/tool_error.h"
#include "tools/vhd_layout.h"

namespace {

using Json = nlohmann::ordered_json;

struct CheckOptions {
    std::string file;
    bool json = false;
    std::string repair;  // "all", "leaks" (qemu-img's -r leaks) or "" for none
    bool force_share = false;
};

// `context` must point to the vector of CheckFinding that RunCheck passes, because the cast below
// is unchecked. The text is copied into a string, so the report does not depend on how long
// `finding` lives. A nonzero status code adds its description after ": ".
void Collect(void *context, const QlVhdFinding *finding) {
    std::string message = finding->text;
    if (finding->status.code != 0) message += ": " + DescribeStatus(finding->status);
    static_cast<std::vector<CheckFinding> *>(context)->push_back({finding->offset, finding->kind == QLVHD_FINDING_LEAK, message});
}

// check -r: -r leaks leaves an image with corruption as it is, since its
// repair could clear blocks; -r all repairs as 'qlvhd repair' does.
int RunCheckRepair(const CheckOptions &options) {
    if (options.repair == "leaks") {
        RequireVhd(options.file, false);
        const CheckReport report = RunCheck(options.file);
        if (report.summary.corruptions != 0) {
            const std::string reason = "it has " + std::to_string(report.summary.corruptions) +
                                       " corruptions besides leaked space; -r all (as 'qlvhd repair') mends what has "
                                       "one sound fix; the file was not changed";
            if (options.json) {
                std::printf("%s\n", Json{{"file", options.file}, {"refused", true}, {"reason", reason}}.dump(2).c_str());
            }
            std::fprintf(stderr, "qlvhd: cannot repair '%s' with -r leaks: %s\n", options.file.c_str(), reason.c_str());
            return 2;
        }
    }
    return RunRepairCommand(options.file, options.json, false);
}

}  // namespace

std::string Hex(uint64_t value) {
    // The longest result is "0x", 16 digits and the terminating null, 19 bytes in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

CheckReport RunCheck(const std::string &file, bool force_share) {
    CheckReport report;
    const uint32_t flags = force_share ? QLVHD_OPEN_NO_LOCK : 0;
    ThrowOnFailure(QlVhdCheckWith(file.c_str(), flags, Collect, &report.findings, &report.summary), "open", file);
    return report;
}

Json CheckJson(const std::string &file, const CheckReport &report) {
    // The explicit array makes a report without findings print [] instead of null.
    Json record{{"file", file}, {"corruptions", report.summary.corruptions}, {"leaks", report.summary.leaks},
                {"findings", Json::array()}};
    for (const CheckFinding &f : report.findings) {
        record["findings"].push_back({{"offset", f.offset}, {"kind", f.leak ? "leak" : "corruption"}, {"message", f.message}});
    }
    return record;
}

void PrintCheck(const CheckReport &report) {
    for (const CheckFinding &f : report.findings) {
        std::printf("%s at offset %llu (%s): %s\n", f.leak ? "Leak" : "ERROR", static_cast<unsigned long long>(f.offset),
                    Hex(f.offset).c_str(), f.message.c_str());
    }
    if (report.findings.empty()) {
        std::printf("No errors were found on the image.\n");
    } else {
        std::printf("%u corruptions and %u leaks were found on the image.\n", report.summary.corruptions, report.summary.leaks);
    }
}

void AddCheckCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<CheckOptions>();
    CLI::App *command = app.add_subcommand(
        "check", "Check an image read-only; exit 0 clean, 2 corruption found, 3 only leaked space");
    command->add_option("FILE", options->file, "Image file")->required();
    AddJsonOptions(command, options->json);
    AddForceShareOption(command, options->force_share);
    command
        ->add_option("-r,--repair", options->repair,
                     "Repair what has exactly one sound fix first (as 'qlvhd repair'), then check the result; as "
                     "qemu-img's -r all, and -r leaks repairs only an image whose only fault is leaked space")
        ->expected(0, 1)
        ->default_str("all")
        ->check(CLI::IsMember({"all", "leaks"}));
    command->callback([options, &status] {
        if (!options->repair.empty()) {
            status = RunCheckRepair(*options);
            return;
        }
        const bool shared = ReadShared(options->file, options->force_share);
        // Findings about a file that is no VHD at all would only repeat that.
        RequireVhd(options->file, shared);
        const CheckReport report = RunCheck(options->file, shared);
        if (options->json) {
            std::printf("%s\n", CheckJson(options->file, report).dump(2).c_str());
        } else {
            PrintCheck(report);
        }
        status = report.ExitStatus();
    });
}

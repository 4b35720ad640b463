// qlvhd repair (and check --repair): mends what has exactly one sound fix,
// says what it did, then reports the check of the result.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "tools/check_report.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/tool_error.h"

namespace {

using Json = nlohmann::ordered_json;

// The help gives exit status 2 for corruption left as well as for a refusal, so a script that must
// tell them apart needs the "refused" field of the JSON.
constexpr int kRefused = 2;

// RunRepairCommand fills this by position, and json and dry_run are both bool: swapping the two
// fields would still compile, and would turn a dry run into a real repair.
struct RepairOptions {
    std::string file;
    bool json = false;
    bool dry_run = false;
};

// One repair kept past the callback that reported it. The message is a string of its own, so
// printing after QlVhdRepair has returned does not depend on how long the library keeps its text.
struct Repair {
    uint32_t code = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string message;
};

const char *ActionName(uint32_t code) {
    switch (code) {
        case QLVHD_REPAIRED_BAT_ENTRY: return "bat-entry-cleared";
        case QLVHD_REPAIRED_FILE_EXTENDED: return "file-extended";
        case QLVHD_REPAIRED_FOOTER_COPY: return "footer-copy-rebuilt";
        case QLVHD_REPAIRED_TRAILING_FOOTER: return "trailing-footer-rebuilt";
        case QLVHD_REPAIRED_CUT: return "cut";
        case QLVHD_REPAIRED_HEADER_CHECKSUM: return "header-checksum";
        case QLVHD_REPAIRED_LEAK: return "leaked-space-returned";
        case QLVHD_REPAIRED_FOOTER_CHECKSUM: return "footer-checksum";
        case QLVHD_REPAIRED_COMMIT_FINISHED: return "commit-finished";
        default: return "other";
    }
}

// Each text is the first half of a sentence that Refuse finishes with "; the file was not
// changed", hence no full stop.
const char *RefusalReason(uint32_t refusal) {
    switch (refusal) {
        case QLVHD_REPAIR_NO_SOUND_FOOTER: return "neither footer copy is sound, so nothing says what the image is";
        case QLVHD_REPAIR_HEADER_UNREADABLE: return "its dynamic header (or the BAT it names) cannot be read";
        default: return "it cannot be repaired";
    }
}

// The context must be the address of a std::vector<Repair>, as Run passes it; the cast cannot
// check that.
void Collect(void *context, const QlVhdRepairAction *action) {
    static_cast<std::vector<Repair> *>(context)->push_back({action->code, action->offset, action->length, action->text});
}

// Why the repair stopped: a refusal changed nothing; an interrupted commit
// that could not be finished is said as commit would say it, with the record.
std::string StopReason(const RepairOptions &options, const QlVhdRepairSummary &summary, const QlStatus &status) {
    if (summary.refusal != QLVHD_REPAIR_COMMIT_UNFINISHED) {
        return std::string(RefusalReason(summary.refusal)) + "; the file was not changed";
    }
    char parent[4096];
    const bool found = QlVhdFindParent(options.file.c_str(), parent, sizeof parent).code == 0 && parent[0] != '\0';
    return "a commit into '" + std::string(found ? parent : "its parent") + "' was interrupted; run qlvhd commit again (" +
           DescribeStatus(status) + ")";
}

int Refuse(const RepairOptions &options, const QlVhdRepairSummary &summary, const QlStatus &status) {
    const std::string reason = StopReason(options, summary, status);
    if (options.json) {
        std::printf("%s\n", Json{{"file", options.file}, {"refused", true}, {"reason", reason}}.dump(2).c_str());
    }
    std::fprintf(stderr, "qlvhd: cannot repair '%s': %s\n", options.file.c_str(), reason.c_str());
    return kRefused;
}

// The lines come from the collected list and the totals from the library's summary; an empty list
// alone decides that nothing needed repair.
void PrintHuman(const RepairOptions &options, const std::vector<Repair> &repairs, const QlVhdRepairSummary &summary) {
    const char *verb = options.dry_run ? "Would repair" : "Repaired";
    for (const Repair &r : repairs) {
        std::printf("%s at offset %llu (%s): %s\n", verb, static_cast<unsigned long long>(r.offset), Hex(r.offset).c_str(),
                    r.message.c_str());
    }
    if (repairs.empty()) {
        std::printf("Nothing to repair.\n");
    } else {
        std::printf("%u repairs %s; %llu bytes of data lost, %llu bytes cut.\n", summary.actions,
                    options.dry_run ? "to make" : "made", static_cast<unsigned long long>(summary.bytes_lost),
                    static_cast<unsigned long long>(summary.bytes_cut));
    }
}

// Json is the ordered kind, so the fields print in the order they are added here. The check result
// is nested under "check" to keep the output a single object.
Json RepairJson(const RepairOptions &options, const std::vector<Repair> &repairs, const QlVhdRepairSummary &summary,
                const CheckReport &check) {
    Json record{{"file", options.file}, {"dry_run", options.dry_run}, {"repairs", Json::array()}};
    for (const Repair &r : repairs) {
        record["repairs"].push_back({{"offset", r.offset}, {"length", r.length}, {"action", ActionName(r.code)}, {"message", r.message}});
    }
    record["blocks_cleared"] = summary.blocks_cleared;
    record["bytes_lost"] = summary.bytes_lost;
    record["bytes_cut"] = summary.bytes_cut;
    record["check"] = CheckJson(options.file, check);
    return record;
}

int Run(const RepairOptions &options) {
    std::vector<Repair> repairs;
    QlVhdRepairSummary summary{};
    const uint32_t flags = options.dry_run ? QLVHD_REPAIR_DRY_RUN : 0;
    const QlStatus status = QlVhdRepair(options.file.c_str(), flags, Collect, &repairs, &summary);
    if (status.code != 0 && summary.refusal != QLVHD_REPAIR_DONE) return Refuse(options, summary, status);
    ThrowOnFailure(status, "repair", options.file);
    const CheckReport check = RunCheck(options.file);
    if (options.json) {
        std::printf("%s\n", RepairJson(options, repairs, summary, check).dump(2).c_str());
    } else {
        PrintHuman(options, repairs, summary);
        PrintCheck(check);
    }
    return check.ExitStatus();
}

}  // namespace

int RunRepairCommand(const std::string &file, bool json, bool dry_run) { return Run({file, json, dry_run}); }

void AddRepairCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<RepairOptions>();
    CLI::App *command = app.add_subcommand(
        "repair",
        "Repair what has exactly one sound fix (footers, bytes past the last block, BAT entries outside the file or in "
        "the metadata, whose data is then lost, a Checksum that is the only fault, an interrupted commit into the "
        "parent), then check the result; exit 0 clean, 2 corruption left or refused, 3 only leaked space left, 1 error");
    command->add_option("FILE", options->file, "Image file (changed in place; nobody else may have it open)")->required();
    AddJsonOptions(command, options->json);
    command->add_flag("-n,--dry-run", options->dry_run, "Only say what would be repaired; change nothing");
    command->callback([options, &status] { status = Run(*options); });
}

// qlvhd info: what an image is, from its footer, header, BAT and locators.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/output.h"
#include "tools/qemu_sizing.h"
#include "tools/tool_error.h"
#include "tools/units.h"
#include "tools/vhd_layout.h"

namespace {

using Json = nlohmann::ordered_json;

// Describes one image, or with --chain the whole parent chain, in two steps: ImageRecord gathers
// the facts into a JSON record, then RunInfo either dumps the records or has PrintImage write them
// as text. The text is read back from the record, so a key renamed in ImageRecord or ParentRecord
// must be renamed in PrintImage or PrintParent too. The exit status follows from the record's
// "problems" list alone; a parent that is not found or does not match is reported but leaves it at
// 0.
struct InfoOptions {
    std::string file;
    bool json = false;
    bool chain = false;
    bool force_share = false;
};

// Exit status of an image that is described but damaged.
constexpr int kDamaged = 2;

// Seconds between 1970-01-01 and 2000-01-01, where VHD Time Stamps count from.
// "2026-01-02T03:04:05Z"
std::string Iso8601(uint32_t time_stamp) {
    // Room for the 20 characters of the form above and the closing NUL; no length is passed along,
    // so the array must be large enough by itself.
    char text[21];
    QlVhdFormatTimeStampIso(time_stamp, text);
    return text;
}

// Bytes the file takes on disk (its allocated blocks), as qemu-img's "disk size";
// a block device is taken whole by the image.
uint64_t DiskSize(const std::string &path, uint64_t file_size) {
    if (QlVhdRawPathKind(path.c_str()) == QLVHD_PATH_BLOCK_DEVICE) return file_size;
    uint64_t size = 0;
    return QlVhdRawAllocatedSize(path.c_str(), &size).code == 0 ? size : 0;
}

// What is wrong with an image that can still be described.
Json Problems(const VhdLayout &layout) {
    Json problems = Json::array();
    const QlVhdFileInfo &info = layout.info();
    // Both parts must hold: the footer in use is the copy at the head, and the one at the end is
    // not valid. Otherwise the array stays empty, which RunInfo takes as an undamaged image.
    if (info.footer_is_head != 0 && info.trailing.valid == 0) {
        problems.push_back(std::string(info.trailing.cookie_ok == 0 ? "the trailing footer is missing or overwritten"
                                                                     : "the trailing footer's checksum is wrong") +
                           ": shown from the copy at offset 0; the library will not open the image until "
                           "'qlvhd repair' rebuilds it");
    }
    return problems;
}

// The major number is in the high 16 bits and the minor in the low 16: 0x00050003 becomes "5.3".
std::string VersionText(uint32_t version) {
    return std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
}

Json LocatorRecord(const VhdLocatorEntry &entry) {
    // Locators are numbered from 1 in the output, in JSON and text alike: entry index 0 is shown
    // as 1.
    return Json{{"index", entry.index + 1}, {"code", entry.code},     {"offset", entry.offset},
                {"length", entry.length},   {"space", entry.space},   {"path", entry.path}};
}

// Where the parent is and whether it is the image the child was made over.
Json ParentRecord(const VhdLayout &child) {
    const QlVhdHeaderInfo &header = child.header();
    // The parent's time stamp goes in under four keys, as text and as seconds, each in a short and
    // a long name. All four come from the same header field and have to stay in step.
    Json record{{"unique_id", FormatUuid(header.parent_unique_id)},
                {"time_stamp", FormatTimeStamp(header.parent_time_stamp)},
                {"time_stamp_seconds", header.parent_time_stamp},
                {"parent_modified_utc", Iso8601(header.parent_time_stamp)},
                {"parent_modified_seconds_since_2000", header.parent_time_stamp},
                {"unicode_name", child.parent_name()},
                {"locators", Json::array()}};
    for (const VhdLocatorEntry &entry : child.locators) record["locators"].push_back(LocatorRecord(entry));
    QlStatus status{};
    // An empty result means that no candidate was accepted as the parent; status then holds the
    // reason, used below if ExplainParent has none.
    const std::string taken = FindParent(child, &status);
    // With no accepted parent, a candidate that merely exists is still named, so that the user can
    // tell a wrong parent from an absent one.
    const std::string path = taken.empty() ? FirstExistingCandidate(child) : taken;
    // The key is present in either case, null when there is no file to name; PrintParent tests for
    // that null.
    record["path"] = path.empty() ? Json() : Json(path);
    record["matches"] = !taken.empty();
    // "problem" exists only when "matches" is false, and PrintParent reads it only then.
    if (taken.empty()) {
        const std::string problem = ExplainParent(child);
        record["problem"] = problem.empty() ? DescribeStatus(status) : problem;
    }
    return record;
}

Json ImageRecord(const VhdLayout &layout) {
    const QlVhdFooterInfo &footer = layout.footer();
    Json record{{"file", layout.path()}, {"kind", KindName(layout.disk_type)}, {"virtual_size", layout.current_size},
                {"file_size", layout.file_size}, {"disk_size", DiskSize(layout.path(), layout.file_size)}};
    if (layout.sparse()) {
        record["block_size"] = layout.block_size;
        record["blocks_allocated"] = layout.allocated_blocks();
        record["blocks_total"] = layout.max_table_entries;
    }
    record["creator_application"] = FourCc(footer.creator_application);
    record["creator_version"] = VersionText(footer.creator_version);
    record["creator_host"] = FourCc(footer.creator_host);
    record["time_stamp"] = FormatTimeStamp(footer.time_stamp);
    record["time_stamp_seconds"] = footer.time_stamp;
    record["modified_utc"] = Iso8601(footer.time_stamp);
    record["modified_seconds_since_2000"] = footer.time_stamp;
    record["unique_id"] = FormatUuid(footer.unique_id);
    record["geometry"] = Json{{"cylinders", footer.cylinders},
                              {"heads", footer.heads},
                              {"sectors_per_track", footer.sectors_per_track},
                              {"size", GeometryBytes(footer)}};
    record["saved_state"] = footer.saved_state != 0;
    if (layout.differencing()) record["parent"] = ParentRecord(layout);
    record["problems"] = Problems(layout);
    return record;
}

void PrintParent(const Json &parent) {
    std::printf("parent unique id: %s\n", parent["unique_id"].get<std::string>().c_str());
    std::printf("parent time stamp: %s\n", parent["time_stamp"].get<std::string>().c_str());
    std::printf("parent name: %s\n", parent["unicode_name"].get<std::string>().c_str());
    for (const Json &entry : parent["locators"]) {
        std::printf("parent locator %d: %s at %llu, %u of %u bytes: %s\n", entry["index"].get<int>(),
                    entry["code"].get<std::string>().c_str(), entry["offset"].get<unsigned long long>(),
                    entry["length"].get<unsigned>(), entry["space"].get<unsigned>(),
                    entry["path"].get<std::string>().c_str());
    }
    // Three outcomes: accepted, no file at all, or a file that is not the right parent. The null
    // test must come before the last branch, because get<std::string>() throws on a null value.
    if (parent["matches"].get<bool>()) {
        std::printf("parent: %s (matches)\n", parent["path"].get<std::string>().c_str());
    } else if (parent["path"].is_null()) {
        std::printf("parent: not found: %s\n", parent["problem"].get<std::string>().c_str());
    } else {
        std::printf("parent: %s (does not match: %s)\n", parent["path"].get<std::string>().c_str(),
                    parent["problem"].get<std::string>().c_str());
    }
}

// qemu_size: what qemu takes the image's disk to be.
void PrintImage(const Json &record, uint64_t qemu_size) {
    std::printf("image: %s\n", record["file"].get<std::string>().c_str());
    std::printf("kind: %s\n", record["kind"].get<std::string>().c_str());
    std::printf("virtual size: %s\n", FormatBytes(record["virtual_size"]).c_str());
    std::printf("file size: %s\n", FormatBytes(record["file_size"]).c_str());
    std::printf("disk size: %s\n", FormatBytes(record["disk_size"]).c_str());
    if (record.contains("block_size")) {
        std::printf("block size: %s\n", FormatBytes(record["block_size"]).c_str());
        std::printf("blocks allocated: %llu of %llu\n", record["blocks_allocated"].get<unsigned long long>(),
                    record["blocks_total"].get<unsigned long long>());
    }
    std::printf("creator: \"%s\" version %s on \"%s\"\n", record["creator_application"].get<std::string>().c_str(),
                record["creator_version"].get<std::string>().c_str(), record["creator_host"].get<std::string>().c_str());
    std::printf("time stamp: %s\n", record["time_stamp"].get<std::string>().c_str());
    std::printf("unique id: %s\n", record["unique_id"].get<std::string>().c_str());
    const Json &geometry = record["geometry"];
    std::printf("geometry: %d/%d/%d (cylinders/heads/sectors per track)\n", geometry["cylinders"].get<int>(),
                geometry["heads"].get<int>(), geometry["sectors_per_track"].get<int>());
    const uint64_t virtual_size = record["virtual_size"];
    if (qemu_size != virtual_size) {
        std::printf("note: qemu-img sizes this image by its geometry, as %llu bytes instead of %llu, and copies only "
                    "that much; give it --image-opts driver=vpc,force_size_calc=current_size,file.filename=%s\n",
                    static_cast<unsigned long long>(qemu_size), static_cast<unsigned long long>(virtual_size),
                    record["file"].get<std::string>().c_str());
    }
    std::printf("saved state: %s\n", record["saved_state"].get<bool>() ? "yes" : "no");
    if (record.contains("parent")) PrintParent(record["parent"]);
    for (const Json &problem : record["problems"]) std::printf("problem: %s\n", problem.get<std::string>().c_str());
}

// Exit status: 0, or 2 when an image described has problems.
int RunInfo(const InfoOptions &options) {
    const bool shared = ReadShared(options.file, options.force_share);
    RequireVhd(options.file, shared, "describe");  // in check's words, not as a missing footer
    const std::vector<VhdLayout> chain = ReadChain(options.file, ChainMode::kLenient, shared);
    Json records = Json::array();
    int status = 0;
    for (size_t i = 0; i < (options.chain ? chain.size() : 1); ++i) {
        records.push_back(ImageRecord(chain[i]));
        if (!records.back()["problems"].empty()) status = kDamaged;
    }
    if (options.json) {
        std::printf("%s\n", (options.chain ? records : records[0]).dump(2).c_str());
        return status;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0) std::printf("\n");
        PrintImage(records[i], QemuVirtualSize(chain[i].footer()));
    }
    return status;
}

}  // namespace

void AddInfoCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App *command = app.add_subcommand(
        "info", "Show an image's kind, sizes, allocation, identity and parent; exit 0, 2 when it is damaged");
    command->add_option("FILE", options->file, "Image file")->required();
    AddJsonOptions(command, options->json);
    command->add_flag("--chain,--backing-chain", options->chain,
                      "Describe every image down the parent chain (--backing-chain: qemu-img's name)");
    AddForceShareOption(command, options->force_share);
    command->callback([options, &status] { status = RunInfo(*options); });
}

// qlvhd.info and qlvhd.check: an image file as it lies on disk (the records
// of `qlvhd info --json`) and the library's structure check, as dicts.
#include "python/src/inspect.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "python/src/errors.h"
#include "python/src/image.h"
#include "qlvhd/qlvhd_ops.h"

namespace py = pybind11;

namespace qlvhd_py {
namespace {

// Deepest chain a walk follows, as open does.
constexpr size_t kMaxChainDepth = 256;

// Lets the unique_ptr close an inspection on every way out, including when a pybind11 call throws
// while a record is half built.
struct InspectionCloser {
    void operator()(QlVhdInspection *inspection) const noexcept { QlVhdInspectClose(inspection); }
};
using Inspection = std::unique_ptr<QlVhdInspection, InspectionCloser>;

// Hands the status back without raising, so a chain walk can end quietly at a bad parent;
// InspectFile is the raising form. The handle goes to its owner whatever the status is, and
// resetting closes the one held before.
QlStatus InspectQuietly(const std::string &path, Inspection *out) {
    QlVhdInspection *inspection = nullptr;
    QlStatus status{};
    {
        py::gil_scoped_release release;
        QlVhdClearLastError();
        status = QlVhdInspect(path.c_str(), &inspection);
    }
    out->reset(inspection);
    return status;
}

Inspection InspectFile(const std::string &path) {
    Inspection inspection;
    Check(InspectQuietly(path, &inspection), "inspect", path);
    return inspection;
}

std::string Uuid(const uint8_t *bytes) {
    // Room for the 36 characters of a UUID in text form and the terminator.
    char text[37];
    QlVhdFormatUuid(bytes, text);
    return text;
}

std::string TimeStamp(uint32_t seconds) {
    char text[32];
    QlVhdFormatTimeStamp(seconds, text);
    return text;
}

std::string FourCc(const uint8_t *bytes) {
    char text[17];
    QlVhdFormatFourCc(bytes, text);
    return text;
}

std::string Iso8601(uint32_t time_stamp) {
    char text[21];
    QlVhdFormatTimeStampIso(time_stamp, text);
    return text;
}

// Bytes the file takes on disk (its allocated blocks), as qemu-img's "disk size".
uint64_t DiskSize(const std::string &path) {
    try {
        // st_blocks counts units of 512 bytes whatever the block size of the file system. The path
        // goes in as bytes, so no decoding can change it.
        return py::module_::import("os").attr("stat")(py::bytes(path)).attr("st_blocks").cast<uint64_t>() * 512;
    } catch (const py::error_already_set &) {
        // Covers a failed stat as well as a platform without st_blocks. The size is extra
        // information and should not make the whole record fail, so 0 can also mean unknown.
        return 0;
    }
}

// What is wrong with an image that can still be described.
py::list Problems(const QlVhdFileInfo &info) {
    py::list problems;
    // Both conditions are needed: the description came from the copy at the start of the file, and
    // the footer at its end is not valid.
    if (info.footer_is_head != 0 && info.trailing.valid == 0) {
        // A bad cookie means no footer was recognized at the end; a good cookie in an invalid
        // footer is reported as a wrong checksum.
        problems.append(std::string(info.trailing.cookie_ok == 0 ? "the trailing footer is missing or overwritten"
                                                                 : "the trailing footer's checksum is wrong") +
                        ": shown from the copy at offset 0; the library will not open the image until "
                        "'qlvhd repair' rebuilds it");
    }
    return problems;
}

std::string KindName(uint32_t disk_type) {
    switch (disk_type) {
    case QLVHD_DISK_FIXED: return "fixed";
    case QLVHD_DISK_DYNAMIC: return "dynamic";
    case QLVHD_DISK_DIFFERENCING: return "differencing";
    // Keeps the number in the text, so an unexpected type can still be told from others.
    default: return "unknown (Disk Type " + std::to_string(disk_type) + ", read as dynamic)";
    }
}

// The reference points into info, so it must not outlive the inspection that info belongs to.
const QlVhdFooterInfo &Footer(const QlVhdFileInfo &info) { return info.footer_is_head ? info.head : info.trailing; }

bool Exists(const std::string &path) {
    return py::module_::import("os").attr("path").attr("exists")(py::bytes(path)).cast<bool>();
}

// First parent candidate that exists; empty when none does.
std::string FirstExistingCandidate(QlVhdInspection *child) {
    // Tests existence only, in the order the library lists the candidates. The file found may be a
    // different image, which is why ParentRecord uses it just for display.
    const uint32_t count = QlVhdInspectInfo(child)->parent_candidate_count;
    for (uint32_t n = 0; n < count; ++n) {
        const std::string candidate = QlVhdInspectParentCandidate(child, n);
        if (Exists(candidate)) return candidate;
    }
    return {};
}

// The file open takes as the parent (identity checked); empty, with the open's record, when none is.
std::string FindParent(const std::string &child, QlStatus *status) {
    constexpr uint32_t kMaxParentPath = 8192;
    // The vector starts zeroed. The result is read from it only on success, so an empty string is
    // the sign for "no parent", and the reason is then in status.
    std::vector<char> parent(kMaxParentPath);
    {
        py::gil_scoped_release release;
        QlVhdClearLastError();
        *status = QlVhdFindParent(child.c_str(), parent.data(), kMaxParentPath);
    }
    return status->code == 0 ? std::string(parent.data()) : std::string();
}

// Why no file is the parent: the files looked at and what each was; "" when that is not the reason.
std::string ExplainParent(const std::string &child) {
    // Zeroed at the start, so a call that writes nothing yields the empty string. Its status is
    // dropped because the text alone decides what the caller does.
    std::vector<char> reason(4096);
    {
        py::gil_scoped_release release;
        QlVhdClearLastError();
        (void)QlVhdExplainParent(child.c_str(), reason.data(), static_cast<uint32_t>(reason.size()));
    }
    return reason.data();
}

py::dict ParentRecord(QlVhdInspection *child, const std::string &child_path) {
    const QlVhdFileInfo &info = *QlVhdInspectInfo(child);
    py::dict record;
    // Identity and time come from the child's header: what the child expects of its parent, not
    // what a file on disk holds.
    record["unique_id"] = Uuid(info.header.parent_unique_id);
    record["time_stamp"] = TimeStamp(info.header.parent_time_stamp);
    record["time_stamp_seconds"] = info.header.parent_time_stamp;
    record["parent_modified_utc"] = Iso8601(info.header.parent_time_stamp);
    record["parent_modified_seconds_since_2000"] = info.header.parent_time_stamp;
    record["unicode_name"] = py::str(QlVhdInspectParentName(child));
    py::list locators;
    for (uint32_t n = 0; n < info.locator_count; ++n) {
        QlVhdLocatorInfo entry{};
        // A locator that cannot be read raises with the child's path, and no partial record is
        // returned.
        Check(QlVhdInspectLocator(child, n, &entry), "inspect", child_path);
        py::dict locator;
        // Shown counting from 1, so the library's entry 0 appears as 1.
        locator["index"] = entry.index + 1;
        locator["code"] = FourCc(entry.platform_code);
        locator["offset"] = entry.data_offset;
        locator["length"] = entry.data_length;
        locator["space"] = entry.data_space;
        locator["path"] = py::str(entry.path);
        locators.append(locator);
    }
    record["locators"] = locators;
    QlStatus status{};
    // Kept apart from path, because only a parent the library accepted may set matches.
    const std::string taken = FindParent(child_path, &status);
    // With no accepted parent, path names the first candidate that exists, so a record can hold a
    // path together with matches False and a problem. If no candidate exists either, path is None.
    const std::string path = taken.empty() ? FirstExistingCandidate(child) : taken;
    record["path"] = path.empty() ? py::object(py::none()) : py::object(FsDecode(path));
    record["matches"] = !taken.empty();
    if (taken.empty()) {
        const std::string problem = ExplainParent(child_path);
        // The explanation names the files looked at and is preferred; the status text from
        // FindParent stands in when there is none.
        record["problem"] = problem.empty() ? DescribeStatus(status) : problem;
    }
    return record;
}

py::dict ImageRecord(QlVhdInspection *inspection, const std::string &path) {
    const QlVhdFileInfo &info = *QlVhdInspectInfo(inspection);
    // The creator, time, id and geometry fields below come from this one footer, so they describe
    // the same copy.
    const QlVhdFooterInfo &footer = Footer(info);
    py::dict record;
    record["file"] = FsDecode(path);
    record["kind"] = KindName(info.disk_type);
    record["virtual_size"] = info.current_size;
    record["file_size"] = info.file_size;
    record["disk_size"] = DiskSize(path);
    // Only sparse images get the three block fields, so callers must expect the keys to be absent.
    // An invalid header gives 0 for the two values taken from it.
    if (info.sparse) {
        record["block_size"] = info.header.valid ? info.header.block_size : 0;
        record["blocks_allocated"] = info.blocks_allocated;
        record["blocks_total"] = info.header.valid ? info.header.max_table_entries : 0;
    }
    record["creator_application"] = FourCc(footer.creator_application);
    // The high 16 bits are the major number and the low 16 the minor: 0x00050003 becomes "5.3".
    record["creator_version"] = std::to_string(footer.creator_version >> 16) + "." + std::to_string(footer.creator_version & 0xFFFF);
    record["creator_host"] = FourCc(footer.creator_host);
    record["time_stamp"] = TimeStamp(footer.time_stamp);
    record["time_stamp_seconds"] = footer.time_stamp;
    record["modified_utc"] = Iso8601(footer.time_stamp);
    record["modified_seconds_since_2000"] = footer.time_stamp;
    record["unique_id"] = Uuid(footer.unique_id);
    py::dict geometry;
    geometry["cylinders"] = footer.cylinders;
    geometry["heads"] = footer.heads;
    geometry["sectors_per_track"] = footer.sectors_per_track;
    // The first factor is widened before multiplying: 65535 cylinders, 16 heads and 255 sectors
    // give 136899993600 bytes, far above 32 bits. The result can differ from virtual_size.
    geometry["size"] = uint64_t{footer.cylinders} * footer.heads * footer.sectors_per_track * 512;  // what qemu-img sizes by
    record["geometry"] = geometry;
    record["saved_state"] = footer.saved_state != 0;
    // Other kinds have no parent key at all, rather than a None.
    if (info.disk_type == QLVHD_DISK_DIFFERENCING) record["parent"] = ParentRecord(inspection, path);
    record["problems"] = Problems(info);
    return record;
}

// An image that cannot be described raises what the library's open says of it.
void RequireUsable(QlVhdInspection *inspection, const std::string &path) {
    // An empty reason means the image can be described, and the function returns without opening
    // it.
    const std::string reason = QlVhdInspectUnusable(inspection);
    if (reason.empty()) return;
    // Read-only and buffered, with 0 cache units: the open serves only to get a status record with
    // a code.
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, 1, 0};
    QlVhdImage *image = nullptr;
    QlStatus status{};
    {
        py::gil_scoped_release release;
        QlVhdClearLastError();
        status = QlVhdOpen(path.c_str(), &options, &image);
        // Closed in either case, as the handle is of no use here. The status was copied before, so
        // Check still sees the result of the open.
        QlVhdClose(image);
    }
    Check(status, "info (" + reason + ")", path);
    // Reached if the open succeeded although a reason was given; an unusable image thus raises in
    // either case.
    throw py::value_error("info: " + reason);
}

// The next image of a chain, or nothing where a lenient walk ends: no file
// is the parent, or it is unusable or seen before.
Inspection NextInChain(const std::string &child, std::string *parent_path,
                       std::vector<std::pair<uint64_t, uint64_t>> *seen) {
    // The status is dropped: why the walk ended can be read in the parent entry of the last
    // record.
    QlStatus status{};
    *parent_path = FindParent(child, &status);
    Inspection parent;
    // The order matters: an empty path must not be inspected, and the depth test comes before
    // another file is opened. The list includes the top image, so a walk gives at most 256
    // records.
    if (parent_path->empty() || seen->size() >= kMaxChainDepth || InspectQuietly(*parent_path, &parent).code != 0) return {};
    const QlVhdFileInfo &info = *QlVhdInspectInfo(parent.get());
    const std::pair<uint64_t, uint64_t> id{info.file_id[0], info.file_id[1]};
    // Stops a loop of parents: for A to B to A the list holds A and B, the second A matches, and
    // the walk ends with two records. Images are compared by file id, not by path.
    if (std::find(seen->begin(), seen->end(), id) != seen->end()) return {};
    if (!std::string(QlVhdInspectUnusable(parent.get())).empty()) return {};
    // Only an accepted parent is remembered; the rejected ones have ended the walk already.
    seen->push_back(id);
    return parent;
}

// Holds its own copy of the text, so it does not depend on the pointer inside finding once the
// callback has returned.
struct CollectedFinding {
    QlVhdFinding finding;
    std::string text;
};

// Runs while CheckImage has released the GIL, so it must not create or touch Python objects. It
// only appends to the vector behind context; a missing text becomes an empty string.
void Collect(void *context, const QlVhdFinding *finding) {
    static_cast<std::vector<CollectedFinding> *>(context)->push_back({*finding, finding->text ? finding->text : ""});
}

py::object StatusRecord(const QlStatus &status) {
    // A finding without a failed call behind it has code 0 and shows None in Python.
    if (status.code == 0) return py::none();
    py::dict record;
    record["code"] = status.code;
    record["os_error"] = status.has_os_error ? py::object(py::int_(status.os_error)) : py::object(py::none());
    record["module"] = std::string(status.file, strnlen(status.file, sizeof(status.file)));
    record["line"] = status.line;
    return record;
}

const char *ResultName(uint32_t result) {
    switch (result) {
    case QLVHD_CHECK_CLEAN: return "clean";
    case QLVHD_CHECK_LEAKED: return "leaked";
    // A value other than clean or leaked counts as corrupt, so an unknown result does not pass for
    // a good one.
    default: return "corrupt";
    }
}

}  // namespace

py::object Info(py::handle path_object, bool chain) {
    const std::string path = FsPath(path_object);
    Inspection top = InspectFile(path);
    // Only the file the caller named has to be usable; an unusable parent ends the chain walk
    // instead of raising.
    RequireUsable(top.get(), path);
    // Without chain the result is a single dict; with it, a list that starts at the named image,
    // even when that list has one entry.
    if (!chain) return ImageRecord(top.get(), path);
    py::list records;
    const QlVhdFileInfo &info = *QlVhdInspectInfo(top.get());
    // Starts with the top image's own id, so a parent link leading back to it is noticed.
    std::vector<std::pair<uint64_t, uint64_t>> seen{{info.file_id[0], info.file_id[1]}};
    std::string current_path = path;
    // The move hands the open inspection over without closing it.
    Inspection current = std::move(top);
    while (current) {
        records.append(ImageRecord(current.get(), current_path));
        // Any other kind has no parent to look for, and its record is the last.
        if (QlVhdInspectInfo(current.get())->disk_type != QLVHD_DISK_DIFFERENCING) break;
        std::string parent_path;
        // The assignment closes the child's inspection once the parent's is open. An empty result
        // ends the loop, and the new path is then not used.
        current = NextInChain(current_path, &parent_path, &seen);
        current_path = parent_path;
    }
    return records;
}

py::dict CheckImage(py::handle path_object) {
    const std::string path = FsPath(path_object);
    // Filled by Collect during the check and turned into dicts only afterwards, when the GIL is
    // held again.
    std::vector<CollectedFinding> findings;
    QlVhdCheckSummary summary{};
    QlStatus status{};
    {
        py::gil_scoped_release release;
        QlVhdClearLastError();
        status = QlVhdCheck(path.c_str(), Collect, &findings, &summary);
    }
    // A check that failed as a whole raises, and the findings gathered so far are dropped.
    // Findings alone do not raise; they are returned.
    Check(status, "check", path);
    py::list list;
    for (const CollectedFinding &entry : findings) {
        py::dict record;
        const bool leak = entry.finding.kind == QLVHD_FINDING_LEAK;
        // A kind other than leak is reported as corruption, in line with ResultName.
        record["kind"] = leak ? "leak" : "corruption";
        record["code"] = entry.finding.code;
        record["offset"] = entry.finding.offset;
        record["length"] = entry.finding.length;
        // If a failed call led to the finding, its description follows the text after a colon, and
        // the status key holds the same record in parts.
        record["message"] = entry.finding.status.code != 0 ? entry.text + ": " + DescribeStatus(entry.finding.status) : entry.text;
        record["status"] = StatusRecord(entry.finding.status);
        list.append(record);
    }
    py::dict result;
    result["file"] = FsDecode(path);
    result["result"] = ResultName(summary.result);
    result["corruptions"] = summary.corruptions;
    result["leaks"] = summary.leaks;
    result["leaked_bytes"] = summary.leaked_bytes;
    result["findings"] = list;
    return result;
}

}  // namespace qlvhd_py

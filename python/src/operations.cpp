// Whole-image operations: repair and set-parent, run with the GIL released.
#include "python/src/operations.h"

#include <string>
#include <vector>

#include "python/src/errors.h"
#include "python/src/image.h"
#include "qlvhd/qlvhd_ops.h"

namespace py = pybind11;

namespace qlvhd_py {
namespace {

// Collects texts the library hands to a callback, valid only during it.
struct Action {
    uint32_t code;
    uint64_t offset;
    uint64_t length;
    std::string text;
};

// Runs inside QlVhdRepair while the GIL is released, so it fills plain C++ records and makes no
// Python objects; Repair turns them into dicts later. context is Repair's vector, and a null text
// becomes an empty string.
void CollectRepair(void *context, const QlVhdRepairAction *action) {
    static_cast<std::vector<Action> *>(context)->push_back(
        {action->code, action->offset, action->length, action->text ? action->text : ""});
}

// A null result means that nothing was refused. A code not listed still gets a name, so Repair
// does not mistake it for that case.
const char *RefusalName(uint32_t refusal) {
    switch (refusal) {
    case QLVHD_REPAIR_DONE: return nullptr;
    case QLVHD_REPAIR_NO_SOUND_FOOTER: return "neither footer copy is sound";
    case QLVHD_REPAIR_HEADER_UNREADABLE: return "the dynamic header, its BAT or Block Size cannot be used";
    default: return "refused";
    }
}

}  // namespace

py::dict Repair(py::handle image, bool dry_run) {
    const std::string path = FsPath(image);
    std::vector<Action> actions;
    QlVhdRepairSummary summary{};
    QlStatus status{};
    {
        py::gil_scoped_release release;
        QlVhdClearLastError();
        status = QlVhdRepair(path.c_str(), dry_run ? QLVHD_REPAIR_DRY_RUN : 0, CollectRepair, &actions, &summary);
    }
    // The reason is added only when the call failed and was refused. A failure without a refusal
    // falls through to Check, which reports it as plain "repair".
    if (const char *refusal = RefusalName(summary.refusal); status.code != 0 && refusal != nullptr) {
        RaiseStatus(status, std::string("repair (") + refusal + ")", path, py::dict());
    }
    Check(status, "repair", path);
    py::list list;
    // The GIL is held again here, so Python objects may be made; the list keeps the order in which
    // the library reported the actions.
    for (const Action &action : actions) {
        py::dict record;
        record["code"] = action.code;
        record["offset"] = action.offset;
        record["length"] = action.length;
        record["message"] = action.text;
        list.append(record);
    }
    py::dict answer;
    answer["file"] = FsDecode(path);
    answer["dry_run"] = dry_run;
    answer["actions"] = list;
    answer["blocks_cleared"] = summary.blocks_cleared;
    answer["bytes_lost"] = summary.bytes_lost;
    answer["bytes_cut"] = summary.bytes_cut;
    return answer;
}

py::dict SetParent(py::handle child, py::handle parent, bool force) {
    const std::string child_path = FsPath(child);
    const std::string parent_path =
        py::isinstance<Image>(parent) ? parent.cast<Image &>().path() : FsPath(parent);
    QlVhdSetParentResult result{};
    QlStatus status{};
    {
        py::gil_scoped_release release;
        QlVhdClearLastError();
        status = QlVhdSetParent(child_path.c_str(), parent_path.c_str(), force ? QLVHD_SET_PARENT_FORCE : 0, &result);
    }
    // A failed call with a difference flagged gets a message naming what differs; other failures
    // go to Check. With status 0 the flags raise nothing and are returned in the dict instead.
    if (status.code != 0 && (result.unique_id_differed || result.time_stamp_differed)) {
        // When both differ, just the Unique Id is named.
        const std::string which = result.unique_id_differed ? "its Unique Id" : "its Time Stamp";
        RaiseStatus(status, "set-parent (the parent is not the image the child was made over: " + which + " differs)",
                    child_path, py::dict());
    }
    Check(status, "set-parent", child_path);
    py::dict answer;
    // Comparing with 0 gives a bool, so Python sees True or False, not a number.
    answer["unique_id_differed"] = result.unique_id_differed != 0;
    answer["time_stamp_differed"] = result.time_stamp_differed != 0;
    answer["relinked"] = result.relinked != 0;
    return answer;
}

}  // namespace qlvhd_py

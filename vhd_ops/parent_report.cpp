// Why a differencing image's parent could not be taken, in one sentence,
// from the engine's own parent search (QlVhdOpenChain with a report): the same
// candidates in the same order as every open.
#include <algorithm>
#include <cstring>
#include <string>

#include "vhd_ops/vhd_ops.h"

namespace {

// QlVhdFindParent returns this when the path and its terminator do not fit; the caller's buffer
// then holds an empty string.
constexpr int32_t kQlInsufficientBuffer = -122;

const char *VerdictText(QlVhdParentVerdict verdict) {
    switch (verdict) {
        case QlVhdParentVerdict::kMissing: return "is missing";
        case QlVhdParentVerdict::kNotAFile: return "is not a regular file or block device";
        case QlVhdParentVerdict::kInChain: return "is an image of the same chain";
        case QlVhdParentVerdict::kNotVhd: return "is not a VHD that opens";
        case QlVhdParentVerdict::kOtherUniqueId: return "is a VHD with another Unique Id";
        case QlVhdParentVerdict::kOtherTimeStamp:
            return "has the child's Parent Unique Id but another Time Stamp (the parent was changed after the child "
                   "was made)";
        case QlVhdParentVerdict::kMatch: return "is the parent";
        case QlVhdParentVerdict::kCommitPending: return "is the parent, with a commit into it interrupted";
    }
    return "was looked at";
}

// Relinking helps when the parent is elsewhere or another file holds its place.
bool RelinkHelps(const QlVhdParentReport &report) {
    // One candidate with another verdict is enough, and an empty list gives false.
    return std::ranges::any_of(report.candidates, [](const QlVhdParentCandidate &candidate) {
        return candidate.verdict != QlVhdParentVerdict::kInChain && candidate.verdict != QlVhdParentVerdict::kNotAFile;
    });
}

std::string Quoted(const std::string &text) { return "'" + text + "'"; }

// For a child equal to path, parent name base.vhd and two missing candidates, this gives: its
// parent 'base.vhd' was not found; looked in '/a/base.vhd', '/b/base.vhd'; and then the set-parent
// hint.
std::string Explain(const std::string &path, const QlVhdParentReport &report) {
    std::string sentence = report.child == path ? "its parent" : "its chain breaks at " + Quoted(report.child) + ", whose parent";
    // This return has to come before all_of, which is true for an empty list and would lead to
    // "looked in" with no path behind it.
    if (report.candidates.empty()) return sentence + " is named by no parent locator and no Parent Unicode Name";
    sentence += " " + Quoted(report.parent_name) + " was not found";
    const bool all_missing = std::ranges::all_of(report.candidates, [](const QlVhdParentCandidate &candidate) {
        return candidate.verdict == QlVhdParentVerdict::kMissing;
    });
    std::string looked;
    for (const QlVhdParentCandidate &candidate : report.candidates) {
        looked += looked.empty() ? "" : ", ";
        looked += Quoted(candidate.path);
        // When all are missing, "looked in" already says so; in a mixed list each path carries its
        // own verdict.
        if (!all_missing) looked += std::string(" ") + VerdictText(candidate.verdict);
    }
    sentence += (all_missing ? "; looked in " : ": ") + looked;
    if (RelinkHelps(report)) sentence += "; 'qlvhd set-parent' links the child to its parent where it lies now";
    return sentence;
}

// The read-only open that both calls make, filling `report`.
QlStatus OpenForReport(const char *path, uint32_t flags, QlVhdParentReport *report) {
    if ((flags & ~QLVHD_OPEN_NO_LOCK) != 0) return QL_INVALID_ARG();
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 1, 1, 0};
    QlVhdOpenSwitches switches;
    switches.no_lock = (flags & QLVHD_OPEN_NO_LOCK) != 0;
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpenChain(path, &options, switches, &image, report);
    QlVhdClose(image);
    return status;
}

}  // namespace

extern "C" QLVHD_API QlStatus QlVhdExplainParentWith(const char *path, uint32_t flags, char *text, uint32_t size) {
    const QlExportedCall exported_call;
    if (path == nullptr || (text == nullptr && size != 0)) return QL_INVALID_ARG();
    if (size != 0) text[0] = '\0';
    QlVhdParentReport report;
    const QlStatus status = OpenForReport(path, flags, &report);
    if (!QlFailed(status) || report.empty() || size == 0) return status;
    const std::string sentence = Explain(path, report);
    size_t length = std::min<size_t>(sentence.size(), size - 1);
    while (length > 0 && length < sentence.size() && (static_cast<uint8_t>(sentence[length]) & 0xC0) == 0x80) {
        --length;  // not inside a character
    }
    std::memcpy(text, sentence.data(), length);
    text[length] = '\0';
    return status;
}

extern "C" QLVHD_API QlStatus QlVhdExplainParent(const char *path, char *text, uint32_t size) {
    const QlExportedCall exported_call;
    return QlVhdExplainParentWith(path, 0, text, size);
}

extern "C" QLVHD_API QlStatus QlVhdFindParentWith(const char *path, uint32_t flags, char *parent, uint32_t size) {
    const QlExportedCall exported_call;
    if (path == nullptr || parent == nullptr || size == 0) return QL_INVALID_ARG();
    parent[0] = '\0';
    QlVhdParentReport report;
    const QlStatus status = OpenForReport(path, flags, &report);
    if (report.taken.empty()) return status;
    if (report.taken.size() >= size) return QL_STATUS(kQlInsufficientBuffer);
    std::memcpy(parent, report.taken.c_str(), report.taken.size() + 1);
    return QL_SUCCESS();
}

extern "C" QLVHD_API QlStatus QlVhdFindParent(const char *path, char *parent, uint32_t size) {
    const QlExportedCall exported_call;
    return QlVhdFindParentWith(path, 0, parent, size);
}

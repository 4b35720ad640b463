/*
 * Turns library status records and the tool's own findings into ToolError messages. A record
 * becomes a short meaning followed by a tag with its code and origin, and the throwing helpers put
 * the action and the path in front. Code 0 is success and makes the status helpers return quietly,
 * so callers can wrap a library call directly.
 */
#include "tools/tool_error.h"

#include <cstring>

#include "qlvhd/qlvhd_ops.h"

namespace {

// Short readings of the status codes that image work meets.
std::string_view CodeMeaning(int32_t code) {
    switch (code) {
        case -2: return "file not found";
        case -4: return "too many open files";
        case -5: return "access denied";
        case -8: return "out of memory";
        case -13: return "invalid data";
        case -19: return "the medium is write-protected";
        case -23: return "data error";
        case -31: return "general failure";
        case -32: return "the file is in use";
        case -50: return "not supported";
        case -80: return "the file exists";
        case -87: return "invalid argument or damaged image";
        case -112: return "disk full";
        case -121: return "timed out";
        case -123: return "invalid name";
        case -170: return "the resource is busy";
        case -1113: return "the path is not valid UTF-8";
        case -1392: return "the file is corrupt";
        case -5023: return "the device is not ready";
        // A code without a reading here still shows its number through StatusTag.
        default: return "failed";
    }
}

}  // namespace

std::string StatusTag(const QlStatus &status) {
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    const std::string module(status.file, strnlen(status.file, sizeof status.file));
    return "(code " + std::to_string(status.code) + ", " + module + " line " + std::to_string(status.line) + ")";
}

std::string DescribeStatus(const QlStatus &status) { return std::string(CodeMeaning(status.code)) + " " + StatusTag(status); }

void ThrowOnOpenFailure(const QlStatus &status, const std::string &path) {
    if (status.code == 0) return;
    char reason[4096];
    (void)QlVhdExplainParent(path.c_str(), reason, sizeof reason);
    if (reason[0] != '\0') throw ToolError("cannot open '" + path + "': " + reason + " " + StatusTag(status));
    ThrowOnFailure(status, "open", path);
}

void ThrowOnFailure(const QlStatus &status, std::string_view action, const std::string &path) {
    if (status.code == 0) return;
    // For example, code -112 while writing a.vhd gives "cannot write 'a.vhd': disk full (code
    // -112, ...)".
    throw ToolError("cannot " + std::string(action) + " '" + path + "': " + DescribeStatus(status));
}

void Fail(std::string_view what, const std::string &path, std::string_view reason) {
    // Unlike ThrowOnFailure this adds no "cannot", so callers put it in what, as in "cannot
    // reach".
    throw ToolError(std::string(what) + " '" + path + "': " + std::string(reason));
}

#include "tools/tool_error.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "qlvhd/qlvhd_ops.h"
#include "tools/fs_paths.h"
#include "tools/lock_holder.h"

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

// What the path is when it is no file that can be read at any offset.
std::string_view NonFileKind(const std::string &path) {
    switch (QlVhdRawPathKind(path.c_str())) {
        case QLVHD_PATH_DIRECTORY: return "it is a directory, not an image or disk file";
        case QLVHD_PATH_CHARACTER_DEVICE:
            return "it is a character device (such as /dev/null or a terminal), not an image or disk file";
        case QLVHD_PATH_FIFO: return "it is a FIFO (named pipe): images and disks must be files or block devices";
        case QLVHD_PATH_SOCKET: return "it is a socket, not an image or disk file";
        default: return {};
    }
}

// The failure in the words of the situation where the path tells more than the code.
std::string Meaning(const QlStatus &status, const std::string &path) {
    if (status.code == -32) return InUseReason(path);
    if (status.code == -2 || status.code == -3) {
        const std::string missing = MissingFolder(path);
        if (!missing.empty()) return missing;
    }
    if (status.code == -5 || status.code == -87 || status.code == -31) {
        const std::string_view what = NonFileKind(path);
        if (!what.empty()) return std::string(what);
    }
    return std::string(CodeMeaning(status.code));
}

}  // namespace

std::string InUseReason(const std::string &path) {
    const std::string holder = LockHolder(path);
    if (holder.rfind("this command", 0) == 0) return "the file is in use: " + holder;
    const std::string who = holder.empty() ? std::string(LockTakers()) : holder;
    return "the file is in use: " + who + std::string(ReadAnywayHint());
}

std::string MissingFolder(const std::string &path) {
    const std::filesystem::path folder = PathOf(path).parent_path();
    std::error_code error;
    if (folder.empty() || std::filesystem::exists(folder, error)) return {};
    return "the folder '" + TextOf(folder) + "' does not exist";
}

std::string WhatItIs(const std::string &path) { return std::string(NonFileKind(path)); }

std::string StatusTag(const QlStatus &status) {
    // The length is bounded by the array, so a name that fills it without a terminator is not read
    // past its end.
    const std::string module(status.file, strnlen(status.file, sizeof status.file));
    return "(code " + std::to_string(status.code) + ", " + module + " line " + std::to_string(status.line) + ")";
}

std::string DescribeStatus(const QlStatus &status) { return std::string(CodeMeaning(status.code)) + " " + StatusTag(status); }

void ThrowOnOpenFailure(const QlStatus &status, const std::string &path, bool force_share) {
    if (status.code == 0) return;
    char reason[4096];
    (void)QlVhdExplainParentWith(path.c_str(), force_share ? QLVHD_OPEN_NO_LOCK : 0u, reason, sizeof reason);
    if (reason[0] != '\0') throw ToolError("cannot open '" + path + "': " + reason + " " + StatusTag(status));
    ThrowOnFailure(status, "open", path);
}

void ThrowOnFailure(const QlStatus &status, std::string_view action, const std::string &path) {
    if (status.code == 0) return;
    throw ToolError("cannot " + std::string(action) + " '" + path + "': " + Meaning(status, path) + " " + StatusTag(status));
}

void Fail(std::string_view what, const std::string &path, std::string_view reason) {
    // Unlike ThrowOnFailure this adds no "cannot", so callers put it in what, as in "cannot
    // reach".
    throw ToolError(std::string(what) + " '" + path + "': " + std::string(reason));
}

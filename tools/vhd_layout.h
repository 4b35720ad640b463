// A VHD file as it lies on disk, read through the library's inspection
// (read-only), so that info and map can show what the library's open hides
// or refuses: both footer copies, the dynamic header, the BAT, the parent
// locators and block bitmaps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"

struct VhdLocatorEntry {
    size_t index = 0;     // 0 to 7 in the header
    std::string code;     // Platform Code, printable
    uint32_t space = 0;   // Platform Data Space
    uint32_t length = 0;  // Platform Data Length
    uint64_t offset = 0;  // Platform Data Offset
    std::string path;     // the path of a "W2ku"/"W2ru" entry whose data lies in the file
};

struct InspectionCloser {
    void operator()(QlVhdInspection *inspection) const noexcept { QlVhdInspectClose(inspection); }
};
using InspectionHandle = std::unique_ptr<QlVhdInspection, InspectionCloser>;

// Inspects a file; throws "cannot open '<path>': <status>" when it cannot be
// read. Shared: without a lock, also while another process writes it.
[[nodiscard]] InspectionHandle InspectFile(const std::string &path, bool force_share = false);

struct VhdLayout {
    // Reads the file; only I/O failures throw.
    explicit VhdLayout(const std::string &path, bool force_share = false);

    InspectionHandle inspection;
    std::string file_path;
    bool force_share = false;  // read without a lock, parents too
    uint64_t file_size = 0;
    uint32_t disk_type = 0;
    uint64_t current_size = 0;
    uint32_t max_table_entries = 0;
    uint32_t block_size = 0;
    uint32_t bitmap_size = 0;
    std::vector<uint32_t> bat;  // entries that lie in the file (at most the needed ones), host order
    std::vector<VhdLocatorEntry> locators;
    std::vector<std::string> parent_candidates;  // parent paths in the order they are tried

    [[nodiscard]] const std::string &path() const { return file_path; }
    [[nodiscard]] const QlVhdFileInfo &info() const { return *QlVhdInspectInfo(inspection.get()); }
    // Footer that describes the image: the trailing one of a fixed image, else the copy at 0.
    [[nodiscard]] const QlVhdFooterInfo &footer() const { return info().footer_is_head ? info().head : info().trailing; }
    [[nodiscard]] const QlVhdHeaderInfo &header() const { return info().header; }
    [[nodiscard]] bool sparse() const { return disk_type != QLVHD_DISK_FIXED; }
    [[nodiscard]] bool differencing() const { return disk_type == QLVHD_DISK_DIFFERENCING; }
    [[nodiscard]] uint64_t allocated_blocks() const { return info().blocks_allocated; }
    [[nodiscard]] std::string parent_name() const { return QlVhdInspectParentName(inspection.get()); }
    // Why info and map cannot describe the image; empty when it can.
    [[nodiscard]] std::string Unusable() const { return QlVhdInspectUnusable(inspection.get()); }
    // In an allocated block, the run of sectors from `first` (at most `count`)
    // that share the bitmap bit of `first`; `present` tells that bit.
    [[nodiscard]] uint32_t SectorRun(uint64_t block, uint32_t first, uint32_t count, bool *present);
};

// Throws a ToolError (with the library's status where it refuses the image
// too) when the image cannot be described; an image of another format is
// named (RefuseOtherFormat).
void RequireUsable(const VhdLayout &layout);

// What a file's own bytes say it is: a VHD (a footer cookie at its end or
// start), an image of another format (its signature at the start), or neither.
struct FileFormat {
    bool vhd = false;
    const char *other = nullptr;        // "VHDX", "qcow2", ...: not a VHD, not a raw disk
    const char *qemu_format = nullptr;  // qemu-img's name of the other format
};
[[nodiscard]] FileFormat RecogniseFile(const std::string &path);
// True when the file ends or starts with a VHD footer cookie.
[[nodiscard]] bool LooksLikeVhd(const std::string &path);
// Throws "'<path>' is a VHDX image, not a VHD or raw disk: ..." with the
// qemu-img command that converts it (raw_disks: the command takes raw disks too).
[[noreturn]] void RefuseOtherFormat(const std::string &path, const FileFormat &format, bool raw_disks);
// Throws "cannot <action> '<path>': it is not a VHD image: ..." when neither footer copy nor the
// dynamic header carries its cookie (a damaged VHD keeps at least one).
void RequireVhd(const std::string &path, bool force_share, const std::string &action = "check");

// Whether to read without a lock: only with -U, and only when another process
// holds the file (then with a warning that what is read may be changing).
[[nodiscard]] bool ReadShared(const std::string &path, bool force_share);

// First parent candidate that exists, whatever its identity; empty when none does.
[[nodiscard]] std::string FirstExistingCandidate(const VhdLayout &child);
// The parent that the library takes (its own search and identity checks);
// empty, with the library's record, when none.
[[nodiscard]] std::string FindParent(const VhdLayout &child, QlStatus *status);
// The library's sentence on why no parent was taken ("" when it has none to say).
[[nodiscard]] std::string ExplainParent(const VhdLayout &child);

// A chain from the image down to its last parent. Strict: every parent must
// exist and match (what reading the disk needs); lenient: the walk stops at
// the first parent that is missing, unusable or loops back.
enum class ChainMode { kStrict, kLenient };
[[nodiscard]] std::vector<VhdLayout> ReadChain(const std::string &path, ChainMode mode, bool force_share = false);

[[nodiscard]] std::string KindName(uint32_t disk_type);
[[nodiscard]] std::string FormatUuid(const uint8_t *uuid);
// "2026-01-02 03:04:05 UTC" for a VHD Time Stamp.
[[nodiscard]] std::string FormatTimeStamp(uint32_t time_stamp);
// Four bytes as text, non-printable bytes as \xNN.
[[nodiscard]] std::string FourCc(const uint8_t *bytes);

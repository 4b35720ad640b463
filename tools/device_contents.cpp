#include "tools/device_contents.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tools/os_file.h"
#include "tools/tool_error.h"

namespace {

constexpr uint64_t kFooterSize = 512;
// Every signature below lies in the first 68 KiB (btrfs' at 64 KiB is the furthest).
constexpr uint64_t kHeadSize = 68 * 1024;

struct Signature {
    uint64_t offset;        // from the start of the device
    std::string_view bytes;
    const char *what;
};

// The more particular ones first: a FAT or NTFS boot sector also ends in a partition table's 55 AA.
constexpr std::array<Signature, 17> kSignatures = {{
    {0, "conectix", "a VHD image"},
    {1080, "\x53\xEF", "an ext2/3/4 file system"},
    {0, "XFSB", "an XFS file system"},
    {65600, "_BHRfS_M", "a btrfs file system"},
    {0, "LUKS\xBA\xBE", "a LUKS encrypted volume"},
    {512, "LABELONE", "an LVM physical volume"},
    {4096, "\xFC\x4E\x2B\xA9", "a Linux RAID member"},
    {4086, "SWAPSPACE2", "Linux swap space"},
    {4086, "SWAP-SPACE", "Linux swap space"},
    {0, "hsqs", "a squashfs file system"},
    {32769, "CD001", "an ISO 9660 file system"},
    {3, "NTFS    ", "an NTFS file system"},
    {3, "EXFAT   ", "an exFAT file system"},
    {82, "FAT32   ", "a FAT file system"},
    {54, "FAT1", "a FAT file system"},
    {512, "EFI PART", "a GPT partition table"},
    {510, "\x55\xAA", "a partition table or boot sector"},
}};

bool HasAt(std::span<const uint8_t> bytes, const Signature &signature) {
    return signature.offset + signature.bytes.size() <= bytes.size() &&
           std::memcmp(bytes.data() + signature.offset, signature.bytes.data(), signature.bytes.size()) == 0;
}

}  // namespace

std::string DeviceContents(const std::string &path) {
    OsFile device(path, OsFile::Mode::kRead);
    const uint64_t size = device.Size();
    std::vector<uint8_t> head(static_cast<size_t>(std::min(size, kHeadSize)));
    device.ReadAt(0, head);
    // A VHD on a device has its trailing footer in the last sector, its copy at 0 only when it is sparse.
    if (size >= kFooterSize) {
        std::vector<uint8_t> last(kFooterSize);
        device.ReadAt(size - kFooterSize, last);
        if (HasAt(last, kSignatures[0])) return kSignatures[0].what;
    }
    for (const Signature &signature : kSignatures) {
        if (HasAt(head, signature)) return signature.what;
    }
    return {};
}

void RefuseToOverwriteDevice(const std::string &path, bool force, std::string_view action) {
    if (force || !IsBlockDevice(path)) return;
    const std::string held = DeviceContents(path);
    if (held.empty()) return;
    Fail(action, path, "the block device holds " + held + "; give --force to lay the new image over it");
}

// What a block device already holds, told by the signatures that file
// systems, volume managers, partition tables and VHD images leave at known
// places, so that laying a new image on it never destroys one unasked.
// May call: tools/os_file (raw reads), tools/tool_error.
#pragma once

#include <string>
#include <string_view>

// A description of what the device holds ("an ext2/3/4 file system", "a VHD
// image"), or empty when no signature is found there.
[[nodiscard]] std::string DeviceContents(const std::string &path);

// Refuses (a ToolError naming the device) to `action` on a block device that
// holds something, unless forced; does nothing for other files.
void RefuseToOverwriteDevice(const std::string &path, bool force, std::string_view action);

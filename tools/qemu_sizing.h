// How qemu (and so Proxmox and libvirt) sizes a VHD, and the sizes that it
// and the other sizing rule agree on. Found by running qemu-img info on
// images that differ only in their Creator Application or geometry: qemu
// takes Current Size for images made by Windows ("win "), "qem2", "d2v " and
// "CTXS", and for the largest geometry 65535/16/255; for every other image
// the geometry's cylinders x heads x sectors per track, which may fall short
// of Current Size (and then hides the disk's last sectors).
#pragma once

#include <cstdint>

#include "qlvhd/qlvhd_ops.h"

// Bytes that the footer's geometry holds.
[[nodiscard]] uint64_t GeometryBytes(const QlVhdFooterInfo &footer);
// True when qemu sizes the image by its geometry, not by Current Size.
[[nodiscard]] bool QemuSizesByGeometry(const QlVhdFooterInfo &footer);
// The virtual size that qemu reports for the image.
[[nodiscard]] uint64_t QemuVirtualSize(const QlVhdFooterInfo &footer);
// The smallest size of at least `bytes` (whole sectors) that a geometry holds
// exactly, as qemu-img create makes it, so that every sizing rule sees every
// byte; sizes past the largest geometry, which qemu takes by Current Size, stay.
[[nodiscard]] uint64_t RoundUpToGeometry(uint64_t bytes);

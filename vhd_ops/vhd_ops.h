// Whole-image operations: commit, resize, compact, repair, set-parent, the
// structure check and the version query of qlvhd/qlvhd_ops.h.
// Owns: the write orders that keep an interrupted operation recoverable.
// May call: the engine's internals (qlvhd/qlvhd_image.h, qlvhd/vhd_format.h),
// vhd_cache, qlos_win. The engine never calls up into this module.
#pragma once

#include "qlvhd/qlvhd_ops.h"

// Records formed in this module name it.
constexpr const char *kQlModule = "vhd_ops.cpp";

// Status code of an operation that its progress callback cancelled.
constexpr int32_t kQlCancelled = -1223;

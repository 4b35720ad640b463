// qlvhd.info and qlvhd.check over the library's file inspection and
// structure check.
#pragma once

#include <pybind11/pybind11.h>

namespace qlvhd_py {

// The record of `qlvhd info --json` (chain: a list down the parent chain).
pybind11::object Info(pybind11::handle path, bool chain);
// The structure check's summary and findings.
pybind11::dict CheckImage(pybind11::handle path);

}  // namespace qlvhd_py

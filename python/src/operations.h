// qlvhd.repair and qlvhd.set_parent over the library's whole-image operations.
#pragma once

#include <pybind11/pybind11.h>

namespace qlvhd_py {

pybind11::dict Repair(pybind11::handle image, bool dry_run);
pybind11::dict SetParent(pybind11::handle child, pybind11::handle parent, bool force);

}  // namespace qlvhd_py

// qlvhd.commit, resize, compact, repair and set_parent over the library's
// whole-image operations.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace qlvhd_py {

void Commit(pybind11::handle child, bool remove, pybind11::object progress, pybind11::handle base);
void Resize(pybind11::handle image, pybind11::handle size, bool shrink, pybind11::object progress);
pybind11::dict Compact(pybind11::handle image, pybind11::object progress);
pybind11::dict Repair(pybind11::handle image, bool dry_run);
pybind11::dict SetParent(pybind11::handle child, pybind11::handle parent, bool force);

}  // namespace qlvhd_py

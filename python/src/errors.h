// Library status records as Python exceptions: the class hierarchy built at
// import, and the raise from a failed record.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "qlvhd/qlvhd.h"

namespace qlvhd_py {

// Creates qlvhd.Error and its subclasses in the module.
void AddErrorClasses(pybind11::module_ &module);

// "not enough memory (code -8, vhd_cache.cpp line 34)": what the record says.
[[nodiscard]] std::string DescribeStatus(const QlStatus &status);

// Raises the exception that fits the record; what: the operation, path: its
// file, extra: further attributes of the exception, reason: a sentence put
// before the record's own words.
[[noreturn]] void RaiseStatus(const QlStatus &status, const std::string &what, const std::string &path,
                              const pybind11::dict &extra = pybind11::dict(), const std::string &reason = "");

// Raises when an open of `path` failed; when a parent of the chain under
// `chain` was not taken, the message is the library's explanation (the
// parent's name, each file looked at and what it was), as the qlvhd tool says it.
void CheckOpen(const QlStatus &status, const std::string &what, const std::string &path, const std::string &chain);

// Raises when the record failed.
inline void Check(const QlStatus &status, const std::string &what, const std::string &path) {
    if (status.code != 0) RaiseStatus(status, what, path);
}

}  // namespace qlvhd_py

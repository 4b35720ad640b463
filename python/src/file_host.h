// Python file objects as image files of the library (QlVhdIo tables): any
// binary object with readinto or read, seek and tell (and write, flush,
// truncate for writing), and the parent resolver that maps a parent's name
// to such an object. The library calls the tables with the GIL released; each
// callback takes it. An exception that the Python code raises is kept and
// raised again, as itself, once the library call returns.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <optional>

#include "qlvhd/qlvhd_ops.h"

namespace qlvhd_py {

// The first exception that Python code raised inside one library call.
class PendingError {
  public:
    // Keeps the exception (the GIL held) unless one is kept already.
    void Keep(pybind11::error_already_set &&error);
    // Raises the kept exception, if any (the GIL held), and forgets it.
    void RaiseIfAny();
    // Drops the kept exception (the GIL held).
    void Forget();

  private:
    std::mutex mutex_;
    std::optional<pybind11::error_already_set> error_;
};

// Whether the object is a file object (has seek and readinto or read), not a path.
[[nodiscard]] bool IsFileObject(pybind11::handle object);

// A table over the file object; its close drops the reference.
[[nodiscard]] QlVhdIo FileTable(pybind11::object file, bool writable, std::shared_ptr<PendingError> errors);

// Opens the image that the file object holds (mode "r" or "r+"), its parent
// from `parent`: None, a path, a file object, or a callable that maps a
// parent's name to either (None: not here). Raises what the file objects
// raised, or the library's error.
[[nodiscard]] QlVhdImage *OpenFileObject(pybind11::object file, bool writable, uint32_t cache_units,
                                         pybind11::object parent, const std::shared_ptr<PendingError> &errors);

}  // namespace qlvhd_py

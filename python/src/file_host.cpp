// Python file objects behind QlVhdIo tables, and the parent resolver.
#include "python/src/file_host.h"

#include <cstring>
#include <string>

#include "python/src/errors.h"
#include "python/src/image.h"

namespace py = pybind11;

namespace qlvhd_py {
namespace {

constexpr int32_t kGenFailure = -31;
constexpr int32_t kFileNotFound = -2;

QlStatus Record(int32_t code) {
    QlStatus status{};
    status.code = code;
    std::strncpy(status.file, "qlvhd python", sizeof status.file - 1);
    return status;
}

struct FileHost {
    py::object file;
    bool readinto;
    std::shared_ptr<PendingError> errors;
};

// Runs body(host) with the GIL; what it raises is kept and fails the call.
template <class Body>
QlStatus Guarded(void *context, Body body) {
    auto &host = *static_cast<FileHost *>(context);
    if (!Py_IsInitialized()) return Record(kGenFailure);  // the interpreter is gone
    const py::gil_scoped_acquire gil;
    try {
        body(host);
        return Record(0);
    } catch (py::error_already_set &error) {
        host.errors->Keep(std::move(error));
    } catch (py::builtin_exception &error) {
        error.set_error();
        host.errors->Keep(py::error_already_set());
    }
    return Record(kGenFailure);
}

size_t ReadInto(py::object &file, uint8_t *at, size_t room) {
    py::memoryview view = py::memoryview::from_memory(at, static_cast<py::ssize_t>(room), false);
    const py::object got = file.attr("readinto")(view);
    view.attr("release")();  // the file object must not keep the library's buffer
    if (got.is_none()) return 0;
    const auto count = got.cast<int64_t>();
    if (count < 0 || static_cast<uint64_t>(count) > room) throw py::value_error("readinto() gave more bytes than asked for");
    return static_cast<size_t>(count);
}

size_t ReadBytes(py::object &file, uint8_t *at, size_t room) {
    const py::object got = file.attr("read")(room);
    if (got.is_none()) return 0;
    const BorrowedBuffer data(got, false);
    if (data.size() > room) throw py::value_error("read() gave more bytes than asked for");
    std::memcpy(at, data.data(), data.size());
    return data.size();
}

QlStatus Read(void *context, uint64_t offset, void *buffer, uint32_t length, uint32_t *count) {
    return Guarded(context, [&](FileHost &host) {
        host.file.attr("seek")(offset);
        auto *bytes = static_cast<uint8_t *>(buffer);
        uint32_t done = 0;
        while (done < length) {
            const size_t got = host.readinto ? ReadInto(host.file, bytes + done, length - done)
                                             : ReadBytes(host.file, bytes + done, length - done);
            if (got == 0) break;  // the end of the file
            done += static_cast<uint32_t>(got);
        }
        *count = done;
    });
}

QlStatus Write(void *context, uint64_t offset, const void *buffer, uint32_t length) {
    return Guarded(context, [&](FileHost &host) {
        host.file.attr("seek")(offset);
        const auto *bytes = static_cast<const uint8_t *>(buffer);
        for (uint32_t done = 0; done < length;) {
            py::memoryview view = py::memoryview::from_memory(bytes + done, static_cast<py::ssize_t>(length - done));
            const py::object wrote = host.file.attr("write")(view);
            view.attr("release")();
            // None: a buffered object took everything.
            const int64_t count = wrote.is_none() ? length - done : wrote.cast<int64_t>();
            if (count <= 0 || count > static_cast<int64_t>(length - done)) {
                throw py::value_error("write() took no bytes, or more than it was given");
            }
            done += static_cast<uint32_t>(count);
        }
    });
}

uint64_t SizeOf(py::object &file) {
    file.attr("seek")(0, 2);
    return file.attr("tell")().cast<uint64_t>();
}

QlStatus Size(void *context, uint64_t *size) {
    return Guarded(context, [&](FileHost &host) { *size = SizeOf(host.file); });
}

// Flushed, and synced where the object has a descriptor of its own.
QlStatus Flush(void *context) {
    return Guarded(context, [&](FileHost &host) {
        host.file.attr("flush")();
        if (!py::hasattr(host.file, "fileno")) return;
        int descriptor = -1;
        try {
            descriptor = host.file.attr("fileno")().cast<int>();
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError)) throw;  // io.UnsupportedOperation: in memory only
            return;
        }
        py::module_::import("os").attr("fsync")(descriptor);
    });
}

// Cut or extended: truncate() of io.BytesIO does not extend, a last byte does.
QlStatus SetSize(void *context, uint64_t size) {
    return Guarded(context, [&](FileHost &host) {
        host.file.attr("truncate")(size);
        if (size == 0 || SizeOf(host.file) >= size) return;
        host.file.attr("seek")(size - 1);
        host.file.attr("write")(py::bytes("\0", 1));
    });
}

void Close(void *context) {
    auto *host = static_cast<FileHost *>(context);
    if (!Py_IsInitialized()) {
        (void)host->file.release();  // nothing to hand the reference back to
        delete host;
        return;
    }
    const py::gil_scoped_acquire gil;
    delete host;
}

struct Resolver {
    py::object callable;
    std::shared_ptr<PendingError> errors;
};

// The callable maps the name to a file object or a path; None: not here.
// What it raises counts as "not here" and is raised when no parent is found.
QlStatus Resolve(void *context, const char *name, QlVhdIo *io) {
    auto &resolver = *static_cast<Resolver *>(context);
    if (!Py_IsInitialized()) return Record(kGenFailure);
    const py::gil_scoped_acquire gil;
    try {
        py::object found = resolver.callable(FsDecode(name));
        if (found.is_none()) return Record(kFileNotFound);
        if (!IsFileObject(found)) found = py::module_::import("builtins").attr("open")(found, "rb");
        *io = FileTable(found, false, resolver.errors);
        return Record(0);
    } catch (py::error_already_set &error) {
        resolver.errors->Keep(std::move(error));
    }
    return Record(kGenFailure);
}

std::string NameOf(const py::object &file) {
    const py::object name = py::getattr(file, "name", py::none());
    return py::isinstance<py::str>(name) || py::isinstance<py::bytes>(name) ? FsPath(name) : std::string();
}

QlVhdImage *OpenPath(const std::string &path) {
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 0, 1, 0};
    QlVhdImage *image = nullptr;
    QlStatus status{};
    {
        const py::gil_scoped_release release;
        QlVhdClearLastError();
        status = QlVhdOpen(path.c_str(), &options, &image);
        if (status.code != 0) {
            QlVhdClose(image);
            image = nullptr;
        }
    }
    Check(status, "open", path);
    return image;
}

}  // namespace

void PendingError::Keep(py::error_already_set &&error) {
    const std::lock_guard lock(mutex_);
    if (!error_) error_.emplace(std::move(error));
}

void PendingError::RaiseIfAny() {
    std::optional<py::error_already_set> error;
    {
        const std::lock_guard lock(mutex_);
        error.swap(error_);
    }
    if (error) throw *error;
}

void PendingError::Forget() {
    const std::lock_guard lock(mutex_);
    error_.reset();
}

bool IsFileObject(py::handle object) {
    if (py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object)) return false;
    return py::hasattr(object, "seek") && (py::hasattr(object, "readinto") || py::hasattr(object, "read"));
}

QlVhdIo FileTable(py::object file, bool writable, std::shared_ptr<PendingError> errors) {
    const bool readinto = py::hasattr(file, "readinto");
    const bool cuts = writable && py::hasattr(file, "truncate");
    auto *host = new FileHost{std::move(file), readinto, std::move(errors)};
    return QlVhdIo{sizeof(QlVhdIo), 0, host, Read, Write, Size, Flush, cuts ? SetSize : nullptr, Close};
}

QlVhdImage *OpenFileObject(py::object file, bool writable, uint32_t cache_units, py::object parent,
                           const std::shared_ptr<PendingError> &errors) {
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), cache_units, static_cast<uint8_t>(writable ? 0 : 1), 0};
    const std::string name = NameOf(file);
    QlVhdIoParent source{sizeof(QlVhdIoParent), 0, nullptr, nullptr, nullptr};
    Resolver resolver{parent, errors};
    if (parent.is_none()) {
        // No parent: a differencing image does not open.
    } else if (IsFileObject(parent)) {
        source.image = OpenFileObject(parent, false, 0, py::none(), errors);
    } else if (PyCallable_Check(parent.ptr()) != 0) {
        source.resolve = Resolve;
        source.context = &resolver;
    } else {
        source.image = OpenPath(FsPath(parent));
    }
    const QlVhdIo io = FileTable(std::move(file), writable, errors);
    QlVhdImage *image = nullptr;
    QlStatus status{};
    {
        const py::gil_scoped_release release;
        QlVhdClearLastError();
        status = QlVhdOpenIo(&io, name.c_str(), &options, nullptr, &source, &image);
        if (status.code != 0) {
            QlVhdClose(image);
            image = nullptr;
        }
    }
    if (status.code == 0) {
        errors->Forget();  // an exception of a candidate that the search went past: the parent was found
        return image;
    }
    errors->RaiseIfAny();
    Check(status, "open", name);
    return image;
}

}  // namespace qlvhd_py

// qlvhd.DiskFile: an io.RawIOBase over an image's virtual disk, so that
// shutil, tarfile, io.BufferedReader and file-system parsers can use it.
// Offsets and lengths need not be whole sectors; the image is read and
// patched around partial ones.
#include <cerrno>

#include "python/src/image.h"

namespace py = pybind11;

namespace qlvhd_py {
namespace {

// `closed` is kept by io.RawIOBase, so it turns true only through the base close that Close calls.
void RequireOpen(const py::object &self) {
    if (self.attr("closed").cast<bool>()) throw py::value_error("I/O operation on closed file.");
}

// The reference points into the object that `_image` holds, so it is good only while self keeps
// that attribute.
Image &ImageOf(const py::object &self) { return self.attr("_image").cast<Image &>(); }

int64_t Position(const py::object &self) { return self.attr("_position").cast<int64_t>(); }

// Raises a ready-made Python exception object, for types that pybind11 has no C++ class for, such
// as io.UnsupportedOperation. The error is set in the interpreter first because error_already_set
// picks up whatever is pending there.
[[noreturn]] void Raise(const py::object &error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void Init(py::object self, py::object image, bool owns) {
    if (!py::isinstance<Image>(image)) throw py::type_error("DiskFile takes a qlvhd.Image, not " + TypeName(image));
    self.attr("_image") = image;
    self.attr("_position") = 0;
    self.attr("_owns") = owns;
}

bool Writable(py::object self) {
    RequireOpen(self);
    return !ImageOf(self).read_only();
}

// A position past the end is accepted, as for ordinary files: on a disk of 4096 bytes, seek(10, 2)
// gives 4106, and a write there then fails with ENOSPC. seek(-96, 2) gives 4000.
int64_t Seek(py::object self, int64_t offset, int whence) {
    RequireOpen(self);
    int64_t base = 0;
    switch (whence) {
    case 0: break;
    case 1: base = Position(self); break;
    case 2: base = static_cast<int64_t>(ImageOf(self).size()); break;
    default: throw py::value_error("whence must be 0, 1 or 2");
    }
    const int64_t position = base + offset;
    // Checked before the position is stored, so a refused seek leaves the file where it was.
    if (position < 0) throw py::value_error("negative seek position " + std::to_string(position));
    self.attr("_position") = position;
    return position;
}

size_t ReadInto(py::object self, py::handle buffer) {
    RequireOpen(self);
    const BorrowedBuffer target(buffer, true);
    const size_t done = ImageOf(self).ReadAny(static_cast<uint64_t>(Position(self)), {target.data(), target.size()});
    // Moves on by what was really read; when the read throws, the position stays.
    self.attr("_position") = Position(self) + static_cast<int64_t>(done);
    return done;
}

py::bytes ReadAll(py::object self) {
    RequireOpen(self);
    const auto size = static_cast<int64_t>(ImageOf(self).size());
    const int64_t position = Position(self);
    // Clamped at 0, because a position past the end would otherwise give a negative length and, as
    // size_t, a huge buffer. With 4096 bytes and position 4000, 96 are left.
    const int64_t left = position < size ? size - position : 0;
    // The bytearray starts uninitialised, so only the `done` bytes that ReadInto filled are copied
    // out. Both buffers exist at once: reading a whole disk takes about twice its size in memory.
    py::bytearray buffer(nullptr, static_cast<size_t>(left));
    const size_t done = ReadInto(self, buffer);
    return py::bytes(PyByteArray_AS_STRING(buffer.ptr()), done);
}

// The checks run in a fixed order: a closed file, a read-only image, an empty buffer, then the
// position. An empty write therefore returns 0 even past the end, but still fails on a read-only
// image.
size_t Write(py::object self, py::handle data) {
    if (!Writable(self)) Raise(py::module_::import("io").attr("UnsupportedOperation")("File not open for writing"));
    const BorrowedBuffer source(data, false);
    if (source.size() == 0) return 0;
    Image &image = ImageOf(self);
    const auto position = static_cast<uint64_t>(Position(self));
    // The virtual disk cannot grow through a write. On 4096 bytes, position 4095 is still accepted
    // and 4096 is refused.
    if (position >= image.size()) {
        Raise(py::module_::import("builtins").attr("OSError")(ENOSPC, "write past the end of the virtual disk"));
    }
    // May be less than the buffer's size, so callers must look at the returned count, as with any
    // raw file.
    const size_t done = image.WriteAny(position, {source.data(), source.size()});
    self.attr("_position") = static_cast<int64_t>(position + done);
    return done;
}

void Flush(py::object self) {
    RequireOpen(self);
    Image &image = ImageOf(self);
    // The image's own close flushed it; the file's close (and finaliser) must not fail for that.
    if (!image.read_only() && !image.closed()) image.Flush();
}

// Closing again does nothing. An owned image is closed after the base close, because that one
// calls flush on self, which still needs the image open to write anything back.
void Close(py::object self) {
    if (self.attr("closed").cast<bool>()) return;
    // Taken from the base class, since self.close would come straight back here.
    const py::object raw_close = py::module_::import("io").attr("RawIOBase").attr("close");
    try {
        raw_close(self);  // flushes, then marks the file closed
    } catch (...) {
        // A failed flush must not leave an owned image open; the error still reaches the caller.
        if (self.attr("_owns").cast<bool>()) ImageOf(self).Close();
        throw;
    }
    if (self.attr("_owns").cast<bool>()) ImageOf(self).Close();
}

// Does not go through RequireOpen, so a closed file can be printed too.
py::str Repr(py::object self) {
    const std::string state = self.attr("closed").cast<bool>() ? " closed" : "";
    return py::str("<qlvhd.DiskFile name={!r} mode={!r}{}>").format(self.attr("name"), self.attr("mode"), state);
}

}  // namespace

// Creates the class at run time by calling Python's type(), as py::class_ accepts only bases
// registered with pybind11 and io.RawIOBase is not one. The base supplies the rest, such as read,
// line iteration and the with statement, on top of the methods attached here.
void AddDiskFileClass(py::module_ &module) {
    const py::module_ builtins = py::module_::import("builtins");
    py::dict body;
    body["__module__"] = "qlvhd";
    body["__doc__"] =
        "DiskFile(image, owns=False)\n\n"
        "A raw binary file (io.RawIOBase) over the virtual disk of an Image: seek, tell, read, readinto,\n"
        "readall, write, flush. Any offset and length is accepted; partial sectors are read and patched.\n"
        "Reads stop at the end of the disk; a write there raises OSError(ENOSPC). With owns=True, closing\n"
        "the file closes the image (what qlvhd.open_disk returns). Image.as_file() makes one.";
    const py::object cls =
        builtins.attr("type")("DiskFile", py::make_tuple(py::module_::import("io").attr("RawIOBase")), body);
    // is_method makes the function bind to the instance like a Python method; without it, self
    // would not be passed. `extra` carries argument names and defaults.
    const auto method = [&cls](const char *name, auto function, const char *doc, auto... extra) {
        cls.attr(name) = py::cpp_function(function, py::name(name), py::is_method(cls), py::doc(doc), extra...);
    };
    // Named otherwise: pybind11 takes a function named __init__ for a constructor of its own classes.
    cls.attr("__init__") = py::cpp_function(&Init, py::name("DiskFile"), py::is_method(cls), py::doc("Wraps an open Image."),
                                            py::arg("image"), py::arg("owns") = false);
    method("readable", [](py::object self) { RequireOpen(self); return true; }, "True.");
    method("writable", &Writable, "True when the image was opened with mode 'r+'.");
    method("seekable", [](py::object self) { RequireOpen(self); return true; }, "True.");
    method("seek", &Seek, "Moves to offset from the start (whence 0), the position (1) or the end (2).",
           py::arg("offset"), py::arg("whence") = 0);
    method("tell", [](py::object self) { RequireOpen(self); return Position(self); }, "The position in bytes.");
    // RawIOBase.read(n) is built on this method, and read() without a size on readall, so read
    // needs no entry of its own.
    method("readinto", &ReadInto, "Reads into a writable buffer; returns the bytes read (0 at the end).",
           py::arg("buffer"));
    method("readall", &ReadAll, "Reads to the end of the disk.");
    method("write", &Write, "Writes a buffer at the position; returns the bytes written.", py::arg("data"));
    method("flush", &Flush, "Makes what was written durable (Image.flush).");
    method("close", &Close, "Flushes and closes the file (and the image when the file owns it).");
    method("__repr__", &Repr, "");
    // The getters need no is_method, because property passes the instance itself. The two None
    // values leave out setter and deleter, so assigning to these attributes fails.
    const py::object property = builtins.attr("property");
    cls.attr("name") = property(py::cpp_function([](py::object self) { return FsDecode(ImageOf(self).path()); }),
                                py::none(), py::none(), "The image's path.");
    cls.attr("mode") = property(py::cpp_function([](py::object self) { return ImageOf(self).read_only() ? "rb" : "r+b"; }),
                                py::none(), py::none(), "'rb' or 'r+b'.");
    cls.attr("image") = property(py::cpp_function([](py::object self) { return self.attr("_image"); }), py::none(),
                                 py::none(), "The Image under the file.");
    module.attr("DiskFile") = cls;
}

}  // namespace qlvhd_py

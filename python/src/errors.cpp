// Exceptions of the qlvhd module. Every class derives from qlvhd.Error (an
// OSError) and, where one fits, from Python's own class, so callers can catch
// FileNotFoundError, PermissionError, BlockingIOError, ValueError or
// MemoryError without knowing the library's codes.
#include "python/src/errors.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "qlvhd/qlvhd_ops.h"

namespace py = pybind11;

namespace qlvhd_py {
namespace {

// Turns a failed status record into a Python exception whose class, errno and attributes say what
// went wrong. AddErrorClasses builds the classes from one table and must have run before the first
// raise, because RaiseStatus fetches its class by name from the qlvhd module at that moment. The
// class name links the steps: ClassName picks it from the code, and ErrnoOf uses it to find the
// errno. A name that ClassName returns must therefore be a row of the table or the base class
// Error.
struct ErrorClass {
    const char *name;
    const char *builtin;  // second base from builtins, nullptr for none
    int error_number;     // errno the exception carries
    const char *doc;
};

// One row makes one class, and its name must match the string in ClassName letter for letter.
// NoSpaceError has no second base because Python has no builtin class for ENOSPC.
constexpr ErrorClass kClasses[] = {
    {"NotFoundError", "FileNotFoundError", ENOENT, "The image, a parent or a folder of the path does not exist (-2, -3)."},
    {"AccessDeniedError", "PermissionError", EACCES,
     "The system refused access, or the image is read-only or write-protected (-5, -19)."},
    {"InUseError", "BlockingIOError", EAGAIN, "Another process or open image holds the file (-32, -170)."},
    {"InvalidError", "ValueError", EINVAL,
     "An argument is out of range, or the image failed a structure check (-87); a shrink would cut off data (-145)."},
    {"NoSpaceError", nullptr, ENOSPC, "The file system is full or the file would grow too large (-112)."},
    {"OutOfMemoryError", "MemoryError", ENOMEM, "The library could not get the memory it needs (-8)."},
};

// The class for a library code; the captured system error breaks ties.
const char *ClassName(const QlStatus &status) {
    // Codes are negated Windows numbers, so -2 arrives here as 2. A code without a case, such as
    // -1117, raises the plain base class.
    switch (-status.code) {
    case 2:
    case 3: return "NotFoundError";
    case 5:
    case 19: return "AccessDeniedError";
    case 32:
    case 170: return "InUseError";
    case 145:  // shrinking would cut off data
    case 87:
        // A file that is not there fails open's existence check with the error captured.
        if (status.has_os_error && (status.os_error == 2 || status.os_error == 3)) return "NotFoundError";
        // Code -87 with os_error 2 has already left as NotFoundError; with os_error 5, or with
        // none captured, it ends here.
        return "InvalidError";
    case 112: return "NoSpaceError";
    case 8: return "OutOfMemoryError";
    default: return "Error";
    }
}

// Serves both numbers of a record, since the negated code and the captured system error share one
// numbering. An unlisted number gives only "failure"; DescribeStatus prints the number beside it.
std::string_view WindowsErrorText(uint32_t error) {
    switch (error) {
    case 2: return "file not found";
    case 3: return "path not found";
    case 4: return "too many open files";
    case 5: return "access denied";
    case 8: return "not enough memory";
    case 19: return "the medium is write-protected";
    case 21: return "the device is not ready";
    case 31: return "general failure";
    case 32: return "the file is in use by another process";
    case 50: return "not supported";
    case 80: return "the file exists";
    case 87: return "invalid argument, or the image failed a structure check";
    case 112: return "not enough space on the disk";
    case 145: return "the part to be cut off is not empty";
    case 121: return "timed out";
    case 170: return "the resource is busy";
    case 206: return "the file name is too long";
    case 1113: return "a character of the path has no mapping";
    case 1117: return "I/O device error";
    case 1223: return "cancelled";
    default: return "failure";
    }
}

int ErrnoOf(const char *class_name) {
    for (const ErrorClass &entry : kClasses) {
        if (std::strcmp(entry.name, class_name) == 0) return entry.error_number;
    }
    // The base class Error has no row in the table, so its exceptions carry EIO.
    return EIO;
}

// The length is bounded by the field, so a name that fills it without a terminator is not read
// past its end.
std::string ModuleName(const QlStatus &status) { return std::string(status.file, strnlen(status.file, sizeof(status.file))); }

}  // namespace

void AddErrorClasses(py::module_ &module) {
    const py::module_ builtins = py::module_::import("builtins");
    const py::object type = builtins.attr("type");
    py::dict base_body;
    base_body["__doc__"] =
        "A failure the library reported. Attributes: code (the library's negated Windows error number), "
        "os_error (the captured system error in Windows numbering, or None), module (the library module "
        "that formed the record), line (its source line); errno, strerror and filename as OSError has them.";
    base_body["__module__"] = "qlvhd";
    // Defaults on the class: an exception constructed in Python without RaiseStatus still answers
    // for all four attributes.
    base_body["code"] = 0;
    base_body["os_error"] = py::none();
    base_body["module"] = "";
    base_body["line"] = 0;
    const py::object base = type("Error", py::make_tuple(builtins.attr("OSError")), base_body);
    module.attr("Error") = base;
    for (const ErrorClass &entry : kClasses) {
        py::dict body;
        body["__doc__"] = entry.doc;
        body["__module__"] = "qlvhd";
        // NotFoundError, for one, gets the bases (Error, FileNotFoundError), so a handler for
        // either of them catches it.
        const py::tuple bases = entry.builtin ? py::make_tuple(base, builtins.attr(entry.builtin)) : py::make_tuple(base);
        module.attr(entry.name) = type(entry.name, bases, body);
    }
}

std::string DescribeStatus(const QlStatus &status) {
    // Code -87 with os_error 2 reads "invalid argument, or the image failed a structure check
    // (code -87, system error 2 file not found, <module> line <n>)".
    std::string text = std::string(WindowsErrorText(static_cast<uint32_t>(-status.code)));
    text += " (code " + std::to_string(status.code);
    if (status.has_os_error) {
        text += ", system error " + std::to_string(status.os_error) + " " + std::string(WindowsErrorText(status.os_error));
    }
    return text + ", " + ModuleName(status) + " line " + std::to_string(status.line) + ")";
}

void RaiseStatus(const QlStatus &status, const std::string &what, const std::string &path, const py::dict &extra,
                 const std::string &reason) {
    const char *class_name = ClassName(status);
    const py::object cls = py::module_::import("qlvhd").attr(class_name);
    const std::string module = ModuleName(status);
    const std::string message = what + ": " + (reason.empty() ? "" : reason + "; ") + DescribeStatus(status);
    py::object error = path.empty() ? cls(ErrnoOf(class_name), message)
                                    : cls(ErrnoOf(class_name), message, py::bytes(path).attr("decode")("utf-8", "surrogateescape"));
    error.attr("code") = status.code;
    error.attr("os_error") = status.has_os_error ? py::object(py::int_(status.os_error)) : py::object(py::none());
    error.attr("module") = module;
    error.attr("line") = status.line;
    for (const auto &[name, value] : extra) error.attr(name) = value;
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

void CheckOpen(const QlStatus &status, const std::string &what, const std::string &path, const std::string &chain) {
    if (status.code == 0) return;
    char reason[4096];
    {
        py::gil_scoped_release release;
        (void)QlVhdExplainParentWith(chain.c_str(), 0, reason, sizeof reason);
    }
    std::string sentence = reason;
    // The parent given to create: its own chain is what failed.
    if (!sentence.empty() && chain != path) sentence = "'" + chain + "' does not open: " + sentence;
    RaiseStatus(status, what, path, py::dict(), sentence);
}

}  // namespace qlvhd_py

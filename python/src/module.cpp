// The Python module qlvhd: VHD images of every kind read, written, created
// and maintained through the library's public interface.
#include <pybind11/pybind11.h>

#include "python/src/errors.h"
#include "python/src/image.h"
#include "python/src/inspect.h"
#include "python/src/operations.h"

namespace py = pybind11;
using qlvhd_py::Image;

namespace {

// Sizes arrive from Python in bytes and go to the library in sectors; this divisor converts both
// size and block_size.
constexpr uint64_t kSector = 512;
// In bytes, like the argument it is the default for; Create turns it into 4096 sectors.
constexpr int64_t kDefaultBlockSize = 2 * 1024 * 1024;

constexpr const char *kModuleDoc = R"(VHD (Virtual Hard Disk) images: fixed, dynamic and differencing, with parent chains.

    import qlvhd
    qlvhd.create("base.vhd", 64 << 20)                  # a 64 MiB dynamic image
    qlvhd.create("child.vhd", parent="base.vhd")        # a differencing image over it
    with qlvhd.open("child.vhd", "r+") as image:
        image.write(0, boot_sector)                     # whole 512-byte sectors
        data = image.read(0, 4096)
    with qlvhd.open_disk("child.vhd") as disk:          # io.RawIOBase, any offset
        shutil.copyfileobj(disk, open("disk.raw", "wb"))

Image methods take offsets and lengths in whole 512-byte sectors and any buffer-protocol
object without copying it; DiskFile (Image.as_file, open_disk) takes any offset and length.
Failures raise qlvhd.Error subclasses that are also Python's own: NotFoundError
(FileNotFoundError), AccessDeniedError (PermissionError), InUseError (BlockingIOError),
InvalidError (ValueError), NoSpaceError (OSError, errno ENOSPC), OutOfMemoryError
(MemoryError). A closed image raises ValueError. An exception raised by a progress callable
cancels the operation and propagates.

The GIL is released while the library works; calls on one image (and its parents) from
several threads are taken one at a time, different images run in parallel.)";

void Create(py::handle path, py::object size, const std::string &kind, py::object block_size_argument, py::object parent) {
    const std::string file = qlvhd_py::FsPath(path);
    QlVhdCreateParams params{};
    params.required_nonzero = 1;
    std::string parent_path;
    if (!parent.is_none()) {
        if (kind != "dynamic" && kind != "differencing") throw py::value_error("an image with a parent is differencing");
        parent_path = py::isinstance<Image>(parent) ? parent.cast<Image &>().path() : qlvhd_py::FsPath(parent);
        params.disk_type = 4;
        params.parent_path = parent_path.c_str();
    } else if (kind == "dynamic" || kind == "fixed") {
        if (size.is_none()) throw py::value_error("size is needed without a parent");
        const uint64_t bytes = qlvhd_py::SizeArgument(size, "size");
        if (bytes == 0 || bytes % kSector != 0) throw py::value_error("size must be a positive multiple of 512 bytes");
        params.disk_sectors = bytes / kSector;
        params.disk_type = kind == "fixed" ? 2 : 3;
    } else {
        throw py::value_error("kind must be 'dynamic' or 'fixed', or give a parent, not '" + kind + "'");
    }
    const uint64_t block_size = qlvhd_py::SizeArgument(block_size_argument, "block_size");
    if (block_size == 0 || block_size % kSector != 0 || block_size / kSector > UINT32_MAX) {
        throw py::value_error("block_size must be a positive multiple of 512 bytes");
    }
    params.block_sectors = static_cast<uint32_t>(block_size / kSector);
    QlStatus status{};
    {
        py::gil_scoped_release release;
        QlVhdClearLastError();
        status = QlVhdCreate(file.c_str(), &params);
    }
    // A parent whose own chain does not open is explained as opening it would be.
    if (!parent_path.empty()) {
        qlvhd_py::CheckOpen(status, "create", file, parent_path);
    }
    qlvhd_py::Check(status, "create", file);
}

py::object OpenDisk(py::handle path, const std::string &mode, py::object cache_blocks, bool unbuffered) {
    py::object image = py::cast(Image::Open(path, mode, std::move(cache_blocks), unbuffered, py::none()));
    return py::module_::import("qlvhd").attr("DiskFile")(image, py::arg("owns") = true);
}

}  // namespace

PYBIND11_MODULE(qlvhd, module) {
    // A value of the wrong type met inside a call (a cast that cannot be made) is a TypeError, as
    // Python's own functions raise it, not pybind11's RuntimeError.
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const py::cast_error &cast) {
            PyErr_SetString(PyExc_TypeError, (std::string("an argument is not of the type the call takes: ") + cast.what()).c_str());
        }
    });
    module.doc() = kModuleDoc;
    module.attr("__version__") = QlVhdVersion();
    module.attr("SECTOR_SIZE") = kSector;
    qlvhd_py::AddErrorClasses(module);
    qlvhd_py::AddImageClass(module);
    qlvhd_py::AddDiskFileClass(module);

    module.def("open", &Image::Open, py::arg("path"), py::arg("mode") = "r", py::arg("cache_blocks") = py::none(),
               py::arg("unbuffered") = false, py::arg("parent") = py::none(),
               R"(Opens an image and its parent chain; returns an Image (a context manager).

path: a path, or a binary file object with readinto or read, seek and tell (and write, flush
and truncate for 'r+'): io.BytesIO, an open() file, an fsspec file. mode: 'r' (shared,
read-only) or 'r+' (read-write, held exclusively: another process gets InUseError).
cache_blocks: blocks in the cache window (None: the library's default; QL_VHD_CACHE_SIZE
overrides). unbuffered: direct I/O where the file allows it (paths only).
parent (file objects only): where a differencing image's parent is: a path, a file object,
or a callable that gets each name the image gives its parent (its locators, then its Parent
Unicode Name) and returns a file object or a path for it, or None. The library checks that
what it gets is the parent. An exception raised by a file object comes back as itself; one
raised by the callable counts as "not here" and comes back when no parent is found.)");
    module.def("open_disk", &OpenDisk, py::arg("path"), py::arg("mode") = "r", py::arg("cache_blocks") = py::none(),
               py::arg("unbuffered") = false,
               "Opens an image as a DiskFile (io.RawIOBase) that closes the image when it is closed.");
    module.def("info", &qlvhd_py::Info, py::arg("path"), py::arg("chain") = false,
               R"(Describes an image file as `qlvhd info --json` does: a dict with file, kind, virtual_size,
file_size, disk_size, block_size, blocks_allocated, blocks_total (sparse kinds),
creator_application, creator_version, creator_host, time_stamp, time_stamp_seconds, modified_utc,
modified_seconds_since_2000, unique_id, geometry (with size), saved_state, problems and, for a
differencing image, parent (unique_id, time_stamp, unicode_name, locators, path, matches, and
problem when no file is the parent). chain=True: a list of such dicts from the
image down its parent chain, as far as the parents are found and match. Reads the file without
opening it as an image.)");
    module.def("check", &qlvhd_py::CheckImage, py::arg("path"),
               R"(Checks an image's structure read-only; returns a dict: file, result ('clean', 'corrupt'
or 'leaked'), corruptions, leaks, leaked_bytes and findings, a list of dicts with kind
('corruption' or 'leak'), code, offset, length, message and status (the library's record behind
the finding, or None). Raises only when the file cannot be read.)");
    module.def("commit", &qlvhd_py::Commit, py::arg("child"), py::arg("remove") = false,
               py::arg("progress") = py::none(), py::arg("base") = py::none(),
               R"(Writes every sector a differencing image holds into its parent, so that the parent alone
reads what the chain read. The child is left empty and still linked; remove=True deletes it
instead. The parent gets a new Time Stamp: its other children no longer open. progress: a
callable(done, total) in bytes; an exception it raises cancels the commit and propagates (the
chain then reads as before; committing again finishes the work). base: an ancestor of the child
(its parent by default); every image from the child down to the base's child goes into the
base, the newest sector winning, and each is left empty and linked (or deleted with remove);
the base and every image between get a new Time Stamp. InvalidError for an image that is not
differencing, a base that is not an ancestor, or an image larger than the one below it.)");
    module.def("resize", &qlvhd_py::Resize, py::arg("path"), py::arg("size"), py::arg("shrink") = false,
               py::arg("progress") = py::none(),
               R"(Sets the virtual size (bytes, whole sectors; an int or a str such as '2G') of a fixed, dynamic or differencing image.
Shrinking needs shrink=True and raises InvalidError (code -145, attribute offset: the first
virtual-disk offset that holds data) while data lies past the new end. The image gets a new Time
Stamp. progress: as for commit; interrupted, the image has its old or its new size.)");
    module.def("compact", &qlvhd_py::Compact, py::arg("path"), py::arg("progress") = py::none(),
               R"(Gives space back in place: frees blocks that read as the disk reads without them, moves the
rest into the gaps, cuts the file and punches holes for runs of zeros. Content and Time Stamp stay,
so children stay linked. Returns a dict: bytes_before, bytes_after, bytes_returned, blocks_freed,
blocks_moved. progress: as for commit; interrupted, the image reads as before.)");
    module.def("repair", &qlvhd_py::Repair, py::arg("path"), py::arg("dry_run") = false,
               R"(Fixes what check finds where there is exactly one sound fix: a missing or damaged footer
copy, bytes past the last block, BAT entries that point outside the file or into the metadata
(their data is lost, and said so). Returns a dict: file, dry_run, actions (dicts with code, offset,
length, message), blocks_cleared, bytes_lost, bytes_cut. dry_run=True writes nothing and tells what
it would do. Takes the image's lock (InUseError while anyone has it open); refuses with
InvalidError, changing nothing, when no footer copy is sound or the header cannot be read.)");
    module.def("set_parent", &qlvhd_py::SetParent, py::arg("child"), py::arg("parent"), py::arg("force") = false,
               R"(Points a differencing child at its moved or renamed parent (a path or an Image): rewrites its
parent name and locators. The parent must be the image the child was made over (its Unique Id
and Time Stamp), else InvalidError; force=True makes the child take the parent's identity instead
(the chain's content is then the caller's responsibility). Returns a dict: unique_id_differed,
time_stamp_differed, relinked.)");
    module.def("create", &Create, py::arg("path"), py::arg("size") = py::none(), py::arg("kind") = "dynamic",
               py::arg("block_size") = py::int_(kDefaultBlockSize), py::arg("parent") = py::none(),
               R"(Creates an image, replacing a file of that name that nobody holds.

size: the virtual size in bytes (a multiple of 512): an int, or a str as the qlvhd tool takes
it ('1G', '1.5M', '10GB', '0x100000'). kind: 'dynamic' or 'fixed'.
block_size: bytes per block of a dynamic or differencing image (default 2 MiB), int or str.
A wrong type raises TypeError; a parent that is not found raises NotFoundError
(FileNotFoundError) naming it and every file looked at.
parent: a path or an Image; the new image is differencing over it and takes its size.)");
}

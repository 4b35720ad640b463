// qlvhd.Image: open, read, write, flush, close and the views of parents.
#include "python/src/image.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "python/src/errors.h"

namespace py = pybind11;

namespace qlvhd_py {
namespace {

// Wraps an open image chain as a Python object and moves bytes between it and Python buffers. Open
// creates the Chain that owns the top handle; the Image for it and the views made by parent()
// share that Chain, its lock and its closed state. Reads, writes and flushes go through Locked,
// which releases the GIL, takes the chain's lock, tests for a closed image and raises only once
// the GIL is back. Read, ReadInto and Write pass offsets on as given, while ReadAny and WriteAny
// split any byte range into partial and whole sectors. Closing the top image ends every view.
constexpr uint64_t kSector = 512;
// The library moves at most 4 GiB - 1 per call; larger ranges go in pieces.
constexpr uint64_t kChunk = uint64_t{1} << 30;

// The zero code is what Failed and Check take as success.
constexpr QlStatus kOk{};

bool Failed(const QlStatus &status) { return status.code != 0; }

// Splits a range into library calls: 2.5 GiB becomes pieces of 1, 1 and 0.5 GiB. The piece size is
// a multiple of 512, so an aligned range stays aligned throughout. Length 0 succeeds without
// calling the library. On failure the pieces already read stay in the buffer.
QlStatus ReadSectors(QlVhdImage *image, uint8_t *buffer, uint64_t offset, uint64_t length) {
    while (length > 0) {
        const uint64_t piece = std::min(length, kChunk);
        const QlStatus status = QlVhdRead(image, buffer, offset, static_cast<uint32_t>(piece));
        if (Failed(status)) return status;
        buffer += piece;
        offset += piece;
        length -= piece;
    }
    return kOk;
}

// Splits like ReadSectors. A failure in a later piece does not undo the earlier ones, which have
// already been handed to the library.
QlStatus WriteSectors(QlVhdImage *image, const uint8_t *data, uint64_t offset, uint64_t length) {
    while (length > 0) {
        const uint64_t piece = std::min(length, kChunk);
        const QlStatus status = QlVhdWrite(image, data, offset, static_cast<uint32_t>(piece));
        if (Failed(status)) return status;
        data += piece;
        offset += piece;
        length -= piece;
    }
    return kOk;
}

// Stops negative values before the cast, which would turn -1 into 18446744073709551615.
uint64_t RequireOffset(int64_t value, const char *name) {
    if (value < 0) throw py::value_error(std::string(name) + " must not be negative");
    return static_cast<uint64_t>(value);
}

bool WritableMode(const std::string &mode) {
    if (mode == "r" || mode == "rb") return false;
    if (mode == "r+" || mode == "r+b" || mode == "rb+") return true;
    throw py::value_error("mode must be 'r' or 'r+', not '" + mode + "'");
}

// An int, and not a bool (which Python counts as one).
bool IsInt(py::handle value) { return py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value); }

uint32_t CacheUnits(const py::object &cache_blocks) {
    if (cache_blocks.is_none()) return 0;
    if (!IsInt(cache_blocks)) throw py::type_error("cache_blocks must be an int or None, not " + TypeName(cache_blocks));
    const auto blocks = cache_blocks.cast<int64_t>();
    if (blocks <= 0 || blocks > std::numeric_limits<uint32_t>::max()) {
        throw py::value_error("cache_blocks must be a positive number of blocks");
    }
    return static_cast<uint32_t>(blocks);
}

}  // namespace

Chain::~Chain() {
    // Close sets top to null, so a chain closed explicitly is not closed a second time here.
    if (top == nullptr) return;
    // Reached when the last view is collected: written back as close would, without a report.
    if (Py_IsInitialized() && PyGILState_Check()) {
        // Closing can take time on disk, so other Python threads run meanwhile. No lock is taken,
        // because the last shared owner is gone.
        py::gil_scoped_release release;
        QlVhdClose(top);
    } else {
        // Without the GIL, or after the interpreter has ended, there is nothing to release, and
        // trying to would be an error.
        QlVhdClose(top);
    }
}

// os.fsencode accepts str, bytes and path-like objects and raises TypeError for others.
std::string FsPath(py::handle path) {
    const py::object encoded = py::module_::import("os").attr("fsencode")(path);
    return encoded.cast<std::string>();
}

std::string TypeName(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

uint64_t SizeArgument(py::handle value, const std::string &name) {
    if (py::isinstance<py::str>(value)) {
        const std::string text = value.cast<std::string>();
        uint64_t bytes = 0;
        if (text.find('\0') == std::string::npos && QlVhdParseSize(text.c_str(), &bytes).code == 0) return bytes;
        throw py::value_error(name + " " + py::repr(value).cast<std::string>() + " is not a size: give bytes (4096 or '0x1000') or a number with a binary "
                              "unit K, M, G, T, P or E ('1.5G', '10g', '1MiB', '10GB')");
    }
    if (!IsInt(value)) throw py::type_error(name + " must be an int (bytes) or a str such as '1G', not " + TypeName(value));
    const py::int_ number = py::reinterpret_borrow<py::int_>(value);
    if (number < py::int_(0)) throw py::value_error(name + " must not be negative");
    const unsigned long long bytes = PyLong_AsUnsignedLongLong(number.ptr());
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::value_error(name + " does not fit 64 bits");
    }
    return bytes;
}

py::str FsDecode(const std::string &path) { return py::module_::import("os").attr("fsdecode")(py::bytes(path)); }

BorrowedBuffer::BorrowedBuffer(py::handle object, bool writable) {
    // Both flags ask for one contiguous block; the writable one makes a read-only object such as
    // bytes raise. If this throws, the destructor does not run, so a view that was not obtained is
    // not released.
    if (PyObject_GetBuffer(object.ptr(), &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) != 0) {
        throw py::error_already_set();
    }
}

std::unique_ptr<Image> Image::Open(py::handle path, const std::string &mode, py::object cache_blocks, bool unbuffered,
                                   py::object parent) {
    const bool writable = WritableMode(mode);
    if (IsFileObject(path)) {
        auto chain = std::make_shared<Chain>(nullptr);
        QlVhdImage *image = OpenFileObject(py::reinterpret_borrow<py::object>(path), writable,
                                           CacheUnits(cache_blocks), std::move(parent), chain->errors);
        chain->top = image;
        return std::make_unique<Image>(std::move(chain), image, true);
    }
    if (!parent.is_none()) throw py::value_error("parent= is for an image in a file object");
    const std::string file = FsPath(path);
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), CacheUnits(cache_blocks), static_cast<uint8_t>(writable ? 0 : 1),
                                   static_cast<uint8_t>(unbuffered ? 1 : 0)};
    auto chain = std::make_shared<Chain>(nullptr);  // made first: nothing can fail between open and its owner
    QlVhdImage *image = nullptr;
    QlStatus status{};
    {
        py::gil_scoped_release release;
        QlVhdClearLastError();
        status = QlVhdOpen(file.c_str(), &options, &image);
        if (Failed(status)) {
            QlVhdClose(image);  // what a failed open left behind
            image = nullptr;
        }
    }
    CheckOpen(status, "open", file, file);
    chain->top = image;
    return std::make_unique<Image>(std::move(chain), image, true);
}

Image::Image(std::shared_ptr<Chain> chain, QlVhdImage *image, bool top)
    : chain_(std::move(chain)), image_(image), top_(top) {
    // The size goes in before the call, as it does in the open options.
    info_.size = sizeof(info_);
    // path_ is not filled yet, so these two errors carry no filename. The values are kept in the
    // object, which lets size, kind, path and the repr still answer after close.
    Check(QlVhdGetImageInfo(image_, &info_), "describe", "");
    Check(QlVhdGetUniqueId(image_, unique_id_), "describe", "");
    const char *path = QlVhdGetPath(image_);
    path_ = path ? path : "";
}

template <class Call>
void Image::Locked(const char *what, Call call) {
    QlStatus status{};
    bool closed = false;
    {
        py::gil_scoped_release release;
        const std::lock_guard lock(chain_->mutex);
        closed = chain_->top == nullptr || view_closed_;
        if (!closed) {
            QlVhdClearLastError();  // a failed check then speaks of this call only
            status = call(image_);
        }
    }
    if (closed) throw py::value_error("I/O operation on a closed image");
    chain_->errors->RaiseIfAny();  // what a file object raised, as itself
    Check(status, what, path_);
}

const char *Image::kind() const {
    switch (info_.disk_type) {
    case 2: return "fixed";
    case 3: return "dynamic";
    case 4: return "differencing";
    default: return "unknown";
    }
}

py::object Image::block_size() const {
    // A block size of 0 means the image has no blocks, which Python sees as None.
    if (info_.block_size == 0) return py::none();
    return py::int_(info_.block_size);
}

py::object Image::unique_id() const {
    const py::bytes raw(reinterpret_cast<const char *>(unique_id_), sizeof(unique_id_));
    // Passed by keyword because the first positional parameter of uuid.UUID is a hex string.
    return py::module_::import("uuid").attr("UUID")(py::arg("bytes") = raw);
}

bool Image::closed() {
    // Waits for a call running on the chain, so the GIL is released as in Locked.
    py::gil_scoped_release release;
    const std::lock_guard lock(chain_->mutex);
    return chain_->top == nullptr || view_closed_;
}

py::object Image::parent() {
    // A view made earlier is returned even after close. A first request on a closed image raises
    // ValueError in Locked.
    if (parent_) return parent_;
    QlVhdImage *parent = nullptr;
    // Only the raw pointer is fetched under the lock; the Python object is made afterwards, when
    // the GIL is held.
    Locked("parent", [&](QlVhdImage *image) {
        parent = QlVhdGetParent(image);
        return kOk;
    });
    if (parent == nullptr) return py::none();
    if (parent_) return parent_;  // another thread made the view while the lock was taken
    // The view shares the chain, so it stays usable while only it is held.
    parent_ = py::cast(std::make_unique<Image>(chain_, parent, false));
    return parent_;
}

py::bytes Image::Read(int64_t offset, int64_t length) {
    const uint64_t start = RequireOffset(offset, "offset");
    const uint64_t count = RequireOffset(length, "length");
    // Allocates the bytes object uninitialized and lets the library fill it in place, which saves
    // a copy. No Python code sees it before it is returned, and a failed read drops it.
    py::object result = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count)));
    if (!result) throw py::error_already_set();
    auto *buffer = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result.ptr()));
    // With length 0 the loop makes no library call, but a closed image still raises.
    Locked("read", [&](QlVhdImage *image) { return ReadSectors(image, buffer, start, count); });
    return py::reinterpret_steal<py::bytes>(result.release());
}

size_t Image::ReadInto(int64_t offset, py::handle buffer) {
    const uint64_t start = RequireOffset(offset, "offset");
    // Held until the function returns, so the memory stays exported while the GIL is released; a
    // bytearray, for example, refuses to be resized meanwhile.
    const BorrowedBuffer target(buffer, true);
    Locked("read", [&](QlVhdImage *image) { return ReadSectors(image, target.data(), start, target.size()); });
    return target.size();
}

size_t Image::Write(int64_t offset, py::handle data) {
    const uint64_t start = RequireOffset(offset, "offset");
    const BorrowedBuffer source(data, false);
    // Either the whole buffer is written or an exception is raised; there is no short count.
    Locked("write", [&](QlVhdImage *image) { return WriteSectors(image, source.data(), start, source.size()); });
    return source.size();
}

void Image::Discard(int64_t offset, int64_t length, bool zero, bool free) {
    const uint64_t start = RequireOffset(offset, "offset");
    const uint64_t count = RequireOffset(length, "length");
    if (!zero && !free) throw py::value_error("discard needs zero=True, free=True or both");
    const uint32_t flags = (zero ? QLVHD_DISCARD_ZERO : 0u) | (free ? QLVHD_DISCARD_FREE : 0u);
    Locked("discard", [&](QlVhdImage *image) { return QlVhdDiscard(image, start, count, flags); });
}

void Image::Flush() {
    Locked("flush", [](QlVhdImage *image) { return QlVhdFlush(image); });
}

void Image::Close() {
    QlStatus status{};
    {
        py::gil_scoped_release release;
        const std::lock_guard lock(chain_->mutex);
        const bool was_open = chain_->top != nullptr && !view_closed_;
        view_closed_ = true;
        // Closing a parent's view leaves the chain to its top image.
        if (was_open && top_) {
            QlVhdClearLastError();
            if (!read_only()) status = QlVhdFlush(chain_->top);
            QlVhdClose(chain_->top);
            chain_->top = nullptr;
        }
    }
    chain_->errors->RaiseIfAny();
    Check(status, "close", path_);
}

size_t Image::ReadAny(uint64_t offset, std::span<uint8_t> buffer) {
    // At or past the end nothing is read, which a file object takes as end of file. The test also
    // keeps the subtraction below from wrapping.
    if (offset >= size() || buffer.empty()) return 0;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size() - offset));
    // Offset 700 with length 1000: the head takes 324 bytes from the sector at 512, one whole
    // sector follows at 1024, and the tail takes 164 bytes from the sector at 1536. Whole sectors
    // go straight into the caller's buffer; only the partial ones pass through the local sector.
    Locked("read", [&](QlVhdImage *image) {
        uint8_t sector[kSector];
        uint64_t at = offset;
        uint8_t *out = buffer.data();
        size_t left = length;
        if (at % kSector != 0 || left < kSector) {  // the head lies inside one sector
            const uint64_t base = at - at % kSector;
            const QlStatus status = QlVhdRead(image, sector, base, kSector);
            if (Failed(status)) return status;
            // The smaller of what is wanted and what the sector still holds: offset 10 with length
            // 20 takes 20 bytes, not 502.
            const size_t part = std::min<size_t>(left, kSector - (at - base));
            std::memcpy(out, sector + (at - base), part);
            at += part;
            out += part;
            left -= part;
        }
        const uint64_t whole = left - left % kSector;
        const QlStatus status = ReadSectors(image, out, at, whole);
        // When nothing is left over, a tail read is skipped; at the end of the disk it would lie
        // past the last sector.
        if (Failed(status) || left == whole) return status;
        const QlStatus tail = QlVhdRead(image, sector, at + whole, kSector);
        if (!Failed(tail)) std::memcpy(out + whole, sector, left - whole);
        return tail;
    });
    return length;
}

size_t Image::WriteAny(uint64_t offset, std::span<const uint8_t> data) {
    if (offset >= size() || data.empty()) return 0;
    // Clipped to the disk: on a 1024-byte disk, 100 bytes at offset 1000 write 24, and 24 is
    // returned.
    const size_t length = static_cast<size_t>(std::min<uint64_t>(data.size(), size() - offset));
    // Partial sectors: read the sector, patch it, write it back (under the one lock).
    const auto patch = [](QlVhdImage *image, uint64_t base, size_t skip, const uint8_t *bytes, size_t count) {
        uint8_t sector[kSector];
        const QlStatus status = QlVhdRead(image, sector, base, kSector);
        if (Failed(status)) return status;
        std::memcpy(sector + skip, bytes, count);
        return QlVhdWrite(image, sector, base, kSector);
    };
    // Offset 100 with 1000 bytes: 412 bytes are patched into sector 0 from byte 100, one whole
    // sector is written at 512, and 76 bytes are patched into the start of the sector at 1024. One
    // Locked call covers it all, so no other write through this chain can fall between reading a
    // sector and writing it back.
    Locked("write", [&](QlVhdImage *image) {
        uint64_t at = offset;
        const uint8_t *in = data.data();
        size_t left = length;
        if (at % kSector != 0 || left < kSector) {
            const uint64_t base = at - at % kSector;
            const size_t part = std::min<size_t>(left, kSector - (at - base));
            const QlStatus status = patch(image, base, static_cast<size_t>(at - base), in, part);
            if (Failed(status)) return status;
            at += part;
            in += part;
            left -= part;
        }
        const uint64_t whole = left - left % kSector;
        const QlStatus status = WriteSectors(image, in, at, whole);
        if (Failed(status) || left == whole) return status;
        // Skip is 0 because the tail starts on a sector boundary; the rest of that sector keeps
        // its old bytes.
        return patch(image, at + whole, 0, in + whole, left - whole);
    });
    return length;
}

void AddImageClass(py::module_ &module) {
    // No constructor is bound, so Python code gets an Image only from Open or from the parent
    // property.
    py::class_<Image>(module, "Image", R"(An open image (qlvhd.open). A context manager; closing it closes its parents.

Offsets and lengths are bytes in whole 512-byte sectors; buffers are any buffer-protocol
object (bytes, bytearray, memoryview, array, numpy arrays), used in place. For any offset
and length use as_file(). Using a closed image raises ValueError.)")
        .def_property_readonly("size", &Image::size, "Virtual size in bytes.")
        .def_property_readonly("kind", &Image::kind, "'fixed', 'dynamic' or 'differencing'.")
        .def_property_readonly("block_size", &Image::block_size, "Bytes per block; None for a fixed image.")
        .def_property_readonly("unique_id", &Image::unique_id, "The footer's Unique Id (uuid.UUID).")
        .def_property_readonly("read_only", &Image::read_only, "True when opened with mode 'r' (parents always are).")
        .def_property_readonly("path", [](const Image &image) { return FsDecode(image.path()); },
                               "The path the image was opened by (a parent: the one its child's locator gave).")
        .def_property_readonly("closed", &Image::closed, "True once closed.")
        .def_property_readonly("parent", &Image::parent,
                               "The parent's Image (read-only, closed with this one), or None. It keeps the chain "
                               "open while it is held.")
        .def("read", &Image::Read, py::arg("offset"), py::arg("length"), "Reads length bytes at offset; returns bytes.")
        .def("readinto", &Image::ReadInto, py::arg("offset"), py::arg("buffer"),
             "Fills a writable buffer from offset; returns its length.")
        .def("write", &Image::Write, py::arg("offset"), py::arg("data"),
             "Writes a buffer at offset; returns its length. Durable after flush() or close().")
        .def("discard", &Image::Discard, py::arg("offset"), py::arg("length"), py::kw_only(), py::arg("zero") = true,
             py::arg("free") = true,
             "Discards whole sectors: zero, they read as zeros; free, their space goes back to the file system "
             "(freed blocks, punched pages; a differencing image keeps hiding its parent). Given-back space is "
             "durable on return.")
        .def("flush", &Image::Flush, "Writes the image's metadata back and makes everything written durable.")
        .def("close", &Image::Close,
             "Flushes and closes the image and its parents; raises if the flush failed. Closing twice is harmless.")
        .def("as_file", [](py::object self) { return py::module_::import("qlvhd").attr("DiskFile")(self); },
             "A DiskFile (io.RawIOBase) over the virtual disk; closing it leaves the image open.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Image &image, py::args) { image.Close(); })
        .def("__repr__", [](Image &image) {
            const char *state = image.closed() ? " closed" : (image.read_only() ? " r" : " r+");
            return py::str("<qlvhd.Image {!r} {} {} bytes{}>").format(FsDecode(image.path()), image.kind(), image.size(), state);
        });
}

}  // namespace qlvhd_py

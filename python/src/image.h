// qlvhd.Image: an open image (and the views of its parents) over the public
// interface. The library lets one thread at a time use an image and its
// parent chain, so every view of a chain shares one lock; the GIL is
// released while a call runs.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "python/src/file_host.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"

namespace qlvhd_py {

// An open chain: its top image closes the whole chain. Shared by every view.
struct Chain {
    explicit Chain(QlVhdImage *image) : top(image) {}
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;
    ~Chain();

    QlVhdImage *top;  // nullptr once closed
    std::mutex mutex;
    std::shared_ptr<PendingError> errors = std::make_shared<PendingError>();  // of the chain's file objects
};

// The path argument of any function as the bytes the library takes.
[[nodiscard]] std::string FsPath(pybind11::handle path);
// File-system bytes as str, as os.fsdecode gives them.
[[nodiscard]] pybind11::str FsDecode(const std::string &path);

// "float": the name of the value's type, for a TypeError.
[[nodiscard]] std::string TypeName(pybind11::handle value);

// Bytes given as an int or as text the qlvhd tool takes ("1G", "1.5M",
// "0x1000"): TypeError for another type (bool included), ValueError for
// text that is no size and for a negative int; `name` is the argument's.
[[nodiscard]] uint64_t SizeArgument(pybind11::handle value, const std::string &name);

class Image {
  public:
    // Opens path, or the image in a file object (mode "r" or "r+"); parent
    // (file objects only): None, a path, a file object or a callable.
    static std::unique_ptr<Image> Open(pybind11::handle path, const std::string &mode, pybind11::object cache_blocks,
                                       bool unbuffered, pybind11::object parent = pybind11::none());
    Image(std::shared_ptr<Chain> chain, QlVhdImage *image, bool top);

    [[nodiscard]] uint64_t size() const { return info_.current_size; }
    [[nodiscard]] const char *kind() const;
    [[nodiscard]] pybind11::object block_size() const;
    [[nodiscard]] pybind11::object unique_id() const;
    [[nodiscard]] bool read_only() const { return info_.read_only != 0; }
    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] bool closed();
    [[nodiscard]] pybind11::object parent();

    pybind11::bytes Read(int64_t offset, int64_t length);
    size_t ReadInto(int64_t offset, pybind11::handle buffer);
    size_t Write(int64_t offset, pybind11::handle data);
    // QlVhdDiscard: zero: the range reads as zeros; free: its space may go back.
    void Discard(int64_t offset, int64_t length, bool zero, bool free);
    void Flush();
    void Close();

    // Byte ranges at any offset and length (read-modify-write of partial
    // sectors), clipped to the disk's end; for the file object.
    size_t ReadAny(uint64_t offset, std::span<uint8_t> buffer);
    size_t WriteAny(uint64_t offset, std::span<const uint8_t> data);

  private:
    // Runs call(image) with the GIL released and the chain's lock held;
    // a closed image raises ValueError, a failed record the fitting error.
    template <class Call>
    void Locked(const char *what, Call call);

    std::shared_ptr<Chain> chain_;
    QlVhdImage *image_;
    bool top_;
    bool view_closed_ = false;  // guarded by chain_->mutex
    QlVhdImageInfo info_{};
    uint8_t unique_id_[16]{};
    std::string path_;
    pybind11::object parent_;  // the parent's view once asked for
};

// A buffer-protocol object borrowed for one call (contiguous bytes, no copy).
class BorrowedBuffer {
  public:
    BorrowedBuffer(pybind11::handle object, bool writable);
    BorrowedBuffer(const BorrowedBuffer &) = delete;
    BorrowedBuffer &operator=(const BorrowedBuffer &) = delete;
    ~BorrowedBuffer() { PyBuffer_Release(&view_); }
    [[nodiscard]] uint8_t *data() const { return static_cast<uint8_t *>(view_.buf); }
    [[nodiscard]] size_t size() const { return static_cast<size_t>(view_.len); }

  private:
    Py_buffer view_{};
};

void AddImageClass(pybind11::module_ &module);
void AddDiskFileClass(pybind11::module_ &module);

}  // namespace qlvhd_py

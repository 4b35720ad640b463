// Whole-image operations: commit, resize, compact, repair, set-parent, the
// structure check, the inspection of image files and the version query of
// qlvhd/qlvhd_ops.h, and the helpers every whole-image operation shares.
// Owns: the write orders that keep an interrupted operation recoverable.
// May call: the engine's internals (qlvhd/qlvhd_image.h, qlvhd/vhd_format.h),
// vhd_cache, qlos_win. The engine never calls up into this module.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qlos_win/qlos_win.h"
#include "qlvhd/qlvhd_image.h"
#include "qlvhd/qlvhd_ops.h"

// Records formed in this module name it.
constexpr const char *kQlModule = "vhd_ops.cpp";

// Status code of an operation that its progress callback cancelled.
constexpr int32_t kQlCancelled = -1223;

// ---- images opened through the engine --------------------------------------------
struct VhdOpsImageCloser {
    void operator()(QlVhdImage *image) const noexcept { QlVhdClose(image); }
};
using VhdOpsImage = std::unique_ptr<QlVhdImage, VhdOpsImageCloser>;

// Opens an image read-write for an operation: the exclusive lock of a
// read-write open (-32 while anyone else has it open), its parents read-only.
// A cache window of cache_units blocks (0: the engine's default).
[[nodiscard]] QlStatus VhdOpsOpenExclusive(const char *path, uint32_t cache_units, VhdOpsImage *image);
// Opens an image read-only and shared (a parent whose content an operation reads).
[[nodiscard]] QlStatus VhdOpsOpenShared(const char *path, uint32_t cache_units, VhdOpsImage *image,
                                        bool unlocked = false);
// Makes everything written through the engine durable, metadata included:
// block data, then BAT and footers, each reaching the device in that order.
[[nodiscard]] QlStatus VhdOpsMakeDurable(QlVhdImage *image);

// ---- progress and cancel -----------------------------------------------------------
// Reports progress to the host's callback; a non-zero answer cancels.
class VhdOpsProgress {
  public:
    VhdOpsProgress(QlVhdProgress callback, void *context, uint64_t total)
        : callback_(callback), context_(context), total_(total) {}
    // Fails with kQlCancelled when the host asks to stop.
    [[nodiscard]] QlStatus Report(uint64_t done) const;
    [[nodiscard]] uint64_t total() const { return total_; }

  private:
    QlVhdProgress callback_;
    void *context_;
    uint64_t total_;
};

// ---- files read and written byte by byte -------------------------------------------
// An image file outside the engine (what open refuses still has to be read
// and mended), closed on every way out. Reads past the end give zeros.
class VhdOpsFile {
  public:
    VhdOpsFile() = default;
    VhdOpsFile(const VhdOpsFile &) = delete;
    VhdOpsFile &operator=(const VhdOpsFile &) = delete;

    // Shared, read-only (the lock of a read-only open; none when unlocked).
    [[nodiscard]] QlStatus OpenRead(const char *path, bool unlocked = false);
    // Read-write with the exclusive lock of a read-write open.
    [[nodiscard]] QlStatus OpenExclusive(const char *path);
    [[nodiscard]] QlStatus Size(uint64_t *size);
    [[nodiscard]] QlStatus ReadAt(uint64_t offset, std::span<uint8_t> buffer);
    [[nodiscard]] QlStatus WriteAt(uint64_t offset, std::span<const uint8_t> data);
    // Cuts or extends the file.
    [[nodiscard]] QlStatus Truncate(uint64_t length);
    [[nodiscard]] QlStatus Flush();
    [[nodiscard]] QlStatus Id(QlOsFileId *id);
    [[nodiscard]] QlVhdFile *get() { return &file_; }
    [[nodiscard]] const QlVhdFile *get() const { return &file_; }

  private:
    QlVhdFile file_;
};

// Runs a body that may throw std::bad_alloc (containers) at the C boundary.
template <typename Body>
[[nodiscard]] QlStatus VhdOpsGuard(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return QL_NO_MEMORY();
    }
}

// A virtual disk to read or write by byte range: a raw file, or a VHD of any
// kind opened through the library (a chain reads flattened).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "tools/os_file.h"

struct ImageCloser {
    void operator()(QlVhdImage *image) const noexcept { QlVhdClose(image); }
};
using ImageHandle = std::unique_ptr<QlVhdImage, ImageCloser>;

// Opens a VHD through the library with a cache fit for streaming; a shared
// read-only open takes no lock (what it reads may be changing under it); a
// concurrent one may be used by several threads at once.
[[nodiscard]] ImageHandle OpenImage(const std::string &path, bool writable, bool force_share = false,
                                    bool concurrent = false);

class Disk {
  public:
    // How a file's bytes are taken: by what they are, as a raw disk or as a VHD whatever they are.
    enum class Content { kRecognised, kRaw, kVhd };
    // Any file: a VHD when it carries a footer cookie, raw otherwise; an image
    // of another format (VHDX, qcow2, ...) is refused unless taken as raw. As a
    // VHD, a file without a footer cookie meets the library's refusal. A
    // concurrent disk may be read (Read, Unallocated) by several threads at once.
    static Disk Open(const std::string &path, bool writable, bool concurrent = false,
                     Content content = Content::kRecognised);
    // A new raw file of the size, all hole.
    static Disk CreateRaw(const std::string &path, uint64_t size);

    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] uint64_t size() const { return size_; }
    [[nodiscard]] bool is_vhd() const { return image_ != nullptr; }
    // Any range inside the disk.
    void Read(uint64_t offset, std::span<uint8_t> buffer);
    // True when no image of a VHD's chain holds data anywhere in the range, so
    // that it reads as zeros without being read; false for raw files.
    [[nodiscard]] bool Unallocated(uint64_t offset, uint64_t length);
    void Write(uint64_t offset, std::span<const uint8_t> data);
    // Write, where the whole sectors of a VHD that the data fills with zeros
    // are discarded instead: they read as zeros and their space goes back.
    void WriteDiscardingZeros(uint64_t offset, std::span<const uint8_t> data);
    // Raw files take Write, Read and Finished from several threads at once (positional I/O).
    [[nodiscard]] bool is_raw() const { return raw_.has_value(); }
    // Without durability, Finish hands everything to the system but does not
    // wait for the device (as cp does); with it (the default), writes that
    // are finished start reaching the device early and Finish waits for them.
    void SetDurable(bool durable);
    // A range that is written for good: with durability, its write-back starts now.
    void Finished(uint64_t offset, uint64_t length);
    // Makes what was written durable (see SetDurable) and, for a VHD, writes its metadata back.
    void Finish();

  private:
    Disk(std::string path, std::optional<OsFile> raw, ImageHandle image, uint64_t size);
    void CheckRange(uint64_t offset, uint64_t length) const;
    void ReadSectors(uint64_t offset, std::span<uint8_t> buffer);
    void WriteSectors(uint64_t offset, std::span<const uint8_t> data);

    std::string path_;
    std::optional<OsFile> raw_;
    ImageHandle image_;
    uint64_t size_ = 0;
    bool durable_ = true;
};

// All bytes are zero.
[[nodiscard]] bool IsZero(std::span<const uint8_t> bytes);

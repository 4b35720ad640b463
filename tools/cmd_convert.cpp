// qlvhd convert: a raw file or any VHD (a chain reads flattened) into a raw
// file, a fixed or a dynamic image, or in place into an existing disk (a block
// device, or any file with -n). Zeros are never written to a new target: a
// dynamic one leaves their blocks unallocated (and the library the zero parts
// of the others as holes), raw and fixed ones keep them as holes; an existing
// target gets zeros only where it held data. A raw target is written by two
// threads at once, each copying chunks of its own; a VHD target, which the
// library writes one request at a time, is written while a second thread reads
// the source ahead. As cp and qemu-img do, the target is left to the system to
// write back, unless --sync asks for it to be durable before the command returns.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/commands.h"
#include "tools/device_contents.h"
#include "tools/convert_stream.h"
#include "tools/disk.h"
#include "tools/fs_paths.h"
#include "tools/progress.h"
#include "tools/qemu_sizing.h"
#include "tools/qemu_forms.h"
#include "tools/tool_error.h"
#include "tools/units.h"

namespace {

constexpr uint32_t kDefaultBlockSize = 2 << 20;
constexpr size_t kChunk = 2 << 20;
// Chunks read ahead of the writer, and the one being written.
constexpr size_t kSlots = 3;
constexpr size_t kPage = 4096;
// What operator new takes for page-aligned memory.
constexpr std::align_val_t kPageAlignment{kPage};
// Threads that copy into a raw target: writes into one file take its lock in turn, so that more
// than two mostly wait for it.
constexpr unsigned kRawWriters = 2;

constexpr uint64_t RoundUpTo(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }
// Granularity of the holes left in raw and fixed targets (a file-system block).
constexpr size_t kHolePiece = 4096;

struct ConvertOptions {
    std::string source;
    std::string target;
    std::string type;
    std::string block_size;
    std::string source_type;
    std::string source_format;  // qemu-img's -f
    std::string target_format;  // qemu-img's -O
    std::string qemu_options;   // qemu-img's -o
    bool progress = false;
    bool target_exists = false;
    bool sync = false;
    bool geometry = false;
    bool force = false;
    std::string size;
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Explicit, else by the target's name: "*.vhd" becomes dynamic, anything else
// raw; a name of another image format is refused rather than filled with raw bytes.
std::string TargetType(const ConvertOptions &options) {
    if (!options.type.empty()) return options.type;
    const std::string extension = Lower(TextOf(PathOf(options.target).extension()));
    if (extension == ".vhd") return "dynamic";
    static constexpr std::array<std::string_view, 6> kOtherFormats = {".qcow2", ".qcow", ".vmdk", ".vhdx", ".vdi", ".qed"};
    if (std::find(kOtherFormats.begin(), kOtherFormats.end(), extension) != kOtherFormats.end()) {
        Fail("convert: will not write", options.target,
             "its name asks for a " + extension.substr(1) +
                 " image, which qlvhd does not make; give --type raw, fixed or dynamic to write that under this name");
    }
    return "raw";
}

uint32_t TargetBlockSize(const ConvertOptions &options, const std::string &type) {
    if (options.block_size.empty()) return kDefaultBlockSize;
    if (type != "dynamic") throw ToolError("convert: --block-size is for dynamic targets");
    return ParseBlockSize(options.block_size, "--block-size");
}

// VHD targets hold whole sectors: a raw source of another length is padded with zeros.
Disk CreateTarget(const ConvertOptions &options, const std::string &type, uint32_t block_size, uint64_t size) {
    if (type == "raw") return Disk::CreateRaw(options.target, size);
    const bool fixed = type == "fixed";
    const uint64_t bytes = options.geometry ? RoundUpToGeometry(size) : SectorsFor(size) * QLVHD_SECTOR_SIZE;
    CheckDiskSize(bytes, fixed, "the disk of '" + options.source + "'");
    QlVhdCreateParams params{};
    params.required_nonzero = 1;
    params.disk_type = fixed ? QLVHD_DISK_FIXED : QLVHD_DISK_DYNAMIC;
    params.disk_sectors = bytes / QLVHD_SECTOR_SIZE;
    params.block_sectors = block_size / QLVHD_SECTOR_SIZE;
    ThrowOnFailure(QlVhdCreate(options.target.c_str(), &params), "create", options.target);
    return Disk::Open(options.target, true);
}

// A block device, or a file that --target-exists names: written in place, never cut.
Disk OpenExistingTarget(const ConvertOptions &options, uint64_t size) {
    if (!options.type.empty()) throw ToolError("convert: --type does not go with an existing target (its kind is kept)");
    if (!options.block_size.empty()) throw ToolError("convert: --block-size does not go with an existing target");
    if (options.geometry) throw ToolError("convert: --geometry does not go with an existing target (its size is kept)");
    Disk target = Disk::Open(options.target, true);
    if (target.size() < size) {
        Fail("convert: will not write", options.target,
             "its disk (" + std::to_string(target.size()) + " bytes) is smaller than the source's (" + std::to_string(size) +
                 " bytes)");
    }
    return target;
}

// Writes the pieces of the chunk that are not all zeros, neighbours together.
// A target that held data before also gets the zero pieces where it does not
// already read as zeros.
void WriteNonZero(Disk &target, uint64_t offset, std::span<const uint8_t> chunk, size_t piece, bool existing) {
    std::vector<uint8_t> old(existing ? piece : 0);
    size_t run_start = 0;
    size_t run_length = 0;
    for (size_t at = 0; at < chunk.size(); at += piece) {
        const std::span<const uint8_t> part = chunk.subspan(at, std::min<size_t>(piece, chunk.size() - at));
        bool needed = !IsZero(part);
        if (!needed && existing) {
            const std::span<uint8_t> before(old.data(), part.size());
            target.Read(offset + at, before);
            needed = !IsZero(before);
        }
        if (needed) {
            if (run_length == 0) run_start = at;
            run_length += part.size();
            continue;
        }
        if (run_length != 0) target.Write(offset + run_start, chunk.subspan(run_start, run_length));
        run_length = 0;
    }
    if (run_length != 0) target.Write(offset + run_start, chunk.subspan(run_start, run_length));
}

struct PageDeleter {
    void operator()(uint8_t *bytes) const noexcept { ::operator delete(bytes, kPageAlignment); }
};
using ChunkBuffer = std::unique_ptr<uint8_t[], PageDeleter>;

// Page-aligned, as the page cache is: the system copies between equally aligned buffers fastest.
ChunkBuffer NewChunkBuffer(size_t size) {
    ChunkBuffer buffer(static_cast<uint8_t *>(::operator new(InMemory(RoundUpTo(size, kPage)), kPageAlignment, std::nothrow)));
    if (!buffer) throw std::bad_alloc();
    return buffer;
}

// The source's `length` bytes at `offset` into `bytes`, zeros behind them up
// to its end; false, with nothing read, when skip_holes is set and the
// source holds no data there.
bool ReadChunk(Disk &source, uint64_t offset, size_t length, std::span<uint8_t> bytes, bool skip_holes) {
    if (skip_holes && source.Unallocated(offset, length)) return false;
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(length), bytes.end(), uint8_t{0});
    source.Read(offset, bytes.first(length));
    return true;
}

// The source, read chunk by chunk on a thread of its own into a ring of
// slots; the writer takes them in order and hands each back when done. The
// source is used by that thread only, the target by the writer only.
class ReadAhead {
  public:
    struct Chunk {
        uint64_t offset = 0;
        size_t length = 0;          // bytes of the source in it
        std::span<uint8_t> bytes;   // the source's bytes, zeros up to the target's size
        bool hole = false;          // all zeros, left unread: bytes holds nothing
    };

    // With skip_holes, chunks that the source holds no data for are not read.
    ReadAhead(Disk &source, uint64_t target_size, size_t chunk_size, bool skip_holes)
        : source_(source), target_size_(target_size), chunk_size_(chunk_size), skip_holes_(skip_holes) {
        for (auto &slot : slots_) slot.buffer = NewChunkBuffer(chunk_size);
        reader_ = std::thread([this] { ReadAll(); });
    }
    ~ReadAhead() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        reader_.join();
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The next chunk in order; false at the end. Rethrows what the reader met.
    bool Next(Chunk *chunk) {
        std::unique_lock lock(mutex_);
        Slot &slot = slots_[static_cast<size_t>(taken_ % kSlots)];
        changed_.wait(lock, [&] { return slot.full || error_ || finished_ == taken_; });
        if (!slot.full && error_) std::rethrow_exception(error_);
        if (!slot.full) return false;
        *chunk = slot.chunk;
        return true;
    }
    // Gives the chunk that Next returned back to the reader.
    void Release() {
        {
            const std::lock_guard lock(mutex_);
            slots_[static_cast<size_t>(taken_++ % kSlots)].full = false;
        }
        changed_.notify_all();
    }

  private:
    struct Slot {
        ChunkBuffer buffer;
        Chunk chunk;
        bool full = false;
    };

    void ReadAll() {
        try {
            uint64_t index = 0;
            for (uint64_t offset = 0; offset < source_.size(); offset += chunk_size_, ++index) {
                Slot &slot = slots_[static_cast<size_t>(index % kSlots)];
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return !slot.full || stop_; });
                    if (stop_) return;
                }
                const size_t length = MinSize(chunk_size_, source_.size() - offset);
                const std::span<uint8_t> bytes(slot.buffer.get(), MinSize(chunk_size_, target_size_ - offset));
                const bool hole = !ReadChunk(source_, offset, length, bytes, skip_holes_);
                {
                    const std::lock_guard lock(mutex_);
                    slot.chunk = {offset, length, bytes, hole};
                    slot.full = true;
                }
                changed_.notify_all();
            }
            const std::lock_guard lock(mutex_);
            finished_ = index;
        } catch (...) {
            const std::lock_guard lock(mutex_);
            error_ = std::current_exception();
        }
        changed_.notify_all();
    }

    Disk &source_;
    const uint64_t target_size_;
    const size_t chunk_size_;
    const bool skip_holes_;
    std::array<Slot, kSlots> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t taken_ = 0;                  // chunks the writer has taken and given back
    uint64_t finished_ = UINT64_MAX;      // chunks in all, once the reader is through
    std::exception_ptr error_;
    bool stop_ = false;
    std::thread reader_;
};

// A raw target takes positional writes from several threads: each one reads
// a chunk of its own and writes what it holds, so that the copies out of and
// into the page cache run side by side, as qemu-img's parallel requests do.
// Chunks finish out of order; the progress counts finished bytes. The first
// failure stops every thread before it is thrown.
void CopyToRaw(Disk &source, Disk &target, bool existing, Progress &progress) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kRawWriters);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    uint64_t done = 0;
    std::exception_ptr error;
    const auto fail = [&] {
        const std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
        failed = true;
    };
    const auto copy = [&] {
        try {
            const ChunkBuffer buffer = NewChunkBuffer(kChunk);
            // A chunk once taken is finished: chunks are taken in order, so all in front of a failure are written.
            while (!failed) {
                const uint64_t offset = next.fetch_add(kChunk);
                if (offset >= source.size()) break;
                const size_t length = MinSize(kChunk, source.size() - offset);
                const std::span<uint8_t> bytes(buffer.get(), length);
                // A new target reads as zeros where nothing is written: what the source holds no data for is skipped.
                if (ReadChunk(source, offset, length, bytes, !existing)) WriteNonZero(target, offset, bytes, kHolePiece, existing);
                target.Finished(offset, length);
                const std::lock_guard lock(mutex);
                done += length;
                progress.Update(done);
            }
        } catch (...) {
            fail();
        }
    };
    std::vector<std::thread> helpers;
    try {
        while (helpers.size() + 1 < threads) helpers.emplace_back(copy);
    } catch (...) {
        fail();  // no thread to be had: those running stop, and the failure is thrown
    }
    copy();
    for (std::thread &helper : helpers) helper.join();
    if (error) std::rethrow_exception(error);
}

void Copy(Disk &source, Disk &target, size_t piece, bool existing, bool show_progress) {
    Progress progress(show_progress, source.size());
    if (target.is_raw()) return CopyToRaw(source, target, existing, progress);
    // Whole pieces per chunk, so that a block is never split between two chunks.
    const size_t chunk_size = piece * std::max<size_t>(1, kChunk / piece);
    // A new VHD target pads a raw source to whole sectors; an existing target keeps what lies past the source.
    // A new target reads as zeros where nothing is written: what the source holds no data for is skipped.
    ReadAhead reader(source, existing ? source.size() : target.size(), chunk_size, !existing);
    ReadAhead::Chunk chunk;
    while (reader.Next(&chunk)) {
        if (!chunk.hole) WriteNonZero(target, chunk.offset, chunk.bytes, piece, existing);
        target.Finished(chunk.offset, chunk.bytes.size());
        reader.Release();
        progress.Update(chunk.offset + chunk.length);
    }
}

Disk::Content SourceContent(const std::string &source_type) {
    if (source_type == "raw") return Disk::Content::kRaw;
    return source_type == "vhd" ? Disk::Content::kVhd : Disk::Content::kRecognised;
}

// qemu-img's -O vpc|raw [-o subformat=KIND]: the same as --type (vpc is dynamic unless told). An
// existing target keeps its kind, as with qemu-img's -n.
void TakeQemuFormat(ConvertOptions &options) {
    const std::string kind = KindOfFormat(options.target_format, options.qemu_options, true, options.type);
    if (options.target_exists || IsBlockDevice(options.target)) return;
    if (kind == "vpc" && options.type.empty()) options.type = "dynamic";
    if (kind != "vpc" && !kind.empty()) options.type = kind;
}

// qemu-img's -f: raw copies the file's own bytes, as --source-type raw does; vpc requires a VHD.
std::string SourceTypeOf(const ConvertOptions &options) {
    if (!options.source_type.empty() || options.source_format.empty()) return options.source_type;
    const std::string format = Lower(options.source_format);
    if (format == "raw") return "raw";
    if (format == "vpc") return "";
    throw ToolError("convert: -f " + options.source_format + " is not a format qlvhd reads: give -f vpc (VHD) or -f raw");
}

void CheckSourceFormat(const ConvertOptions &options, const Disk &source) {
    if (Lower(options.source_format) == "vpc" && !source.is_vhd()) {
        Fail("cannot convert", options.source, "-f vpc was given, but it is not a VHD image");
    }
}

// A target must be a file or a block device, in a folder that exists.
void CheckTargetPath(const std::string &target) {
    const std::string what = WhatItIs(target);
    if (!what.empty()) Fail("convert: will not write", target, what + ": a target that holds a disk is a file or a block device");
    const std::string missing = MissingFolder(target);
    if (!missing.empty()) Fail("convert: cannot create", target, missing);
}

// What a stream convert is asked to do, each part worked out (and perhaps refused) before the
// request is made.
StreamConvertRequest StreamRequest(const ConvertOptions &options) {
    StreamConvertRequest request;
    request.source = options.source;
    request.target = options.target;
    request.type = options.target_exists ? "" : TargetType(options);
    request.block_size = TargetBlockSize(options, request.type);
    request.size = options.size;
    request.source_raw = SourceTypeOf(options) == "raw";
    request.target_exists = options.target_exists;
    request.progress = ProgressWanted(options.progress);
    request.sync = options.sync;
    return request;
}

void RunConvert(ConvertOptions options) {
    CheckStreamOptions(options.source, options.size);
    const bool streamed = ConvertsStream(options.source, options.target);
    // A stream target is a pipe or FIFO; any other target must be a file or a block device.
    if (!streamed || !IsStreamPath(options.target)) CheckTargetPath(options.target);
    const std::optional<StreamSpool> spool = streamed ? ConvertStream(StreamRequest(options)) : std::nullopt;
    if (streamed && !spool) return;
    if (spool) options.source = spool->path();  // the disk the stream held, to be converted into the target
    // A block device is written in place, unless --type fixed or dynamic lays a new image on it.
    const bool lays_image = options.type == "fixed" || options.type == "dynamic";
    const bool existing = options.target_exists || (IsBlockDevice(options.target) && !lays_image);
    if (!existing) RefuseToOverwriteDevice(options.target, options.force, "convert: will not lay an image on");
    const std::string type = existing ? "" : TargetType(options);
    if (type == "raw" && options.geometry) throw ToolError("convert: --geometry is for VHD targets (fixed or dynamic)");
    const uint32_t block_size = existing ? 0 : TargetBlockSize(options, type);
    Disk source = Disk::Open(options.source, false, true, SourceContent(SourceTypeOf(options)));
    CheckSourceFormat(options, source);
    if (source.size() == 0) Fail("cannot convert", options.source, "it is empty (0 bytes): there is no disk to copy");
    Disk target = existing ? OpenExistingTarget(options, source.size())
                           : CreateTarget(options, type, block_size, source.size());
    target.SetDurable(options.sync);
    const size_t piece = !existing && type == "dynamic" ? block_size : kHolePiece;
    Copy(source, target, piece, existing, ProgressWanted(options.progress));
    target.Finish();
}

}  // namespace

void AddConvertCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<ConvertOptions>();
    CLI::App *command = app.add_subcommand("convert", "Copy a disk (raw or any VHD, a chain flattened) into a new raw, fixed or dynamic file, or "
                                           "into an existing disk");
    command->add_option("SRC", options->source, "Source: a raw file or a VHD of any kind, or - (standard input) or a FIFO")->required();
    command->add_option("DST", options->target,
                        "Target file (replaced), or a block device or (with -n) an existing file written in place (a "
                        "block device with --type fixed or dynamic gets a new image laid on it), or - (standard output) or a FIFO")
        ->required();
    command->add_option("--type", options->type, "Target kind (default: dynamic for a *.vhd name, else raw; names of other image "
                        "formats such as *.qcow2 need it)")
        ->check(CLI::IsMember({"raw", "fixed", "dynamic"}));
    command->add_option("--block-size", options->block_size, "Block size of a dynamic target: a power of two up to 256M (default 2M; Windows "
                        "makes 512K and 2M blocks)");
    command->add_option("--source-type", options->source_type, "Take SRC as this kind whatever its bytes say (default: a VHD "
                        "when it has a VHD footer, raw otherwise; images of other formats such as VHDX or qcow2 are refused)")
        ->check(CLI::IsMember({"raw", "vhd"}));
    command->add_flag("-n,--target-exists", options->target_exists,
                      "Write into the existing DST (raw or VHD) without creating or cutting it; it must be large enough");
    command->add_flag("--geometry", options->geometry, "Round a VHD target's size up to a whole CHS geometry, as qemu-img "
                      "convert does, so that qemu, Proxmox and libvirt see every byte (the rest reads as zeros)");
    command->add_flag("-p,--progress", options->progress, "Show a progress bar (shown anyway on a terminal)");
    command->add_flag("--force", options->force,
                      "With --type fixed or dynamic and a block device as DST: lay the new image on it even when it "
                      "holds a file system, a volume or an image");
    command->add_option("--size", options->size, "With SRC -: the stream is a raw disk of this many bytes (default: raw or a VHD, up to "
                        "its end)");
    command->add_flag("--sync", options->sync,
                      "Make the target durable before returning (default: leave it to the system, as cp does)");
    command->add_option("-f", options->source_format, "qemu-img's form: the source's format, vpc (VHD) or raw; checked, "
                        "since qlvhd finds it from the file");
    AddQemuFormatOptions(command, "-O", options->target_format, options->qemu_options);
    command->callback([options, &status] {
        TakeQemuFormat(*options);
        RunConvert(*options);
        status = 0;
    });
}

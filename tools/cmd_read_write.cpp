// qlvhd read / write: byte ranges of a disk to standard output and from
// standard input, for scripts.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "tools/commands.h"
#include "tools/disk.h"
#include "tools/tool_error.h"
#include "tools/units.h"

namespace {

constexpr size_t kChunk = 1 << 20;

struct RangeOptions {
    std::string file;
    std::string offset;
    std::string length;
    bool discard = false;  // write: whole sectors of zeros are discarded, not written
};

void RunRead(const RangeOptions &options) {
    Disk disk = Disk::Open(options.file, false);
    const uint64_t offset = ParseSizeOption(options.offset, "OFFSET");
    const uint64_t length = ParseSizeOption(options.length, "LENGTH");
    if (offset > disk.size() || length > disk.size() - offset) {
        Fail("cannot read", options.file, "the range ends past the end of its disk (" + std::to_string(disk.size()) + " bytes)");
    }
    std::vector<uint8_t> buffer(kChunk);
    for (uint64_t done = 0; done < length;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, length - done));
        disk.Read(offset + done, {buffer.data(), piece});
        if (std::fwrite(buffer.data(), 1, piece, stdout) != piece) Fail("cannot write", "standard output", "the write failed");
        done += piece;
    }
    if (std::fflush(stdout) != 0) Fail("cannot write", "standard output", "the write failed");
}

// Bytes left in standard input when it is a regular file; nothing for a stream.
std::optional<uint64_t> KnownInputSize() {
    uint64_t remaining = 0;
    if (QlVhdStandardInputRemaining(&remaining) == 0) return std::nullopt;
    return remaining;
}

size_t ReadInput(std::vector<uint8_t> &buffer) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), stdin);
    if (std::ferror(stdin)) Fail("cannot read", "standard input", "the read failed");
    return got;
}

[[noreturn]] void PastTheEnd(const RangeOptions &options, uint64_t disk_size, std::string_view written) {
    Fail("cannot write", options.file,
         "the input runs past the end of its disk (" + std::to_string(disk_size) + " bytes); " + std::string(written));
}

// Opens the disk for writing only when there is something to write: a
// writable open gives a VHD a new Time Stamp, which its children would refuse.
void RunWrite(const RangeOptions &options) {
    const uint64_t offset = ParseSizeOption(options.offset, "OFFSET");
    const std::optional<uint64_t> input_size = KnownInputSize();
    std::vector<uint8_t> buffer(kChunk);
    size_t got = ReadInput(buffer);
    // A refusal leaves the file as it was: it is opened for writing only after the checks.
    const uint64_t disk_size = Disk::Open(options.file, false).size();
    const bool no_room = offset > disk_size || (got > 0 && offset == disk_size);
    if (no_room || (input_size && *input_size > disk_size - offset)) {
        PastTheEnd(options, disk_size, "nothing was written");
    }
    if (got == 0) return;
    Disk disk = Disk::Open(options.file, true);
    uint64_t done = 0;
    while (got > 0) {
        const uint64_t room = disk.size() - offset - done;
        const std::span<const uint8_t> piece(buffer.data(), static_cast<size_t>(std::min<uint64_t>(got, room)));
        if (options.discard) {
            disk.WriteDiscardingZeros(offset + done, piece);
        } else {
            disk.Write(offset + done, piece);
        }
        if (got > room) {
            done += room;
            disk.Finish();
            PastTheEnd(options, disk.size(), "the first " + std::to_string(done) + " bytes were written");
        }
        done += got;
        got = got < buffer.size() ? 0 : ReadInput(buffer);
    }
    // A stream that ends exactly at the end of the disk is no overrun; one more byte would be.
    disk.Finish();
}

}  // namespace

void AddReadWriteCommands(CLI::App &app, int &status) {
    auto read = std::make_shared<RangeOptions>();
    CLI::App *reader = app.add_subcommand("read", "Copy LENGTH bytes of the disk from OFFSET to standard output");
    reader->add_option("FILE", read->file, "Disk: a raw file or a VHD of any kind")->required();
    reader->add_option("OFFSET", read->offset, "Byte offset (decimal, 0x-hex, or with K/M/G/T)")->required();
    reader->add_option("LENGTH", read->length, "Bytes to read")->required();
    reader->callback([read, &status] {
        RunRead(*read);
        status = 0;
    });
    auto write = std::make_shared<RangeOptions>();
    CLI::App *writer = app.add_subcommand("write", "Write standard input into the disk at OFFSET (nothing is opened for writing when the input is empty)");
    writer->add_option("FILE", write->file, "Disk: a raw file or a VHD of any kind")->required();
    writer->add_option("OFFSET", write->offset, "Byte offset (decimal, 0x-hex, or with K/M/G/T)")->required();
    writer->add_flag("--discard", write->discard,
                     "Discard the whole sectors of zeros in the input instead of writing them: they read as zeros "
                     "and their space goes back (VHD images; a raw file gets them written)");
    writer->callback([write, &status] {
        RunWrite(*write);
        status = 0;
    });
}

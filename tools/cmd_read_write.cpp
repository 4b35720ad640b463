// qlvhd read / write: byte ranges of a disk to standard output and from
// standard input, for scripts.
#include <cstdio>
#include <memory>
#include <vector>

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

void RunWrite(const RangeOptions &options) {
    const uint64_t offset = ParseSizeOption(options.offset, "OFFSET");
    Disk disk = Disk::Open(options.file, true);
    std::vector<uint8_t> buffer(kChunk);
    uint64_t done = 0;
    for (;;) {
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), stdin);
        if (got > 0) disk.Write(offset + done, {buffer.data(), got});
        done += got;
        if (got < buffer.size()) break;
    }
    if (std::ferror(stdin)) Fail("cannot read", "standard input", "the read failed");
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
    CLI::App *writer = app.add_subcommand("write", "Write standard input into the disk at OFFSET");
    writer->add_option("FILE", write->file, "Disk: a raw file or a VHD of any kind")->required();
    writer->add_option("OFFSET", write->offset, "Byte offset (decimal, 0x-hex, or with K/M/G/T)")->required();
    writer->callback([write, &status] {
        RunWrite(*write);
        status = 0;
    });
}

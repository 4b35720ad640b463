#include "tools/convert_stream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "tools/disk.h"
#include "tools/fs_paths.h"
#include "tools/os_file.h"
#include "tools/progress.h"
#include "tools/tool_error.h"
#include "tools/units.h"

namespace {

// A BAT entry between the file's byte order (big-endian) and the machine's; the same swap both ways.
uint32_t BigEndian32(uint32_t value) {
    if constexpr (std::endian::native == std::endian::big) return value;
    return __builtin_bswap32(value);
}

constexpr size_t kChunk = 2 << 20;
constexpr size_t kFooterSize = sizeof(VhdFooter);
constexpr uint64_t kHeaderOffset = 512;
constexpr uint64_t kHeaderSize = 1024;
constexpr size_t kBatEntrySize = 4;
// BAT entries written or read at a time.
constexpr size_t kBatPieceEntries = size_t{1} << 18;
// Granularity of the holes left in the spool (a file-system block).
constexpr size_t kHolePiece = 4096;

std::span<const uint8_t> BytesOf(const VhdFooter &footer) { return footer.bytes; }

VhdFooter NewFooter(uint32_t disk_type, uint64_t sectors) {
    VhdFooter footer{};
    VHD_Init_Footer(&footer, static_cast<int32_t>(disk_type), sectors);
    return footer;
}

QlVhdFooterInfo DescribeFooter(std::span<const uint8_t> bytes) {
    VhdFooter footer{};
    std::memcpy(footer.bytes, bytes.data(), kFooterSize);
    QlVhdFooterInfo info{};
    QlVhdDescribeFooter(&footer, &info);
    return info;
}

bool HasFooterCookie(std::span<const uint8_t> bytes) {
    return bytes.size() >= kFooterSize && std::memcmp(bytes.data(), "conectix", 8) == 0;
}

// ---- writing a stream ---------------------------------------------------------

// The source's bytes at `offset`, zeros past its end; false (all zeros) where it holds no data.
bool ReadSource(Disk &source, uint64_t offset, std::span<uint8_t> bytes) {
    const size_t length = offset < source.size() ? MinSize(bytes.size(), source.size() - offset) : 0;
    if (length == 0 || source.Unallocated(offset, length)) {
        std::fill(bytes.begin(), bytes.end(), uint8_t{0});
        return false;
    }
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(length), bytes.end(), uint8_t{0});
    source.Read(offset, bytes.first(length));
    return true;
}

// The first `size` bytes of the disk (a shorter source padded with zeros).
void WriteDisk(Disk &source, uint64_t size, OsStream &out, Progress &progress) {
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t offset = 0; offset < size; offset += kChunk) {
        const std::span<uint8_t> bytes(chunk.data(), MinSize(kChunk, size - offset));
        (void)ReadSource(source, offset, bytes);
        out.Write(bytes);
        progress.Update(offset + bytes.size());
    }
}

// Calls each(index, bytes, holds_data) for every block of the disk in order,
// `bytes` being the part of the block inside the disk.
template <typename Each>
void ForEachBlock(Disk &source, uint64_t disk_size, uint32_t block_size, Each each) {
    const size_t per_chunk = std::max<size_t>(1, kChunk / block_size);
    std::vector<uint8_t> chunk(per_chunk * block_size);
    uint64_t index = 0;
    for (uint64_t offset = 0; offset < disk_size; offset += chunk.size()) {
        const std::span<uint8_t> bytes(chunk.data(), MinSize(chunk.size(), disk_size - offset));
        const bool held = ReadSource(source, offset, bytes);
        for (size_t at = 0; at < bytes.size(); at += block_size, ++index) {
            const std::span<uint8_t> block = bytes.subspan(at, std::min<size_t>(block_size, bytes.size() - at));
            each(index, std::span<const uint8_t>(block), held && !IsZero(block));
        }
    }
}

// What a dynamic image of the source holds: its layout and which blocks it allocates.
struct DynamicPlan {
    QlVhdDynamicLayout layout{sizeof(QlVhdDynamicLayout), 0, 0, 0, 0, 0, 0};
    std::array<uint8_t, kHeaderSize> header{};
    std::vector<bool> present;  // per block: it holds data, so it is allocated
    // Blocks are counted by Max Table Entries, a 32-bit field: every index fits a size_t.
    [[nodiscard]] bool Holds(uint64_t block) const { return present.at(static_cast<size_t>(block)); }
    uint64_t allocated = 0;
    [[nodiscard]] uint64_t unit_size() const { return uint64_t{layout.bitmap_size} + layout.block_size; }
};

// A first pass over the source: as in a file target, a block of zeros is not allocated.
DynamicPlan PlanDynamic(Disk &source, uint64_t sectors, uint32_t block_size, Progress &progress) {
    DynamicPlan plan;
    ThrowOnFailure(QlVhdGetDynamicLayout(sectors, block_size / QLVHD_SECTOR_SIZE, &plan.layout, plan.header.data()),
                   "lay out a dynamic image of", source.path());
    plan.present.resize(plan.layout.max_table_entries);
    ForEachBlock(source, sectors * QLVHD_SECTOR_SIZE, block_size, [&](uint64_t index, std::span<const uint8_t> block, bool data) {
        plan.present.at(static_cast<size_t>(index)) = data;
        plan.allocated += data ? 1 : 0;
        progress.Update(index * block_size + block.size());
    });
    const uint64_t last_block = plan.layout.first_block_offset + std::max<uint64_t>(plan.allocated, 1) * plan.unit_size() - plan.unit_size();
    if (last_block / QLVHD_SECTOR_SIZE >= QLVHD_BAT_UNUSED) {
        Fail("cannot convert", source.path(),
             "its data needs a dynamic image larger than a BAT can address; give a larger --block-size or --type fixed");
    }
    return plan;
}

void WriteBat(const DynamicPlan &plan, OsStream &out) {
    std::vector<uint32_t> piece;
    uint64_t next = plan.layout.first_block_offset;
    const uint64_t entries = plan.layout.max_table_entries;
    for (uint64_t first = 0; first < entries; first += kBatPieceEntries) {
        piece.assign(MinSize(kBatPieceEntries, entries - first), QLVHD_BAT_UNUSED);
        for (size_t i = 0; i < piece.size(); ++i) {
            if (!plan.Holds(first + i)) continue;
            piece[i] = BigEndian32(static_cast<uint32_t>(next / QLVHD_SECTOR_SIZE));
            next += plan.unit_size();
        }
        out.Write({reinterpret_cast<const uint8_t *>(piece.data()), piece.size() * kBatEntrySize});
    }
    // The BAT's last sector is filled up with free entries.
    const std::vector<uint8_t> rest(InMemory(plan.layout.bat_size - entries * kBatEntrySize), 0xFF);
    out.Write(rest);
}

// Sets the bits of the first `sectors` sectors, those the library marks when it writes them.
void SetLeadingBits(std::span<uint8_t> bitmap, size_t sectors) {
    std::fill(bitmap.begin(), bitmap.end(), uint8_t{0});
    std::fill_n(bitmap.begin(), sectors / 8, uint8_t{0xFF});
    if (sectors % 8 != 0) bitmap[sectors / 8] = static_cast<uint8_t>(0xFF00u >> (sectors % 8));
}

void WriteDynamic(Disk &source, uint64_t sectors, uint32_t block_size, OsStream &out, bool show_progress) {
    const uint64_t disk_size = sectors * QLVHD_SECTOR_SIZE;
    Progress progress(show_progress, 2 * disk_size);
    const DynamicPlan plan = PlanDynamic(source, sectors, block_size, progress);
    const VhdFooter footer = NewFooter(QLVHD_DISK_DYNAMIC, sectors);
    out.Write(BytesOf(footer));
    out.Write(plan.header);
    out.WriteZeros(plan.layout.table_offset - (kHeaderOffset + kHeaderSize));
    WriteBat(plan, out);
    out.WriteZeros(plan.layout.first_block_offset - (plan.layout.table_offset + plan.layout.bat_size));
    std::vector<uint8_t> bitmap(plan.layout.bitmap_size);
    ForEachBlock(source, disk_size, block_size, [&](uint64_t index, std::span<const uint8_t> block, bool data) {
        if (data && !plan.Holds(index)) {
            Fail("cannot convert", source.path(), "it changed while it was read: block " + std::to_string(index) + " was all zeros");
        }
        progress.Update(disk_size + index * block_size + block.size());
        if (!plan.Holds(index)) return;
        SetLeadingBits(bitmap, block.size() / QLVHD_SECTOR_SIZE);
        out.Write(bitmap);
        out.Write(block);
        out.WriteZeros(block_size - block.size());
    });
    out.Write(BytesOf(footer));
}

void WriteStream(const StreamConvertRequest &request) {
    Disk source = Disk::Open(request.source, false);
    if (source.size() == 0) Fail("cannot convert", request.source, "it is empty (0 bytes): there is no disk to copy");
    OsStream out(request.target, OsStream::Mode::kWrite);
    if (request.type == "raw") {
        Progress progress(request.progress, source.size());
        return WriteDisk(source, source.size(), out, progress);
    }
    const uint64_t sectors = SectorsFor(source.size());
    const bool fixed = request.type == "fixed";
    CheckDiskSize(sectors * QLVHD_SECTOR_SIZE, fixed, "the disk of '" + request.source + "'");
    if (!fixed) return WriteDynamic(source, sectors, request.block_size, out, request.progress);
    Progress progress(request.progress, sectors * QLVHD_SECTOR_SIZE);
    WriteDisk(source, sectors * QLVHD_SECTOR_SIZE, out, progress);
    out.Write(BytesOf(NewFooter(QLVHD_DISK_FIXED, sectors)));
}

// ---- reading a stream -----------------------------------------------------------

[[noreturn]] void Refuse(const OsStream &in, const std::string &reason) { Fail("cannot convert", in.name(), reason); }

// Reads exactly the buffer; a stream that ends first is refused, saying what was to come.
void ReadExactly(OsStream &in, std::span<uint8_t> buffer, const std::string &what) {
    const uint64_t start = in.offset();
    if (in.Read(buffer) != buffer.size()) {
        Refuse(in, "the stream ends early, at offset " + std::to_string(in.offset()) + ", inside " + what + " (from offset " +
                       std::to_string(start) + ")");
    }
}

// Passes over the stream up to `offset`.
void SkipTo(OsStream &in, uint64_t offset, const std::string &what) {
    if (offset <= in.offset()) return;
    std::vector<uint8_t> scratch(MinSize(kChunk, offset - in.offset()));
    while (in.offset() < offset) {
        const std::span<uint8_t> piece(scratch.data(), MinSize(scratch.size(), offset - in.offset()));
        if (in.Read(piece) != piece.size()) {
            Refuse(in, "the stream ends early, at offset " + std::to_string(in.offset()) + ", before " + what + " at offset " +
                           std::to_string(offset));
        }
    }
}

// Writes the pieces of `data` that are not all zeros at `offset` of the
// spool, neighbours together: the rest stays a hole.
void WriteNonZero(OsFile &spool, uint64_t offset, std::span<const uint8_t> data) {
    size_t run_start = 0;
    size_t run_length = 0;
    for (size_t at = 0; at < data.size(); at += kHolePiece) {
        const std::span<const uint8_t> piece = data.subspan(at, std::min<size_t>(kHolePiece, data.size() - at));
        if (!IsZero(piece)) {
            if (run_length == 0) run_start = at;
            run_length += piece.size();
            continue;
        }
        if (run_length != 0) spool.WriteAt(offset + run_start, data.subspan(run_start, run_length));
        run_length = 0;
    }
    if (run_length != 0) spool.WriteAt(offset + run_start, data.subspan(run_start, run_length));
}

// A raw disk of exactly `size` bytes (--size).
uint64_t SpoolSized(OsStream &in, std::span<const uint8_t> first, uint64_t size, OsFile &spool) {
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(first.size(), size));
    WriteNonZero(spool, 0, first.first(taken));
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t offset = taken; offset < size; offset += chunk.size()) {
        const std::span<uint8_t> bytes(chunk.data(), MinSize(chunk.size(), size - offset));
        if (in.Read(bytes) != bytes.size()) {
            Refuse(in, "the stream ends early, at offset " + std::to_string(in.offset()) + ", before the " + std::to_string(size) +
                           " bytes that --size gives");
        }
        WriteNonZero(spool, offset, bytes);
    }
    return size;
}

// A raw disk or a fixed image up to the end of the stream. The last 512 bytes
// are held back until then: only the end shows whether they are a footer.
uint64_t SpoolFlat(OsStream &in, std::span<const uint8_t> first, OsFile &spool) {
    std::vector<uint8_t> buffer(kChunk + kFooterSize);
    std::copy(first.begin(), first.end(), buffer.begin());
    size_t held = first.size();
    uint64_t written = 0;
    for (;;) {
        held += in.Read({buffer.data() + held, buffer.size() - held});
        if (held < buffer.size()) break;  // the stream ended
        const size_t out = held - kFooterSize;
        WriteNonZero(spool, written, {buffer.data(), out});
        written += out;
        std::memmove(buffer.data(), buffer.data() + out, kFooterSize);
        held = kFooterSize;
    }
    const std::span<const uint8_t> tail(buffer.data(), held);
    if (held < kFooterSize || !HasFooterCookie(tail.last(kFooterSize))) {
        WriteNonZero(spool, written, tail);
        return written + held;
    }
    // A footer at the end: a fixed image, whose disk lies in front of it.
    const uint64_t footer_offset = written + held - kFooterSize;
    const QlVhdFooterInfo footer = DescribeFooter(tail.last(kFooterSize));
    if (footer.valid == 0 || footer.disk_type != QLVHD_DISK_FIXED) {
        Refuse(in, "it ends in a VHD footer (offset " + std::to_string(footer_offset) + ") that is " +
                       (footer.valid == 0 ? std::string("damaged") : "not a fixed image's, and no footer copy starts the stream"));
    }
    if (footer.current_size > footer_offset) {
        Refuse(in, "the stream ends early, at offset " + std::to_string(in.offset()) + ": its footer gives a disk of " +
                       std::to_string(footer.current_size) + " bytes, but only " + std::to_string(footer_offset) + " came before it");
    }
    WriteNonZero(spool, written, tail.first(held - kFooterSize));
    return footer.current_size;
}

// A BAT entry in use (BATs larger than 2^32 entries are not read).
struct StreamBlock {
    uint32_t sector = 0;  // of the stream where the block lies
    uint32_t index = 0;   // in the disk
    [[nodiscard]] uint64_t offset() const { return uint64_t{sector} * QLVHD_SECTOR_SIZE; }
};

struct DynamicStart {
    uint64_t disk_size = 0;
    uint64_t table_offset = 0;
    uint64_t bat_size = 0;
    uint64_t entries_needed = 0;
    uint32_t block_size = 0;
    uint32_t bitmap_size = 0;
};

// The dynamic header behind the footer copy, refused where the stream could not be read safely.
DynamicStart ReadDynamicStart(OsStream &in, const QlVhdFooterInfo &footer) {
    if (footer.disk_type == QLVHD_DISK_DIFFERENCING) {
        Refuse(in, "it is a differencing image, which reads only with its parent: convert the chain from its files");
    }
    if (footer.current_size == 0 || footer.current_size > kMaxDynamicDiskBytes) {
        Refuse(in, "its footer (offset 0) gives a disk of " + std::to_string(footer.current_size) +
                       " bytes, which a dynamic image cannot have");
    }
    std::array<uint8_t, kHeaderSize> bytes{};
    ReadExactly(in, bytes, "the dynamic header");
    QlVhdHeaderInfo header{};
    QlVhdDescribeHeader(bytes.data(), &header);
    if (header.valid == 0) Refuse(in, "its dynamic header (offset 512) is damaged");
    const uint32_t block_size = header.block_size;
    if (block_size < QLVHD_SECTOR_SIZE || block_size % QLVHD_SECTOR_SIZE != 0 || block_size > kMaxBlockBytes) {
        Refuse(in, "its dynamic header (offset 512) gives a Block Size of " + std::to_string(block_size) +
                       " bytes; qlvhd reads whole sectors up to 256 MiB");
    }
    DynamicStart start;
    start.disk_size = footer.current_size / QLVHD_SECTOR_SIZE * QLVHD_SECTOR_SIZE;
    start.block_size = block_size;
    const uint64_t block_sectors = block_size / QLVHD_SECTOR_SIZE;
    start.bitmap_size = static_cast<uint32_t>(SectorsFor((block_sectors + 7) / 8) * QLVHD_SECTOR_SIZE);
    start.entries_needed = (start.disk_size + block_size - 1) / block_size;
    start.table_offset = header.table_offset;
    start.bat_size = SectorsFor(uint64_t{header.max_table_entries} * kBatEntrySize) * QLVHD_SECTOR_SIZE;
    if (start.table_offset < in.offset()) {
        Refuse(in, "its BAT (offset " + std::to_string(start.table_offset) + ") lies inside its header");
    }
    if (header.max_table_entries < start.entries_needed) {
        Refuse(in, "its BAT (offset " + std::to_string(start.table_offset) + ") has " + std::to_string(header.max_table_entries) + " entries, fewer than the " +
                       std::to_string(start.entries_needed) + " that its disk needs");
    }
    if (start.entries_needed > QLVHD_INSPECT_MAX_BAT_ENTRIES) {
        Refuse(in, "its BAT of " + std::to_string(start.entries_needed) + " entries is larger than qlvhd reads");
    }
    return start;
}

// The blocks in use, in the order they lie in the stream.
std::vector<StreamBlock> ReadBat(OsStream &in, const DynamicStart &start) {
    SkipTo(in, start.table_offset, "its BAT");
    std::vector<StreamBlock> blocks;
    std::vector<uint32_t> piece;
    for (uint64_t first = 0; first < start.entries_needed; first += kBatPieceEntries) {
        piece.resize(MinSize(kBatPieceEntries, start.entries_needed - first));
        ReadExactly(in, {reinterpret_cast<uint8_t *>(piece.data()), piece.size() * kBatEntrySize}, "its BAT");
        for (size_t i = 0; i < piece.size(); ++i) {
            const uint32_t entry = BigEndian32(piece[i]);
            if (entry != QLVHD_BAT_UNUSED) blocks.push_back({entry, static_cast<uint32_t>(first + i)});
        }
    }
    SkipTo(in, start.table_offset + start.bat_size, "the end of its BAT");
    std::stable_sort(blocks.begin(), blocks.end(), [](const StreamBlock &a, const StreamBlock &b) { return a.sector < b.sector; });
    return blocks;
}

// Reads up to the end of the stream, which must be the image's footer.
void ReadTrailingFooter(OsStream &in) {
    std::vector<uint8_t> buffer(kChunk);
    std::array<uint8_t, kFooterSize> last{};
    uint64_t seen = 0;
    for (;;) {
        const size_t got = in.Read(buffer);
        if (got >= kFooterSize) {
            std::copy_n(buffer.begin() + static_cast<ptrdiff_t>(got - kFooterSize), kFooterSize, last.begin());
        } else {
            std::copy(last.begin() + static_cast<ptrdiff_t>(got), last.end(), last.begin());
            std::copy_n(buffer.begin(), got, last.end() - static_cast<ptrdiff_t>(got));
        }
        seen += got;
        if (got < buffer.size()) break;
    }
    if (seen < kFooterSize || DescribeFooter(last).valid == 0) {
        Refuse(in, "the stream ends early, at offset " + std::to_string(in.offset()) + ", without the footer that ends an image");
    }
}

// A new dynamic image written into a file as the library writes one: the
// blocks behind the BAT in the order they come (blocks of zeros are not
// allocated), the footer copy, header and BAT once all are in.
class DynamicFileWriter {
  public:
    DynamicFileWriter(OsFile &file, uint64_t sectors, uint32_t block_size)
        : file_(file), footer_(NewFooter(QLVHD_DISK_DYNAMIC, sectors)) {
        ThrowOnFailure(QlVhdGetDynamicLayout(sectors, block_size / QLVHD_SECTOR_SIZE, &layout_, header_.data()),
                       "lay out a dynamic image in", file.path());
        bat_.assign(layout_.max_table_entries, QLVHD_BAT_UNUSED);
        bitmap_.resize(layout_.bitmap_size);
        next_ = layout_.first_block_offset;
    }

    // `data`: the part of block `index` inside the disk.
    void Add(uint64_t index, std::span<const uint8_t> data) {
        if (IsZero(data)) return;
        if (next_ / QLVHD_SECTOR_SIZE >= QLVHD_BAT_UNUSED) {
            Fail("cannot convert into", file_.path(), "its blocks would lie further out than a BAT can address");
        }
        SetLeadingBits(bitmap_, data.size() / QLVHD_SECTOR_SIZE);
        file_.WriteAt(next_, bitmap_);
        file_.WriteAt(next_ + bitmap_.size(), data);
        bat_.at(static_cast<size_t>(index)) = BigEndian32(static_cast<uint32_t>(next_ / QLVHD_SECTOR_SIZE));
        next_ += uint64_t{layout_.bitmap_size} + layout_.block_size;  // a partial last block still takes a whole one
    }

    void Finish() {
        file_.WriteAt(0, BytesOf(footer_));
        file_.WriteAt(kHeaderOffset, header_);
        std::vector<uint8_t> bat(InMemory(layout_.bat_size), 0xFF);
        std::memcpy(bat.data(), bat_.data(), bat_.size() * kBatEntrySize);
        file_.WriteAt(layout_.table_offset, bat);
        file_.WriteAt(next_, BytesOf(footer_));
        file_.Resize(next_ + kFooterSize);
    }

  private:
    OsFile &file_;
    const VhdFooter footer_;
    QlVhdDynamicLayout layout_{sizeof(QlVhdDynamicLayout), 0, 0, 0, 0, 0, 0};
    std::array<uint8_t, kHeaderSize> header_{};
    std::vector<uint32_t> bat_;  // big-endian, as stored
    std::vector<uint8_t> bitmap_;
    uint64_t next_ = 0;
};

// A dynamic image whose footer copy (`first`) starts the stream: its blocks
// must come in file order. They go into `file` as a new dynamic image when
// `block_size` is theirs (then *written_as_image is set), else at their place
// of the disk.
uint64_t SpoolDynamic(OsStream &in, std::span<const uint8_t> first, OsFile &file, uint32_t block_size, bool show_progress,
                      bool *written_as_image) {
    const DynamicStart start = ReadDynamicStart(in, DescribeFooter(first));
    const std::vector<StreamBlock> blocks = ReadBat(in, start);
    std::optional<DynamicFileWriter> image;
    if (block_size == start.block_size) image.emplace(file, start.disk_size / QLVHD_SECTOR_SIZE, block_size);
    Progress progress(show_progress, blocks.size());
    std::vector<uint8_t> unit(uint64_t{start.bitmap_size} + start.block_size);
    for (size_t n = 0; n < blocks.size(); ++n) {
        const StreamBlock &block = blocks[n];
        const std::string what = "block " + std::to_string(block.index);
        if (block.offset() < in.offset()) {
            Refuse(in, "its blocks are not in file order: " + what + " lies at offset " + std::to_string(block.offset()) +
                           ", behind offset " + std::to_string(in.offset()) + " that the stream has passed");
        }
        SkipTo(in, block.offset(), what);
        ReadExactly(in, unit, what);
        // A dynamic image's bitmaps do not change what it reads.
        const std::span<const uint8_t> data = std::span<const uint8_t>(unit).subspan(start.bitmap_size);
        const uint64_t disk_offset = uint64_t{block.index} * start.block_size;
        const std::span<const uint8_t> inside = data.first(MinSize(start.block_size, start.disk_size - disk_offset));
        if (image) {
            image->Add(block.index, inside);
        } else {
            WriteNonZero(file, disk_offset, inside);
        }
        progress.Update(n + 1);
    }
    ReadTrailingFooter(in);
    if (image) image->Finish();
    *written_as_image = image.has_value();
    return start.disk_size;
}

// An image of another format (VHDX, qcow2, ...) is not a raw disk, unless the user says it is.
void RefuseOtherFormat(const OsStream &in, std::span<const uint8_t> head, bool raw) {
    const char *qemu_format = nullptr;
    const char *format = raw ? nullptr : QlVhdForeignFormat(head.data(), head.size(), &qemu_format);
    if (format == nullptr) return;
    Refuse(in, std::string("the stream is a ") + format + " image, not a VHD or raw disk: qemu-img converts it (qemu-img convert -f " +
                   qemu_format + " -O vpc FILE FILE.vhd, or -O raw for a raw disk); --source-type raw takes its bytes as a raw disk");
}

// The disk of the stream into the spool: the dynamic target itself when a
// dynamic stream has its block size (then true), else a raw file, or a
// fixed image for a VHD target, which reads as the disk whatever the disk
// holds (a raw disk may itself end in something like a footer).
bool SpoolDisk(OsStream &in, const StreamConvertRequest &request, OsFile &file) {
    const bool sized = !request.size.empty();
    const uint64_t size = sized ? ParseSizeOption(request.size, "--size") : 0;
    std::array<uint8_t, kFooterSize> first{};
    const std::span<const uint8_t> head(first.data(), in.Read(first));
    if (head.empty()) Refuse(in, "the stream is empty: there is no disk to copy");
    RefuseOtherFormat(in, head, request.source_raw);
    const bool footer_first = std::memcmp(head.data(), "conectix", std::min<size_t>(8, head.size())) == 0;
    if (!sized && footer_first && head.size() < kFooterSize) {
        Refuse(in, "the stream ends early, at offset " + std::to_string(in.offset()) + ", inside the footer copy that starts it");
    }
    if (!sized && footer_first && DescribeFooter(head).valid == 0) Refuse(in, "the footer copy that starts it (offset 0) is damaged");
    uint64_t disk_size = 0;
    bool written_as_image = false;
    if (sized) {
        disk_size = SpoolSized(in, head, size, file);
    } else if (footer_first && DescribeFooter(head).disk_type != QLVHD_DISK_FIXED) {
        const uint32_t block_size = request.type == "dynamic" ? request.block_size : 0;
        disk_size = SpoolDynamic(in, head, file, block_size, request.progress, &written_as_image);
    } else {
        disk_size = SpoolFlat(in, head, file);
    }
    if (disk_size == 0) Refuse(in, "it holds an empty disk (0 bytes): there is no disk to copy");
    if (written_as_image) {
        if (request.sync) file.Flush();
        return true;
    }
    const uint64_t sectors = SectorsFor(disk_size);
    file.Resize(request.type == "raw" ? disk_size : sectors * QLVHD_SECTOR_SIZE);
    if (request.type != "raw") {
        CheckDiskSize(sectors * QLVHD_SECTOR_SIZE, true, "the disk of " + in.name());
        file.WriteAt(sectors * QLVHD_SECTOR_SIZE, BytesOf(NewFooter(QLVHD_DISK_FIXED, sectors)));
    }
    if (request.sync) file.Flush();
    return false;
}

std::string FolderOf(const std::string &path) {
    const std::filesystem::path folder = PathOf(path).parent_path();
    return folder.empty() ? "." : TextOf(folder);
}

// Beside the target, hidden, and this process's own.
std::string SpoolPath(const std::string &target) {
    const std::string name = "." + TextOf(PathOf(target).filename()) + ".qlvhd-stream-" + std::to_string(QlVhdProcessId());
    return TextOf(PathOf(FolderOf(target)) / PathOf(name));
}

// The file that DST names: as a convert into a file writes through a symbolic link, the link is kept.
std::string ResolvedTarget(const std::string &target) {
    std::error_code error;
    if (!std::filesystem::is_symlink(PathOf(target), error)) return target;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(PathOf(target), error);
    if (error) Fail("cannot follow", target, error.message());
    return TextOf(resolved);
}

std::optional<StreamSpool> ReadStream(const StreamConvertRequest &request) {
    std::error_code error;
    if (request.target_exists || std::filesystem::is_block_file(PathOf(request.target), error)) {
        throw ToolError("convert: a stream goes into a new file, not into an existing disk (-n or a block device)");
    }
    OsStream in(request.source, OsStream::Mode::kRead);
    const std::string target = ResolvedTarget(request.target);
    const std::string spool_path = SpoolPath(target);
    // Unnamed while the stream comes in, where the file system allows: a command killed meanwhile leaves nothing.
    std::optional<OsFile> file = OsFile::CreateUnnamed(FolderOf(target));
    std::optional<StreamSpool> spool;
    if (!file) {
        file.emplace(spool_path, OsFile::Mode::kCreate);
        spool.emplace(spool_path);
    }
    const bool complete = SpoolDisk(in, request, *file);
    if (!spool) {
        file->Link(spool_path);
        spool.emplace(spool_path);
    }
    file.reset();
    if (request.type == "dynamic" && !complete) return spool;
    spool->PutInPlace(target, request.sync);
    return std::nullopt;
}

}  // namespace

StreamSpool::~StreamSpool() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove(PathOf(path_), error);
}

void StreamSpool::PutInPlace(const std::string &target, bool sync) {
    // A target replaced keeps its permissions, as one converted into in place does (a private disk stays private).
    std::error_code error;
    const std::filesystem::file_status before = std::filesystem::status(PathOf(target), error);
    if (!error && std::filesystem::is_regular_file(before)) std::filesystem::permissions(PathOf(path_), before.permissions(), error);
    std::filesystem::rename(PathOf(path_), PathOf(target), error);
    if (error) Fail("cannot write", target, error.message());
    path_.clear();
    if (sync) FlushFolderOf(target);
}

bool ConvertsStream(const std::string &source, const std::string &target) {
    return IsStreamPath(source) || IsStreamPath(target);
}

void CheckStreamOptions(const std::string &source, const std::string &size) {
    if (!size.empty() && !IsStreamPath(source)) throw ToolError("convert: --size is for a raw disk read from a stream (SRC -)");
}

std::optional<StreamSpool> ConvertStream(const StreamConvertRequest &request) {
    const bool reading = IsStreamPath(request.source);
    if (reading && IsStreamPath(request.target)) throw ToolError("convert: SRC and DST cannot both be streams");
    if (reading) return ReadStream(request);
    if (request.target_exists) throw ToolError("convert: -n does not go with a stream target");
    WriteStream(request);
    return std::nullopt;
}

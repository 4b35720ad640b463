#include "tools/convert_stream.h"

#include <endian.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "tools/disk.h"
#include "tools/os_file.h"
#include "tools/progress.h"
#include "tools/tool_error.h"
#include "tools/units.h"

namespace {

constexpr uint64_t kChunk = 2 << 20;
constexpr uint64_t kFooterSize = sizeof(VhdFooter);
constexpr uint64_t kHeaderOffset = 512;
constexpr uint64_t kHeaderSize = 1024;
constexpr uint64_t kBatEntrySize = 4;
// BAT entries written or read at a time.
constexpr uint64_t kBatPieceEntries = uint64_t{1} << 18;

std::span<const uint8_t> BytesOf(const VhdFooter &footer) { return footer.bytes; }

VhdFooter NewFooter(uint32_t disk_type, uint64_t sectors) {
    VhdFooter footer{};
    VHD_Init_Footer(&footer, static_cast<int32_t>(disk_type), sectors);
    return footer;
}

// ---- writing a stream ---------------------------------------------------------

// The source's bytes at `offset`, zeros past its end; false (all zeros) where it holds no data.
bool ReadSource(Disk &source, uint64_t offset, std::span<uint8_t> bytes) {
    const uint64_t length = offset < source.size() ? std::min<uint64_t>(bytes.size(), source.size() - offset) : 0;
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
        const std::span<uint8_t> bytes(chunk.data(), std::min(kChunk, size - offset));
        (void)ReadSource(source, offset, bytes);
        out.Write(bytes);
        progress.Update(offset + bytes.size());
    }
}

// Calls each(index, bytes, holds_data) for every block of the disk in order,
// `bytes` being the part of the block inside the disk.
template <typename Each>
void ForEachBlock(Disk &source, uint64_t disk_size, uint32_t block_size, Each each) {
    const uint64_t per_chunk = std::max<uint64_t>(1, kChunk / block_size);
    std::vector<uint8_t> chunk(per_chunk * block_size);
    uint64_t index = 0;
    for (uint64_t offset = 0; offset < disk_size; offset += chunk.size()) {
        const std::span<uint8_t> bytes(chunk.data(), std::min<uint64_t>(chunk.size(), disk_size - offset));
        const bool held = ReadSource(source, offset, bytes);
        for (uint64_t at = 0; at < bytes.size(); at += block_size, ++index) {
            const std::span<uint8_t> block = bytes.subspan(at, std::min<uint64_t>(block_size, bytes.size() - at));
            each(index, std::span<const uint8_t>(block), held && !IsZero(block));
        }
    }
}

// What a dynamic image of the source holds: its layout and which blocks it allocates.
struct DynamicPlan {
    QlVhdDynamicLayout layout{sizeof(QlVhdDynamicLayout), 0, 0, 0, 0, 0, 0};
    std::array<uint8_t, kHeaderSize> header{};
    std::vector<bool> present;  // per block: it holds data, so it is allocated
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
        plan.present[index] = data;
        plan.allocated += data ? 1 : 0;
        progress.Update(index * block_size + block.size());
    });
    const uint64_t last_block = plan.layout.first_block_offset + (plan.allocated - 1) * plan.unit_size();
    if (plan.allocated != 0 && last_block / QLVHD_SECTOR_SIZE >= QLVHD_BAT_UNUSED) {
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
        piece.assign(std::min(kBatPieceEntries, entries - first), QLVHD_BAT_UNUSED);
        for (size_t i = 0; i < piece.size(); ++i) {
            if (!plan.present[first + i]) continue;
            piece[i] = htobe32(static_cast<uint32_t>(next / QLVHD_SECTOR_SIZE));
            next += plan.unit_size();
        }
        out.Write({reinterpret_cast<const uint8_t *>(piece.data()), piece.size() * kBatEntrySize});
    }
    // The BAT's last sector is filled up with free entries.
    const std::vector<uint8_t> rest(plan.layout.bat_size - entries * kBatEntrySize, 0xFF);
    out.Write(rest);
}

// Sets the bits of the first `sectors` sectors, those the library marks when it writes them.
void SetLeadingBits(std::span<uint8_t> bitmap, uint64_t sectors) {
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
        if (data && !plan.present[index]) {
            Fail("cannot convert", source.path(), "it changed while it was read: block " + std::to_string(index) + " was all zeros");
        }
        progress.Update(disk_size + index * block_size + block.size());
        if (!plan.present[index]) return;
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

}  // namespace

bool ConvertsStream(const std::string &, const std::string &target) { return IsStreamPath(target); }

void ConvertStream(const StreamConvertRequest &request) {
    if (request.target_exists) throw ToolError("convert: -n does not go with a stream target");
    WriteStream(request);
}

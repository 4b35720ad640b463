// Image creation: byte-exact layouts, limits, refusals, QL_VHD_FIXED, parent
// locators, and what the engine makes of the created images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/fake_syscalls.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// At 512 bytes a sector this is 2 TiB. The tests below create a fixed image of exactly this size
// and have one sector more refused.
constexpr uint64_t kTwoTo32 = uint64_t{1} << 32;
// Limit for dynamic images. With 4096-sector blocks it gives 0xFF000000 / 4096 = 1044480 BAT
// entries, or 4177920 bytes of BAT.
constexpr uint64_t kSparseMax = 0xFF000000;

using qltest::CreateParams;

// Hands back the whole status record, since some tests look at has_os_error, os_error and file
// besides the code.
QlStatus Create(const std::string &path, const QlVhdCreateParams &params) {
    return QlVhdCreate(path.c_str(), &params);
}

// Checksum as the format defines it, computed here independently.
bool ChecksumOk(const uint8_t *structure, size_t size, size_t field) {
    // Sums the bytes while skipping the four at field, so the stored checksum does not count
    // towards itself; the stored value must be the one's complement of that sum. At most 1024 *
    // 255 = 261120 is reached, far from overflowing 32 bits.
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += i >= field && i < field + 4 ? 0 : structure[i];
    return load_be32(structure + field) == ~sum;
}

// The trailing footer, without reading the (possibly huge) data area.
std::vector<uint8_t> TrailingFooter(const std::string &path) {
    // Stays all zero if the read fails, so callers always get 512 bytes to look at and their own
    // checks then fail too.
    std::vector<uint8_t> footer(512);
    FILE *f = std::fopen(path.c_str(), "rb");
    // The && order keeps fseeko and fread away from a null stream. A file shorter than 512 bytes
    // fails at the seek.
    const bool ok = f != nullptr && fseeko(f, -512, SEEK_END) == 0 && std::fread(footer.data(), 1, 512, f) == 512;
    if (f != nullptr) std::fclose(f);
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(ok) << path;
    return footer;
}

// Copies the bytes from offset up to offset + length without a bounds check, so the caller must
// have established the file size first.
std::vector<uint8_t> Slice(const std::vector<uint8_t> &bytes, uint64_t offset, uint64_t length) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

// Unchecked like Slice. A length of 0 gives true, which ExpectLocators relies on when a path fills
// its area to the last byte.
bool AllBytes(const std::vector<uint8_t> &bytes, uint64_t offset, uint64_t length, uint8_t value) {
    for (uint64_t i = offset; i < offset + length; ++i)
        if (bytes[i] != value) return false;
    return true;
}

// Independent UTF-8 to UTF-16 for well-formed test names.
std::u16string Utf16(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte decides the sequence length. For U+20AC the bytes are E2 82 AC: E2 gives n
        // = 3, the mask 0x7F >> 3 = 0x0F keeps 2, and two rounds of six more bits give 0x20AC.
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? lead : lead & (0x7Fu >> n);
        for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        i += n;
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Code points from 0x10000 up need a surrogate pair. For U+1F600 the remainder is
            // 0xF600: its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00. The
            // shift binds tighter than the |.
            out += static_cast<char16_t>(0xD800 | (cp - 0x10000) >> 10);
            out += static_cast<char16_t>(0xDC00 | ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// Counts 16-bit units, not bytes, so 2 * units bytes are read. Both byte orders are needed: the
// locator areas hold little-endian text, while the Parent Unicode Name in the header is
// big-endian.
std::u16string ReadUnits(const uint8_t *bytes, size_t units, bool big_endian) {
    std::u16string out;
    for (size_t i = 0; i < units; ++i) out += static_cast<char16_t>(big_endian ? load_be16(bytes + 2 * i) : load_le16(bytes + 2 * i));
    return out;
}

// Sets or unsets an environment variable for one scope.
class EnvGuard {
  public:
    EnvGuard(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        qltest::SetEnv(name, value);
    }
    ~EnvGuard() { qltest::SetEnv(name_, old_ ? old_->c_str() : nullptr); }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Opens in the constructor and closes in the destructor, so a scope decides how long the file is
// held. A constructor cannot return the status, so callers check the status member before using
// image. Copying an object would close the same image twice.
struct OpenImage {
    QlVhdImage *image = nullptr;
    QlStatus status{};
    OpenImage(const std::string &path, bool read_only) {
        // A writable open is not neutral: closing such an image renews its Time Stamp, which cuts
        // off children made from it. Checks that merely look therefore pass read_only = true.
        const QlVhdOpenOptions options = qltest::Options(4, read_only);
        status = QlVhdOpen(path.c_str(), &options, &image);
    }
    ~OpenImage() { QlVhdClose(image); }
};

// Asks the engine for the size instead of decoding the footer, so this also shows that a created
// image can be opened. For a child that includes finding and accepting its parent.
uint64_t DiskSectors(const std::string &path) {
    OpenImage open(path, true);
    EXPECT_EQ(open.status.code, 0) << path;
    QlVhdGeometry geometry{};
    EXPECT_EQ(QlVhdGetSize(open.image, &geometry).code, 0);
    return geometry.total_sectors;
}

// Takes a bare pointer to 512 bytes, so it serves the footer copy at the start of a sparse file as
// well as a trailing footer read alone. Current and original size must agree, as a new image was
// never resized.
void ExpectFooter(const uint8_t *footer, uint32_t type, uint64_t sectors) {
    EXPECT_EQ(std::memcmp(footer, "conectix", 8), 0);
    EXPECT_TRUE(ChecksumOk(footer, 512, vhd_footer::kChecksum));
    EXPECT_EQ(load_be32(footer + vhd_footer::kDiskType), type);
    EXPECT_EQ(load_be64(footer + vhd_footer::kCurrentSize), sectors * 512);
    EXPECT_EQ(load_be64(footer + vhd_footer::kOriginalSize), sectors * 512);
    // In a fixed image nothing follows the footer, which is marked by all ones. In the sparse
    // kinds the header starts at 512, directly behind the footer copy.
    EXPECT_EQ(load_be64(footer + vhd_footer::kDataOffset), type == kVhdDiskFixed ? ~uint64_t{0} : 512);
    EXPECT_EQ(std::memcmp(footer + vhd_footer::kCreatorApp, "ZRK ", 4), 0);
}

// Checks the whole layout of a dynamic or differencing image as created.
void ExpectSparseLayout(const std::vector<uint8_t> &file, uint32_t type, uint64_t sectors, uint32_t block_sectors,
                        uint32_t entries, uint64_t bat_size) {
    // The BAT follows 512 bytes of footer copy and 1024 bytes of header, hence 1536. A
    // differencing image puts a 512-byte area for the absolute parent path in between, hence 2048.
    const uint64_t table = type == kVhdDiskDifferencing ? 2048 : 1536;
    // The area for the relative parent path lies between the BAT and the trailing footer; a
    // dynamic image has none.
    const uint64_t relative = type == kVhdDiskDifferencing ? 65536 : 0;
    // Has to stop the helper on a mismatch, because Slice and AllBytes below do not check bounds.
    // For the smallest child the sum is 2048 + 512 + 65536 + 512 = 68608.
    ASSERT_EQ(file.size(), table + bat_size + relative + 512);
    // With both copies known to be equal, checking the first one in ExpectFooter covers the
    // trailing one as well.
    EXPECT_EQ(Slice(file, 0, 512), Slice(file, file.size() - 512, 512)) << "footer copy and trailing footer differ";
    ExpectFooter(file.data(), type, sectors);
    const uint8_t *header = file.data() + 512;
    EXPECT_EQ(std::memcmp(header, "cxsparse", 8), 0);
    EXPECT_TRUE(ChecksumOk(header, 1024, vhd_header::kChecksum));
    EXPECT_EQ(load_be64(header + vhd_header::kDataOffset), ~uint64_t{0});
    EXPECT_EQ(load_be64(header + vhd_header::kTableOffset), table);
    EXPECT_EQ(load_be32(header + vhd_header::kHeaderVersion), 0x00010000u);
    EXPECT_EQ(load_be32(header + vhd_header::kMaxTableEntries), entries);
    EXPECT_EQ(load_be32(header + vhd_header::kBlockSize), block_sectors * 512);
    // Covers the padding too: a BAT with one entry uses 4 bytes, and the other 508 of its sector
    // must also be 0xFF.
    EXPECT_TRUE(AllBytes(file, table, bat_size, 0xFF)) << "BAT not all unused";
    EXPECT_TRUE(AllBytes(file, 512 + 768, 256, 0)) << "reserved header bytes";
    // The locator table starts at header offset 576 with entries of 24 bytes. Skipping two entries
    // and covering six reaches offset 768, where the reserved bytes checked above begin.
    EXPECT_TRUE(AllBytes(file, 512 + 576 + 48, 6 * 24, 0)) << "locator entries 3 to 8";
    if (type == kVhdDiskDynamic) {
        // Header offsets 40 to 623: the parent's ID, time stamp and name plus the first two
        // locator entries. Together with the two checks above, nothing from offset 40 to the end
        // of the header escapes.
        EXPECT_TRUE(AllBytes(file, 512 + 40, 536 + 48, 0)) << "parent fields of a dynamic image";
    }
}

TEST(CreateLayout, DynamicSizesAreByteExact) {
    // The expected values are written out instead of computed, so an error in the arithmetic of
    // ExpectSparseLayout cannot hide the same error in the engine.
    struct Case {
        uint64_t sectors;
        uint32_t block_sectors;
        uint32_t entries;
        uint64_t bat_size;
        uint64_t file_length;
    };
    // Entries are sectors / block_sectors rounded up, and the BAT is rounded up to whole sectors.
    // For 10 sectors in blocks of 3 that is 4 entries, 16 bytes, so a 512-byte BAT and 1536 + 512
    // + 512 = 2560 bytes of file.
    const Case cases[] = {
        {1, 4096, 1, 512, 2560},
        {2097152, 4096, 512, 2048, 4096},
        {8388608, 4096, 2048, 8192, 10240},
        {kSparseMax, 4096, 1044480, 4177920, 4179968},
        {10, 3, 4, 512, 2560},
    };
    qltest::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sectors);
        // The same name in each round, so from the second case on the image also replaces the
        // previous one.
        const std::string path = dir.file("d.vhd");
        ASSERT_EQ(Create(path, CreateParams(kVhdDiskDynamic, c.sectors, c.block_sectors)).code, 0);
        const std::vector<uint8_t> file = qltest::ReadFile(path);
        EXPECT_EQ(file.size(), c.file_length);
        ExpectSparseLayout(file, kVhdDiskDynamic, c.sectors, c.block_sectors, c.entries, c.bat_size);
        EXPECT_EQ(DiskSectors(path), c.sectors);
    }
}

TEST(CreateLayout, DifferencingSizesAreByteExact) {
    struct Case {
        uint64_t parent_sectors;
        uint32_t entries;
        uint64_t bat_size;
        uint64_t file_length;
    };
    // Entries follow from the parent's size. For 2097152 sectors: 512 entries, a 2048-byte BAT,
    // and 2048 + 2048 + 65536 + 512 = 70144 bytes of file.
    const Case cases[] = {
        {1, 1, 512, 68608},
        {2097152, 512, 2048, 70144},
        {8388608, 2048, 8192, 76288},
        {kSparseMax, 1044480, 4177920, 4246016},
    };
    qltest::TempDir dir;
    const std::string parent = dir.file("parent.vhd");
    const std::string child = dir.file("child.vhd");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parent_sectors);
        // The parent is made anew before the child in each round, because the child records the ID
        // and Time Stamp the parent has at that moment.
        ASSERT_EQ(Create(parent, CreateParams(kVhdDiskDynamic, c.parent_sectors)).code, 0);
        // The child's own size request is ignored: it takes the parent's.
        ASSERT_EQ(Create(child, CreateParams(kVhdDiskDifferencing, 77, 4096, parent.c_str())).code, 0);
        const std::vector<uint8_t> file = qltest::ReadFile(child);
        const std::vector<uint8_t> parent_file = qltest::ReadFile(parent);
        EXPECT_EQ(file.size(), c.file_length);
        ExpectSparseLayout(file, kVhdDiskDifferencing, c.parent_sectors, 4096, c.entries, c.bat_size);
        const uint8_t *header = file.data() + 512;
        // These two fields tie the child to one state of its parent; the engine refuses to open
        // the child once they no longer match. Offset 0 of the parent file is its footer copy.
        EXPECT_EQ(std::memcmp(header + vhd_header::kParentUniqueId, parent_file.data() + vhd_footer::kUniqueId, 16), 0);
        EXPECT_EQ(std::memcmp(header + vhd_header::kParentTimeStamp, parent_file.data() + vhd_footer::kTimeStamp, 4), 0);
        const uint8_t *w2ku = header + vhd_header::kParentLocators;
        // Locator entries are 24 bytes each: the absolute path comes first, the relative one
        // second.
        const uint8_t *w2ru = w2ku + 24;
        EXPECT_EQ(std::memcmp(w2ku, "W2ku", 4), 0);
        EXPECT_EQ(load_be32(w2ku + vhd_locator::kDataSpace), 512u);
        EXPECT_EQ(load_be64(w2ku + vhd_locator::kDataOffset), 1536u);
        EXPECT_EQ(std::memcmp(w2ru, "W2ru", 4), 0);
        EXPECT_EQ(load_be32(w2ru + vhd_locator::kDataSpace), 65536u);
        // The relative area starts where the BAT ends, so it moves with the disk size: 2560 for
        // the smallest parent, 4179968 for the largest.
        EXPECT_EQ(load_be64(w2ru + vhd_locator::kDataOffset), 2048 + c.bat_size);
        EXPECT_EQ(load_be32(w2ru + 12), 0u);
        EXPECT_EQ(DiskSectors(child), c.parent_sectors);
    }
}

TEST(CreateLayout, FixedIsOneFooterBehindASparseDataArea) {
    qltest::TempDir dir;
    for (const uint64_t sectors : {uint64_t{1}, uint64_t{2097152}, kTwoTo32}) {
        SCOPED_TRACE(sectors);
        const std::string path = dir.file("f.vhd");
        // block_sectors means nothing for a fixed image, not even 0.
        ASSERT_EQ(Create(path, CreateParams(kVhdDiskFixed, sectors, 0)).code, 0);
        EXPECT_EQ(fs::file_size(path), sectors * 512 + 512);
        EXPECT_LT(qltest::AllocatedBytes(path), uint64_t{1} << 20) << "data area was written";
        ExpectFooter(TrailingFooter(path).data(), kVhdDiskFixed, sectors);
        EXPECT_EQ(DiskSectors(path), sectors);
    }
}

TEST(CreateLayout, ReplacesAnExistingFile) {
    qltest::TempDir dir;
    const std::string path = dir.file("old.vhd");
    // Longer than the new image of 2560 bytes and without a zero byte, so a file that was not cut
    // fails the size check and stale content fails the zero checks.
    qltest::WriteFile(path, std::vector<uint8_t>(100000, 0xAB));
    ASSERT_EQ(Create(path, CreateParams(kVhdDiskDynamic, 1)).code, 0);
    ExpectSparseLayout(qltest::ReadFile(path), kVhdDiskDynamic, 1, 4096, 1, 512);
}

// The layout that hosts get to write a new dynamic image themselves (to a
// pipe) is the one creation writes and the library's first write follows.
TEST(CreateLayout, DynamicLayoutIsTheCreatedOne) {
    const struct {
        uint64_t sectors;
        uint32_t block_sectors;
    } cases[] = {{1, 4096}, {2097152, 4096}, {8388608, 1024}, {10, 3}, {kSparseMax, 4096}};
    qltest::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sectors);
        QlVhdDynamicLayout layout{};
        std::vector<uint8_t> header(1024, 0xEE);
        ASSERT_EQ(QlVhdGetDynamicLayout(c.sectors, c.block_sectors, &layout, header.data()).code, 0);
        const std::string path = dir.file("d.vhd");
        ASSERT_EQ(Create(path, CreateParams(kVhdDiskDynamic, c.sectors, c.block_sectors)).code, 0);
        const std::vector<uint8_t> file = qltest::ReadFile(path);
        EXPECT_EQ(std::vector<uint8_t>(file.begin() + 512, file.begin() + 1536), header);
        EXPECT_EQ(layout.table_offset, load_be64(file.data() + 512 + vhd_header::kTableOffset));
        EXPECT_EQ(layout.max_table_entries, load_be32(file.data() + 512 + vhd_header::kMaxTableEntries));
        EXPECT_EQ(layout.block_size, c.block_sectors * 512);
        EXPECT_EQ(layout.bitmap_size, VhdBitmapSize(c.block_sectors));
        EXPECT_EQ(layout.table_offset + layout.bat_size + 512, file.size());  // the BAT, then the footer
        // The first block written, whichever it is, goes to first_block_offset.
        const uint64_t block = layout.max_table_entries - 1;
        QlVhdImage *image = nullptr;
        const QlVhdOpenOptions options = qltest::Options();
        ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0);
        const std::vector<uint8_t> sector(512, 0x42);
        EXPECT_EQ(QlVhdWrite(image, sector.data(), (c.sectors - 1) * 512, 512).code, 0);
        QlVhdClose(image);
        const std::vector<uint8_t> written = qltest::ReadFile(path);
        EXPECT_EQ(uint64_t{load_be32(written.data() + layout.table_offset + block * 4)} * 512, layout.first_block_offset);
    }
    QlVhdDynamicLayout layout{};
    EXPECT_EQ(QlVhdGetDynamicLayout(0, 4096, &layout, nullptr).code, -87);
    EXPECT_EQ(QlVhdGetDynamicLayout(kSparseMax + 1, 4096, &layout, nullptr).code, -87);
    EXPECT_EQ(QlVhdGetDynamicLayout(8, 0, &layout, nullptr).code, -87);
    EXPECT_EQ(QlVhdGetDynamicLayout(8, 1u << 23, &layout, nullptr).code, -87);
    EXPECT_EQ(QlVhdGetDynamicLayout(kSparseMax, 1, &layout, nullptr).code, -87);  // a BAT too large to load
    EXPECT_EQ(QlVhdGetDynamicLayout(8, 4096, nullptr, nullptr).code, -87);
}

// Footers and headers held in memory are described as the inspection describes a file's.
TEST(CreateLayout, FooterAndHeaderInMemoryAreDescribed) {
    qltest::TempDir dir;
    const std::string path = dir.file("d.vhd");
    ASSERT_EQ(Create(path, CreateParams(kVhdDiskDynamic, 20000, 1024)).code, 0);
    std::vector<uint8_t> file = qltest::ReadFile(path);
    VhdFooter footer{};
    std::memcpy(footer.bytes, file.data(), 512);
    QlVhdFooterInfo described{};
    QlVhdDescribeFooter(&footer, &described);
    EXPECT_EQ(described.valid, 1);
    EXPECT_EQ(described.disk_type, kVhdDiskDynamic);
    EXPECT_EQ(described.current_size, uint64_t{20000} * 512);
    QlVhdHeaderInfo header{};
    QlVhdDescribeHeader(file.data() + 512, &header);
    EXPECT_EQ(header.valid, 1);
    EXPECT_EQ(header.table_offset, 1536u);
    EXPECT_EQ(header.max_table_entries, 20u);
    EXPECT_EQ(header.block_size, 1024u * 512);
    footer.bytes[100] ^= 1;
    file[512 + 100] ^= 1;
    QlVhdDescribeFooter(&footer, &described);
    QlVhdDescribeHeader(file.data() + 512, &header);
    EXPECT_EQ(described.cookie_ok, 1);
    EXPECT_EQ(described.checksum_ok, 0);
    EXPECT_EQ(header.checksum_ok, 0);
}

TEST(CreateFailures, RefusalsTouchNoFile) {
    qltest::TempDir dir;
    const std::string parent = dir.file("parent.vhd");
    ASSERT_EQ(Create(parent, CreateParams(kVhdDiskDynamic, 4096)).code, 0);
    const char *p = parent.c_str();
    // Valid except for the one field cleared next, so nothing else can be the reason for the
    // refusal.
    QlVhdCreateParams no_nonzero = CreateParams(kVhdDiskDynamic, 8);
    no_nonzero.required_nonzero = 0;
    struct Case {
        const char *what;
        QlVhdCreateParams params;
    };
    // The size cases sit one step above values that other tests create successfully. A block of
    // 2^23 sectors is 2^32 bytes and no longer fits the 32-bit block size field. One-sector blocks
    // at the sparse limit would need 0xFF000000 entries, a BAT of almost 16 GiB.
    const Case cases[] = {
        {"disk type 0", CreateParams(0, 8)},
        {"disk type 1", CreateParams(1, 8)},
        {"disk type 5", CreateParams(5, 8)},
        {"required_nonzero 0", no_nonzero},
        {"fixed of 0 sectors", CreateParams(kVhdDiskFixed, 0)},
        {"dynamic of 0 sectors", CreateParams(kVhdDiskDynamic, 0)},
        {"fixed above 2^32 sectors", CreateParams(kVhdDiskFixed, kTwoTo32 + 1)},
        {"dynamic above 0xFF000000 sectors", CreateParams(kVhdDiskDynamic, kSparseMax + 1)},
        {"dynamic of 2^32 sectors", CreateParams(kVhdDiskDynamic, kTwoTo32)},
        {"dynamic with block_sectors 0", CreateParams(kVhdDiskDynamic, 8, 0)},
        {"dynamic with block_sectors 2^23", CreateParams(kVhdDiskDynamic, 8, 1u << 23)},
        {"dynamic with block_sectors 0xFFFFFFFF", CreateParams(kVhdDiskDynamic, 8, 0xFFFFFFFF)},
        {"BAT too large to load", CreateParams(kVhdDiskDynamic, kSparseMax, 1)},
        {"differencing without parent", CreateParams(kVhdDiskDifferencing, 8)},
        {"differencing with empty parent path", CreateParams(kVhdDiskDifferencing, 8, 4096, "")},
        {"differencing with block_sectors 0", CreateParams(kVhdDiskDifferencing, 8, 0, p)},
        {"differencing with block_sectors 2^23", CreateParams(kVhdDiskDifferencing, 8, 1u << 23, p)},
    };
    const std::vector<uint8_t> existing(3000, 0x5A);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string absent = dir.file("absent.vhd");
        const QlStatus status = Create(absent, c.params);
        // Code -87 without an OS error, recorded in qlvhd.cpp, marks a refusal by the engine's own
        // parameter check, not a failed system call.
        EXPECT_EQ(status.code, -87);
        EXPECT_EQ(status.has_os_error, 0u);
        EXPECT_STREQ(status.file, "qlvhd.cpp");
        EXPECT_FALSE(fs::exists(absent));
        const std::string present = dir.file("present.vhd");
        // Written again for each case, so damage done by one case does not show up as a failure of
        // the next.
        qltest::WriteFile(present, existing);
        EXPECT_EQ(Create(present, c.params).code, -87);
        // The parameters must be judged before the target is opened for replacement; otherwise a
        // refused request would already have emptied the user's file.
        EXPECT_EQ(qltest::ReadFile(present), existing);
    }
    const QlVhdCreateParams fine = CreateParams(kVhdDiskDynamic, 8);
    EXPECT_EQ(QlVhdCreate(nullptr, &fine).code, -87);
    EXPECT_EQ(QlVhdCreate(dir.file("x.vhd").c_str(), nullptr).code, -87);
    EXPECT_FALSE(fs::exists(dir.file("x.vhd")));
}

TEST(CreateFailures, MissingFolderGivesTheCreateRecord) {
    qltest::TempDir dir;
    const std::string path = dir.file("no-such-folder/d.vhd");
    for (const uint32_t type : {kVhdDiskFixed, kVhdDiskDynamic}) {
        const QlStatus status = Create(path, CreateParams(type, 8));
        // Here the system call itself fails, so the record differs from a refusal: the code is the
        // negated OS error, has_os_error is set, and the site is qlos_win.cpp.
        EXPECT_EQ(status.code, -2);
        EXPECT_EQ(status.has_os_error, 1u);
        EXPECT_EQ(status.os_error, 2u);
        EXPECT_STREQ(status.file, "qlos_win.cpp");
    }
}

TEST(CreateFailures, FileHeldByAnotherIsLeftIntact) {
    qltest::TempDir dir;
    const std::string path = dir.file("held.vhd");
    ASSERT_EQ(Create(path, CreateParams(kVhdDiskDynamic, 2097152)).code, 0);
    const std::vector<uint8_t> before = qltest::ReadFile(path);
    // Even a read-only holder must keep the file from being replaced, since replacing would pull
    // the data away from under it.
    OpenImage holder(path, true);
    // Without a successful open nothing would hold the file, and the loop below would prove
    // nothing.
    ASSERT_EQ(holder.status.code, 0);
    for (const uint32_t type : {kVhdDiskFixed, kVhdDiskDynamic}) {
        const QlStatus status = Create(path, CreateParams(type, 8));
        EXPECT_EQ(status.code, -32);
        EXPECT_EQ(qltest::ReadFile(path), before);
    }
}

TEST(CreateEnvironment, FixedSwitchIsYesInAnyCase) {
    qltest::TempDir dir;
    const std::string parent = dir.file("parent.vhd");
    ASSERT_EQ(Create(parent, CreateParams(kVhdDiskDynamic, 2048)).code, 0);
    const std::string path = dir.file("d.vhd");
    struct Case {
        const char *value;
        bool fixed;
    };
    // The value must be the whole word: a trailing space, "1" and "true" leave the request
    // dynamic, just like an empty or unset variable.
    const Case cases[] = {{"yes", true}, {"YES", true}, {"yEs", true}, {"1", false},
                          {"true", false}, {"yes ", false}, {"", false}, {nullptr, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Lives for one round, so the variable is put back before the next case sets its own
        // value.
        const EnvGuard env("QL_VHD_FIXED", c.value);
        ASSERT_EQ(Create(path, CreateParams(kVhdDiskDynamic, 2097152)).code, 0);
        // As a fixed image the size is 2097152 * 512 + 512 = 1073742336 bytes; as a dynamic one it
        // is 1536 + 2048 + 512 = 4096.
        ASSERT_EQ(fs::file_size(path), c.fixed ? 1073742336u : 4096u);
        ExpectFooter(TrailingFooter(path).data(), c.fixed ? kVhdDiskFixed : kVhdDiskDynamic, 2097152);
        // A dynamic request of 2^32 sectors is only possible as a fixed image.
        EXPECT_EQ(Create(path, CreateParams(kVhdDiskDynamic, kTwoTo32)).code, c.fixed ? 0 : -87);
        // Nor does block_sectors matter once the request became fixed.
        EXPECT_EQ(Create(path, CreateParams(kVhdDiskDynamic, 8, 0)).code, c.fixed ? 0 : -87);
        // Differencing requests are never changed.
        ASSERT_EQ(Create(path, CreateParams(kVhdDiskDifferencing, 0, 4096, parent.c_str())).code, 0);
        // Reading the whole file is cheap here, because the small child has already replaced the
        // fixed image.
        EXPECT_EQ(load_be32(qltest::ReadFile(path).data() + vhd_footer::kDiskType), kVhdDiskDifferencing);
    }
}

// What the two locators and the Parent Unicode Name of a child must hold;
// the relative locator is `relative_path` (default: ".\\" and the parent's file name).
void ExpectLocators(const std::vector<uint8_t> &child, const std::string &parent_full_path,
                    const std::string &relative_path = "") {
    const std::u16string absolute = Utf16(parent_full_path);
    const std::string name = parent_full_path.substr(parent_full_path.rfind('/') + 1);
    const std::u16string relative = Utf16(relative_path.empty() ? ".\\" + name : relative_path);
    const uint8_t *header = child.data() + 512;
    const uint8_t *w2ku = header + vhd_header::kParentLocators;
    const uint8_t *w2ru = w2ku + 24;
    const uint64_t relative_offset = load_be64(w2ru + vhd_locator::kDataOffset);
    ASSERT_LE(relative_offset + 65536, child.size());
    EXPECT_EQ(load_be32(w2ku + vhd_locator::kDataLength), absolute.size() * 2);
    EXPECT_EQ(ReadUnits(child.data() + 1536, absolute.size(), false), absolute);
    EXPECT_TRUE(AllBytes(child, 1536 + absolute.size() * 2, 512 - absolute.size() * 2, 0));
    EXPECT_EQ(load_be32(w2ru + vhd_locator::kDataLength), relative.size() * 2);
    EXPECT_EQ(ReadUnits(child.data() + relative_offset, relative.size(), false), relative);
    EXPECT_TRUE(AllBytes(child, relative_offset + relative.size() * 2, 65536 - relative.size() * 2, 0));
    EXPECT_EQ(ReadUnits(header + vhd_header::kParentUnicodeName, absolute.size(), true), absolute);
    EXPECT_TRUE(AllBytes(child, 512 + 64 + absolute.size() * 2, 512 - absolute.size() * 2, 0));
    EXPECT_TRUE(ChecksumOk(header, 1024, vhd_header::kChecksum));
}

TEST(CreateLocators, PathsAndNamesAsRecorded) {
    std::string euros;
    for (int i = 0; i < 83; ++i) euros += "\u20AC";
    const std::string names[] = {
        "base.vhd",
        "b\u00E4se-\u00FC\u20AC.vhd",
        "smile-\U0001F600.vhd",
        euros + "ab.vhd",  // 255 bytes of UTF-8: the longest name a folder holds
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        qltest::TempDir parents;
        qltest::TempDir children;
        const std::string parent = parents.file(name);
        ASSERT_EQ(Create(parent, CreateParams(kVhdDiskDynamic, 4096)).code, 0);
        const std::string child = children.file("child.vhd");
        ASSERT_EQ(Create(child, CreateParams(kVhdDiskDifferencing, 0, 4096, parent.c_str())).code, 0);
        // The parents' folder beside the children's: the relative locator climbs out of the child's folder.
        ASSERT_EQ(fs::canonical(parents.path()).parent_path(), fs::canonical(children.path()).parent_path());
        const std::string relative = "..\\" + parents.path().filename().string() + "\\" + name;
        ExpectLocators(qltest::ReadFile(child), fs::canonical(parent).string(), relative);
        EXPECT_EQ(DiskSectors(child), 4096u);
    }
}

// The relative locator as the child's file holds it (entry 2, UTF-16LE).
std::u16string RelativeLocator(const std::vector<uint8_t> &child) {
    const uint8_t *w2ru = child.data() + 512 + vhd_header::kParentLocators + vhd_locator::kSize;
    if (std::memcmp(w2ru, "W2ru", 4) != 0) return u"(no W2ru entry)";
    const uint64_t offset = load_be64(w2ru + vhd_locator::kDataOffset);
    const uint32_t length = load_be32(w2ru + vhd_locator::kDataLength);
    if (offset + length > child.size()) return u"(outside the file)";
    return ReadUnits(child.data() + offset, length / 2, false);
}

// The relative locator is the path from the child's folder to the parent,
// with backslashes; named from the working folder or absolutely, the same.
// Moving the whole tree keeps the child's way to its parent.
TEST(CreateLocators, RelativeLocatorIsThePathFromTheChildsFolder) {
    struct Case {
        const char *parent;
        const char *child;
        const char *relative;
    };
    const Case cases[] = {
        {"base.vhd", "child.vhd", ".\\base.vhd"},
        {"base/base.vhd", "vms/child.vhd", "..\\base\\base.vhd"},
        {"vms/sub/base.vhd", "vms/child.vhd", ".\\sub\\base.vhd"},
        {"base.vhd", "vms/deep/child.vhd", "..\\..\\base.vhd"},
        {"a/b/base.vhd", "a/c/d/child.vhd", "..\\..\\b\\base.vhd"},
        {"base/base.vhd", "./vms//child.vhd", "..\\base\\base.vhd"},
    };
    const fs::path before = fs::current_path();
    for (const Case &c : cases) {
        for (const bool from_working_folder : {false, true}) {
            SCOPED_TRACE(std::string(c.child) + " over " + c.parent + (from_working_folder ? ", relative names" : ""));
            qltest::TempDir dir;
            const fs::path tree = dir.path() / "tree";
            for (const char *path : {c.parent, c.child}) fs::create_directories((tree / path).parent_path());
            const std::string parent = (tree / c.parent).string();
            ASSERT_EQ(Create(parent, CreateParams(kVhdDiskDynamic, 4096)).code, 0);
            const std::string child = from_working_folder ? std::string(c.child) : (tree / c.child).string();
            fs::current_path(tree);
            const QlStatus status = Create(child, CreateParams(kVhdDiskDifferencing, 0, 4096,
                                                               from_working_folder ? c.parent : parent.c_str()));
            fs::current_path(before);
            ASSERT_EQ(status.code, 0);
            EXPECT_EQ(RelativeLocator(qltest::ReadFile((tree / c.child).string())), Utf16(c.relative));
            // Only the relative locator still leads to the parent once the tree has moved.
            const fs::path moved = dir.path() / "moved";
            fs::rename(tree, moved);
            const QlVhdOpenOptions options = qltest::Options(1, true);
            QlVhdImage *image = nullptr;
            EXPECT_EQ(QlVhdOpen((moved / c.child).string().c_str(), &options, &image).code, 0);
            if (image != nullptr) {
                ASSERT_NE(QlVhdGetParent(image), nullptr);
                EXPECT_TRUE(fs::equivalent(QlVhdGetPath(QlVhdGetParent(image)), moved / c.parent));
            }
            QlVhdClose(image);
        }
    }
}

// A child whose folder does not exist is refused before anything is written.
TEST(CreateLocators, ChildInAMissingFolderIsRefused) {
    qltest::TempDir dir;
    const std::string parent = dir.file("base.vhd");
    ASSERT_EQ(Create(parent, CreateParams(kVhdDiskDynamic, 4096)).code, 0);
    const std::string child = dir.file("missing/child.vhd");
    EXPECT_EQ(Create(child, CreateParams(kVhdDiskDifferencing, 0, 4096, parent.c_str())).code, -2);
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(CreateLocators, AbsolutePathFillsItsAreaAtMostOrStaysOut) {
    qltest::TempDir dir;
    const std::string base = fs::canonical(dir.path()).string() + "/";
    for (const size_t units : {size_t{256}, size_t{257}}) {
        SCOPED_TRACE(units);
        // Pads the name so that the full path has exactly the wanted length: with a base of 20
        // characters and 256 units, 232 times p plus .vhd.
        const std::string parent = base + std::string(units - base.size() - 4, 'p') + ".vhd";
        ASSERT_EQ(parent.size(), units);
        ASSERT_EQ(Create(parent, CreateParams(kVhdDiskDynamic, 4096)).code, 0);
        const std::string child = dir.file("child.vhd");
        const QlStatus status = Create(child, CreateParams(kVhdDiskDifferencing, 0, 4096, parent.c_str()));
        // 256 units are 512 bytes and fill the area exactly, with no room for a terminator, which
        // is still accepted.
        if (units == 256) {
            ASSERT_EQ(status.code, 0);
            ExpectLocators(qltest::ReadFile(child), parent);
            fs::remove(child);
        } else {
            // Too long for its area: no absolute locator at all, the relative one and the name as usual.
            ASSERT_EQ(status.code, 0);
            const std::vector<uint8_t> bytes = qltest::ReadFile(child);
            const uint8_t *header = bytes.data() + 512;
            EXPECT_TRUE(AllBytes(bytes, 512 + vhd_header::kParentLocators, 24, 0)) << "absolute entry";
            EXPECT_TRUE(AllBytes(bytes, 1536, 512, 0)) << "absolute area";
            // The relative locator stays in the second entry; it does not move up although the
            // first one is empty.
            const uint8_t *w2ru = header + vhd_header::kParentLocators + 24;
            EXPECT_EQ(std::memcmp(w2ru, "W2ru", 4), 0);
            const std::u16string relative = Utf16(".\\" + parent.substr(base.size()));
            EXPECT_EQ(load_be32(w2ru + vhd_locator::kDataLength), relative.size() * 2);
            EXPECT_EQ(ReadUnits(bytes.data() + load_be64(w2ru + vhd_locator::kDataOffset), relative.size(), false),
                      relative);
            // The name field also holds 256 units, but unlike the locator it is cut instead of
            // left out: the 257-unit path loses its final d.
            EXPECT_EQ(ReadUnits(header + vhd_header::kParentUnicodeName, 256, true), Utf16(parent).substr(0, 256));
            EXPECT_TRUE(ChecksumOk(header, 1024, vhd_header::kChecksum));
            const QlVhdOpenOptions options = qltest::Options(1, true);
            QlVhdImage *image = nullptr;
            // Parent and child share a folder in this test, so .\name is enough to find the
            // parent.
            EXPECT_EQ(QlVhdOpen(child.c_str(), &options, &image).code, 0) << "the child opens through its relative locator";
            QlVhdClose(image);
        }
    }
}

TEST(CreateLocators, ChildNeverReplacesItsOwnChain) {
    qltest::TempDir dir;
    const std::string base = dir.file("base.vhd");
    const std::string middle = dir.file("middle.vhd");
    ASSERT_EQ(Create(base, CreateParams(kVhdDiskDynamic, 4096)).code, 0);
    ASSERT_EQ(Create(middle, CreateParams(kVhdDiskDifferencing, 0, 4096, base.c_str())).code, 0);
    // Three further ways to reach base.vhd. Comparing path strings would miss them, and the hard
    // link cannot even be found by resolving paths, as it is a full name of the same file.
    fs::create_symlink(base, dir.file("link.vhd"));
    fs::create_hard_link(base, dir.file("hard.vhd"));
    fs::create_directory(dir.file("sub"));
    const std::vector<uint8_t> base_before = qltest::ReadFile(base);
    const std::vector<uint8_t> middle_before = qltest::ReadFile(middle);
    struct Case {
        std::string target;
        std::string parent;
        int32_t code;
    };
    const Case cases[] = {
        {base, base, -87},
        {dir.file("link.vhd"), base, -87},
        {base, dir.file("link.vhd"), -87},
        {dir.file("hard.vhd"), base, -87},
        {dir.file("sub/../base.vhd"), base, -87},
        {middle, middle, -87},
        // The grandparent is held (shared) by the open chain, so it cannot be replaced either.
        {base, middle, -32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target + " <- " + c.parent);
        EXPECT_EQ(Create(c.target, CreateParams(kVhdDiskDifferencing, 0, 4096, c.parent.c_str())).code, c.code);
        // Both files are compared in each case, because a wrongly accepted request would empty the
        // target before the chain is noticed to be broken.
        EXPECT_EQ(qltest::ReadFile(base), base_before);
        EXPECT_EQ(qltest::ReadFile(middle), middle_before);
    }
}

TEST(CreateEngine, EveryKindOpensEmptyAndWritable) {
    qltest::TempDir dir;
    const std::string base = dir.file("base.vhd");
    ASSERT_EQ(Create(base, CreateParams(kVhdDiskFixed, 300)).code, 0);
    struct Case {
        const char *name;
        QlVhdCreateParams params;
    };
    // The child takes its 300 sectors from the parent. In odd.vhd, 10 sectors in blocks of 3 leave
    // a last block with a single sector in use.
    const Case cases[] = {
        {"fixed.vhd", CreateParams(kVhdDiskFixed, 300)},
        {"dynamic.vhd", CreateParams(kVhdDiskDynamic, 300, 64)},
        {"odd.vhd", CreateParams(kVhdDiskDynamic, 10, 3)},
        {"child.vhd", CreateParams(kVhdDiskDifferencing, 0, 64, base.c_str())},
    };
    std::mt19937_64 rng(4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_EQ(Create(path, c.params).code, 0);
        std::vector<uint8_t> expected;
        {
            // The inner scope closes the writer before the file is opened again, so the second
            // read sees what reached the file and not a cache.
            OpenImage open(path, false);
            ASSERT_EQ(open.status.code, 0);
            expected = qltest::ReadWholeDisk(open.image);
            EXPECT_TRUE(AllBytes(expected, 0, expected.size(), 0));
            const std::vector<uint8_t> data = qltest::RandomBytes(rng, 1024);
            // The write covers the last two sectors of the disk. In odd.vhd these are 8 and 9,
            // which lie in blocks 2 and 3, so it also crosses a block boundary into the partial
            // last block.
            ASSERT_EQ(QlVhdWrite(open.image, data.data(), expected.size() - 1024, 1024).code, 0);
            std::copy(data.begin(), data.end(), expected.end() - 1024);
        }
        OpenImage reopened(path, true);
        ASSERT_EQ(reopened.status.code, 0);
        EXPECT_EQ(qltest::ReadWholeDisk(reopened.image), expected);
    }
}

TEST(CreateEngine, MovedChainOpensThroughTheRelativeLocator) {
    qltest::TempDir root;
    const fs::path first = root.path() / "first";
    const fs::path second = root.path() / "second";
    fs::create_directory(first);
    const std::string base = (first / "base.vhd").string();
    ASSERT_EQ(Create(base, CreateParams(kVhdDiskDynamic, 256, 128)).code, 0);
    std::mt19937_64 rng(9);
    const std::vector<uint8_t> data = qltest::RandomBytes(rng, 256 * 512);
    {
        // The writer must be closed before the child is made: closing renews the parent's Time
        // Stamp, and a child created earlier would be refused.
        OpenImage open(base, false);
        ASSERT_EQ(open.status.code, 0);
        ASSERT_EQ(QlVhdWrite(open.image, data.data(), 0, static_cast<uint32_t>(data.size())).code, 0);
    }
    ASSERT_EQ(Create((first / "child.vhd").string(), CreateParams(kVhdDiskDifferencing, 0, 128, base.c_str())).code, 0);
    // Both files move together, so the absolute path in the child now names a folder that is gone
    // while .\base.vhd still holds.
    fs::rename(first, second);
    OpenImage moved((second / "child.vhd").string(), true);
    ASSERT_EQ(moved.status.code, 0);
    // Nothing was written to the child, so every byte read here comes from the parent found at its
    // new place.
    EXPECT_EQ(qltest::ReadWholeDisk(moved.image), data);
}

TEST(CreateEngine, WritingTheParentCutsTheChildOff) {
    // A clock that the test moves, so that Time Stamps change without waiting.
    qltest::FixedClock clock(1700000000);
    qltest::TempDir dir;
    const std::string base = dir.file("base.vhd");
    const std::string child = dir.file("child.vhd");
    ASSERT_EQ(Create(base, CreateParams(kVhdDiskDynamic, 4096)).code, 0);
    ASSERT_EQ(Create(child, CreateParams(kVhdDiskDifferencing, 0, 4096, base.c_str())).code, 0);
    { OpenImage ok(child, true); ASSERT_EQ(ok.status.code, 0); }
    const uint32_t stamp_before = load_be32(qltest::ReadFile(base).data() + vhd_footer::kTimeStamp);
    clock.Set(1700000100);
    { OpenImage writer(base, false); ASSERT_EQ(writer.status.code, 0); }
    const uint32_t stamp_after = load_be32(qltest::ReadFile(base).data() + vhd_footer::kTimeStamp);
    EXPECT_EQ(stamp_after, stamp_before + 100);
    OpenImage refused(child, true);
    EXPECT_EQ(refused.status.code, -87);
    EXPECT_EQ(refused.status.has_os_error, 0u);
}

}  // namespace

// Images that the library creates and fills, read by independent VHD readers:
// qemu-img (vpc driver), libvhdi's vhdiinfo and its Python binding pyvhdi.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/disks.h"
#include "support/test_support.h"

namespace {

using qltest::CreateParams;

using qltest::CreateAndFill;
using qltest::LibraryDisk;
using qltest::PyvhdiDisk;
using qltest::QemuDisk;
using qltest::SameDisk;

std::string UniqueIdText(const std::string &path) {
    const std::vector<uint8_t> file = qltest::ReadFile(path);
    // The footer is the last 512 bytes of the file, so the file must hold at least that many.
    const uint8_t *id = file.data() + file.size() - 512 + vhd_footer::kUniqueId;
    std::string text;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, and bytes keep their stored order: 00 to 0f
        // gives 00010203-0405-0607-0809-0a0b0c0d0e0f.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(hex, sizeof hex, "%02x", id[i]);
        text += hex;
    }
    return text;
}

// The value of a "Field : value" line of vhdiinfo's report.
std::string InfoField(const std::string &info, const std::string &field) {
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(" \t");
        const size_t colon = line.find(':');
        // The name must start at the first non-blank character, so a search for "Identifier" does
        // not stop at the "Parent identifier" line.
        if (start == std::string::npos || colon == std::string::npos || line.compare(start, field.size(), field) != 0) {
            continue;
        }
        // Only blanks may stand between the name and the colon; otherwise "Disk" would match a
        // "Disk type : Fixed" line.
        if (line.find_first_not_of(" \t", start + field.size()) != colon) continue;
        const size_t value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    // This text keeps an absent field apart from one that is present with an empty value.
    return "(missing)";
}

TEST(CreateInterop, QemuReadsWhatTheLibraryWrote) {
    ASSERT_TRUE(qltest::HaveProgram("qemu-img"));
    struct Case {
        const char *name;
        QlVhdCreateParams params;
    };
    // The sizes leave partial last blocks on purpose-built boundaries: 20000 sectors fill four
    // 4096-sector blocks and part of a fifth, and 3001 sectors fill 23 blocks of 128 and 57
    // sectors of the next. The 4K case divides evenly into 256 blocks.
    const Case cases[] = {
        {"fixed", CreateParams(kVhdDiskFixed, 20000, 0)},
        {"dynamic-2M", CreateParams(kVhdDiskDynamic, 20000, 4096)},
        {"dynamic-64K-odd-size", CreateParams(kVhdDiskDynamic, 3001, 128)},
        {"dynamic-4K", CreateParams(kVhdDiskDynamic, 2048, 8)},
    };
    // The fixed seed repeats the same writes on every run. The generator runs on from case to
    // case, so adding or reordering cases changes the data of those that follow.
    std::mt19937_64 rng(11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qltest::TempDir dir;
        const std::string path = dir.file("disk.vhd");
        std::vector<uint8_t> model;
        CreateAndFill(path, c.params, &model, rng, 60, 1);
        EXPECT_TRUE(SameDisk(LibraryDisk(path), model));
        EXPECT_TRUE(SameDisk(QemuDisk(dir, path, true), model));
        const std::vector<uint8_t> footer = qltest::ReadFile(path);
        const uint8_t *geometry = footer.data() + footer.size() - 512 + vhd_footer::kCylinders;
        // The footer stores cylinders as two big-endian bytes, then heads and sectors per track as
        // one byte each. A geometry of 44, 4 and 17, for example, covers 2992 sectors, 9 short of
        // a 3001-sector disk. The first factor is widened so that the product is computed in 64
        // bits.
        const uint64_t chs_bytes = uint64_t{load_be16(geometry)} * geometry[2] * geometry[3] * 512;
        // The prefix taken from the model below would run past its end if the geometry covered
        // more than the disk.
        ASSERT_LE(chs_bytes, model.size());
        EXPECT_TRUE(SameDisk(QemuDisk(dir, path, false), {model.begin(), model.begin() + static_cast<std::ptrdiff_t>(chs_bytes)}));
    }
}

TEST(CreateInterop, VhdiinfoSeesKindSizeAndParent) {
    ASSERT_TRUE(qltest::HaveProgram("vhdiinfo"));
    qltest::TempDir dir;
    const std::string fixed = dir.file("fixed.vhd");
    const std::string dynamic = dir.file("dynamic.vhd");
    const std::string child = dir.file("child.vhd");
    QlVhdCreateParams params = CreateParams(kVhdDiskFixed, 20480, 0);
    ASSERT_EQ(QlVhdCreate(fixed.c_str(), &params).code, 0);
    params = CreateParams(kVhdDiskDynamic, 4194304, 4096);
    ASSERT_EQ(QlVhdCreate(dynamic.c_str(), &params).code, 0);
    // The child is created with a size of 0 and is expected below to report its parent's 4194304
    // sectors. The parent has to exist first.
    params = CreateParams(kVhdDiskDifferencing, 0, 4096, dynamic.c_str());
    ASSERT_EQ(QlVhdCreate(child.c_str(), &params).code, 0);
    struct Case {
        std::string path;
        const char *kind;
        uint64_t bytes;
    };
    // 4194304 * 512 is 2^31, one more than a 32-bit int can hold, hence the ull suffix; 20480 *
    // 512 fits.
    const Case cases[] = {{fixed, "Fixed", 20480 * 512}, {dynamic, "Dynamic", 4194304ull * 512},
                          {child, "Differential", 4194304ull * 512}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const qltest::CommandResult r = qltest::RunCommand("vhdiinfo " + qltest::Quote(c.path));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(InfoField(r.output, "Disk type"), c.kind) << r.output;
        // The opening parenthesis anchors the number, so a longer one that merely ends in the same
        // digits does not match.
        EXPECT_NE(InfoField(r.output, "Media size").find("(" + std::to_string(c.bytes) + " bytes)"), std::string::npos)
            << r.output;
        EXPECT_EQ(InfoField(r.output, "Identifier"), UniqueIdText(c.path)) << r.output;
        if (c.path == child) {
            EXPECT_EQ(InfoField(r.output, "Parent identifier"), UniqueIdText(dynamic)) << r.output;
        }
    }
}

// vhdiinfo prints an Id in RFC 4122 order, as chain tools that check the
// parent's Id read it: every new image's Id is a version-4 UUID there too.
TEST(CreateInterop, VhdiinfoSeesVersionFourIds) {
    ASSERT_TRUE(qltest::HaveProgram("vhdiinfo"));
    const std::regex version_four("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    qltest::TempDir dir;
    const std::string path = dir.file("disk.vhd");
    for (int i = 0; i < 24; ++i) {
        const QlVhdCreateParams params = CreateParams(kVhdDiskDynamic, 2048, 64);
        ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0);
        const qltest::CommandResult r = qltest::RunCommand("vhdiinfo " + qltest::Quote(path));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const std::string id = InfoField(r.output, "Identifier");
        EXPECT_EQ(id, UniqueIdText(path)) << r.output;
        EXPECT_TRUE(std::regex_match(id, version_four)) << id;
    }
}

// libvhdi 20210425 reads the sectors behind a set bit of a sector-bitmap byte
// from the child even where their bits are clear; writes of whole bitmap
// bytes (8 sectors) keep the comparison to what both readers agree on.
constexpr uint64_t kPyvhdiGranule = 8;

TEST(CreateInterop, PyvhdiReadsDifferencingChains) {
    struct Case {
        const char *name;
        QlVhdCreateParams base;
        uint32_t child_block_sectors;
    };
    const Case cases[] = {
        {"over a dynamic base", CreateParams(kVhdDiskDynamic, 20000, 4096), 4096},
        {"over a fixed base", CreateParams(kVhdDiskFixed, 3000, 0), 128},
    };
    std::mt19937_64 rng(23);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qltest::TempDir dir;
        // The chain is ordered from the base to the newest child, and its last entry is the parent
        // of the next one.
        std::vector<std::string> chain{dir.file("base.vhd")};
        // The model lives through all depths: each child's writes are laid over what its ancestors
        // left, so at depth 3 it combines the writes made to four files.
        std::vector<uint8_t> model;
        CreateAndFill(chain[0], c.base, &model, rng, 40, kPyvhdiGranule);
        for (int depth = 1; depth <= 3; ++depth) {
            const std::string child = dir.file("child" + std::to_string(depth) + ".vhd");
            const std::string parent = chain.back();
            CreateAndFill(child, CreateParams(kVhdDiskDifferencing, 0, c.child_block_sectors, parent.c_str()), &model, rng,
                          40, kPyvhdiGranule);
            // The child joins the chain before the comparison, because pyvhdi is given the whole
            // chain, including the image under test.
            chain.push_back(child);
            SCOPED_TRACE(depth);
            EXPECT_TRUE(SameDisk(LibraryDisk(child), model));
            EXPECT_TRUE(SameDisk(qltest::PyvhdiDisk(dir, chain), model));
        }
    }
}

// A chain across folders (base/, vms/, vms/sub/) moved as a whole: the
// absolute locators name the old place, the file names are not beside the
// children, so only the relative locators (the path from each child's
// folder) lead down the chain. The library reads what it read before the
// move, the tool's `info --chain` follows the same links, and pyvhdi, given
// the chain (it follows the Parent Unicode Name, not the relative locator),
// reads the same disk.
TEST(CreateInterop, ChainAcrossFoldersSurvivesAMoveOfTheTree) {
    qltest::TempDir dir;
    const std::filesystem::path tree = dir.path() / "tree";
    const char *const layers[] = {"base/base.vhd", "vms/child.vhd", "vms/sub/top.vhd"};
    std::mt19937_64 rng(31);
    std::vector<uint8_t> model;
    for (size_t i = 0; i < std::size(layers); ++i) {
        const std::filesystem::path path = tree / layers[i];
        std::filesystem::create_directories(path.parent_path());
        const std::string parent = i == 0 ? std::string() : (tree / layers[i - 1]).string();
        const QlVhdCreateParams params = i == 0 ? CreateParams(kVhdDiskDynamic, 12288, 4096)
                                                : CreateParams(kVhdDiskDifferencing, 0, 4096, parent.c_str());
        CreateAndFill(path.string(), params, &model, rng, 30, kPyvhdiGranule);
    }
    const std::filesystem::path moved = dir.path() / "moved";
    std::filesystem::rename(tree, moved);
    std::vector<std::string> chain;
    for (const char *layer : layers) chain.push_back((moved / layer).string());
    EXPECT_TRUE(SameDisk(LibraryDisk(chain.back()), model));
    for (size_t i = 1; i < chain.size(); ++i) {
        char found[4096];
        ASSERT_EQ(QlVhdFindParent(chain[i].c_str(), found, sizeof found).code, 0) << chain[i];
        EXPECT_TRUE(std::filesystem::equivalent(found, chain[i - 1])) << found;
    }
    const qltest::CommandResult info = qltest::RunCommand(
        qltest::Quote(std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd") + " info --chain " + qltest::Quote(chain.back()));
    ASSERT_EQ(info.exit_code, 0) << info.output;
    for (const char *parent : {"sub/../child.vhd (matches)", "sub/../../base/base.vhd (matches)"}) {
        EXPECT_NE(info.output.find("parent: " + (moved / "vms" / parent).string()), std::string::npos) << info.output;
    }
    EXPECT_TRUE(SameDisk(PyvhdiDisk(dir, chain), model));
}

}  // namespace

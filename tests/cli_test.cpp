// The qlvhd command-line tool, run as a program: exit statuses, messages,
// JSON read back, and the disks it writes checked byte for byte, by st_blocks
// and by qemu-img.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "qlvhd/vhd_format.h"
#include "support/image_builder.h"
#include "support/cli.h"
#include "support/test_support.h"

namespace {

using namespace qltest::cli;
using qltest::AllocatedBytes;

using Json = nlohmann::json;
using qltest::Quote;
using qltest::TempDir;

constexpr uint64_t kMiB = 1 << 20;

// 8 MiB: random data in the first and the last MiB, zeros between.
std::vector<uint8_t> SparseContent() {
    // The seed is fixed, so each call returns the same 8 MiB. Tests rely on this when they compare
    // a fresh SparseContent() with what came out of an image that MakeDynamic built from a
    // separate call.
    std::mt19937_64 rng(7);
    // With 2 MiB blocks the disk has four: the head lies in block 0, the tail (from 7 MiB on) in
    // block 3, and blocks 1 and 2 are wholly zero. Changing the size or the layout breaks the
    // tests that expect 2 of 4 blocks allocated.
    std::vector<uint8_t> content(8 * kMiB, 0);
    const std::vector<uint8_t> head = qltest::RandomBytes(rng, kMiB);
    const std::vector<uint8_t> tail = qltest::RandomBytes(rng, kMiB);
    std::copy(head.begin(), head.end(), content.begin());
    std::copy(tail.begin(), tail.end(), content.end() - static_cast<ptrdiff_t>(kMiB));
    return content;
}

// What a later write-back does to an image (Time Stamps are whole seconds,
// so writing within the test's second would not change them).
void RestampFooters(const std::string &path) {
    std::vector<uint8_t> bytes = qltest::ReadFile(path);
    // A dynamic or differencing image has a footer copy at offset 0 and the footer proper in its
    // last 512 bytes. Both are moved by the same amount, because copies that differ are a finding
    // of their own in the check command. A fixed image has disk data at offset 0, so this helper
    // must not be used on one.
    for (const uint64_t footer : {uint64_t{0}, bytes.size() - 512}) {
        qltest::PatchBe32(bytes, footer + vhd_footer::kTimeStamp, qltest::PeekBe32(bytes, footer + vhd_footer::kTimeStamp) + 60);
        // The Time Stamp is covered by the footer's checksum, so the seal has to follow the patch.
        qltest::ResealFooter(bytes, footer);
    }
    qltest::WriteFile(path, bytes);
}

// Fixture of all the tests here. GoogleTest builds a new object for each test, so each has its own
// dir_ and the same file names can recur from test to test. File gives the bare path for direct
// file access, while Q gives the quoted path for a command line; mixing them up breaks on paths
// that the shell would split.
class CliTest : public ::testing::Test {
  protected:
    std::string File(const std::string &name) const { return dir_.file(name); }
    std::string Q(const std::string &name) const { return Quote(File(name)); }
    // A dynamic image holding SparseContent.
    std::string MakeDynamic(const std::string &name) {
        qltest::WriteFile(File("content.raw"), SparseContent());
        // The raw source stays behind as content.raw, so a test that calls this should not use
        // that name for anything else.
        Expect(0, "convert --type dynamic " + Q("content.raw") + " " + Q(name));
        return File(name);
    }

    TempDir dir_;
};

TEST_F(CliTest, HelpOfEveryCommandExitsZero) {
    // The empty name runs the tool with --help alone, which covers the general help text as well.
    for (const char *command : {"", "create", "info", "check", "convert", "map", "compare", "read", "write"}) {
        const std::string output = Expect(0, std::string(command) + " --help");
        EXPECT_NE(output.find("Usage:"), std::string::npos) << command;
    }
}

// One run of create: the words after the file name, and what info --json must then report. A
// block_size of 0 also means that the block_size key must be absent from the report.
struct CreateCase {
    std::string arguments;
    std::string kind;
    uint64_t virtual_size;
    uint64_t block_size;  // 0: fixed
};

TEST_F(CliTest, CreateMakesExactlyWhatWasAskedFor) {
    const std::vector<CreateCase> cases = {
        {"64M", "dynamic", 64 * kMiB, 2 * kMiB},
        {"64M --type fixed", "fixed", 64 * kMiB, 0},
        {"10m --block-size 512K", "dynamic", 10 * kMiB, 512 * 1024},
        {"1536", "dynamic", 1536, 2 * kMiB},  // exact, not rounded to a CHS geometry
        {"0x100000 --type fixed", "fixed", kMiB, 0},
    };
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        // All cases use one file name, so from the second on create has to replace the image left
        // by the case before.
        Expect(0, "create " + Q("new.vhd") + " " + c.arguments);
        const Json info = ExpectJson(0, "info --json " + Q("new.vhd"));
        EXPECT_EQ(info["kind"], c.kind);
        EXPECT_EQ(info["virtual_size"], c.virtual_size);
        if (c.block_size == 0) {
            EXPECT_FALSE(info.contains("block_size"));
            // A fixed image is the disk's bytes followed by one 512-byte footer: for 64M that is
            // 67108864 + 512 = 67109376 bytes.
            EXPECT_EQ(info["file_size"], c.virtual_size + 512);
        } else {
            EXPECT_EQ(info["block_size"], c.block_size);
            EXPECT_EQ(info["blocks_allocated"], 0);
        }
    }
}

TEST_F(CliTest, CreateRefusesBadRequestsWithoutCreatingAFile) {
    // The parent has to exist, since a missing one also gives status 1 and would hide whether the
    // combination of arguments was refused.
    Expect(0, "create " + Q("parent.vhd") + " 4M");
    // PARENT is a placeholder, because the real path is known only once the test's directory
    // exists. The empty string is the case with neither a size nor a parent to take one from.
    for (const char *arguments : {"1000", "0", "12Q", "1M --type fixed --block-size 1M", "", "4M --parent PARENT",
                                  "--parent PARENT --type fixed", "1M --block-size 1000", "1M --type sparse"}) {
        std::string line = arguments;
        const size_t at = line.find("PARENT");
        // The 6 is the length of PARENT. The search is case-sensitive, so in "4M --parent PARENT"
        // it passes over the option and finds position 12.
        if (at != std::string::npos) line.replace(at, 6, Q("parent.vhd"));
        const std::string output = Expect(1, "create " + Q("refused.vhd") + " " + line);
        // No case may leave the file behind, so one that wrongly creates it can make the cases
        // after it fail too; the first failure is the one to look at.
        EXPECT_FALSE(std::filesystem::exists(File("refused.vhd"))) << arguments;
        EXPECT_FALSE(output.empty()) << arguments;
    }
}

TEST_F(CliTest, ChildTakesItsParentsBlockSizeUnlessTold) {
    Expect(0, "create " + Q("base.vhd") + " 8M --block-size 1M");
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    Expect(0, "create " + Q("other.vhd") + " --parent " + Q("base.vhd") + " --block-size 512K");
    // No size is given for either child, so both the inherited 1 MiB block size and the 8 MiB
    // virtual size can only come from base.vhd. The second child shows that an explicit option
    // overrides the parent's block size.
    EXPECT_EQ(ExpectJson(0, "info --json " + Q("child.vhd"))["block_size"], kMiB);
    EXPECT_EQ(ExpectJson(0, "info --json " + Q("other.vhd"))["block_size"], 512 * 1024);
    EXPECT_EQ(ExpectJson(0, "info --json " + Q("child.vhd"))["virtual_size"], 8 * kMiB);
}

// Errors are one sentence naming the file and the library's status record.
TEST_F(CliTest, ErrorsNameTheFileAndTheStatus) {
    qltest::WriteFile(File("plain.raw"), std::vector<uint8_t>(4096, 1));
    const std::regex missing(
        "qlvhd: cannot open '[^']*missing\\.vhd': file not found \\(code -2, (qlos_win|qlvhd)\\.cpp line [0-9]+\\)\n");
    const std::regex not_vhd("qlvhd: cannot read '[^']*plain\\.raw': .* \\(code -87, qlvhd\\.cpp line [0-9]+\\)\n");
    // info says what check says of a file that is no VHD.
    const std::regex no_footer("qlvhd: cannot describe '[^']*plain\\.raw': it is not a VHD image: its 4096 bytes have no VHD "
                               "footer at the end or start and no dynamic header \\(.*\\)\n");
    const struct {
        std::string arguments;
        int status;
        const std::regex &message;
    } cases[] = {
        {"info " + Q("missing.vhd"), 1, missing},
        {"check " + Q("missing.vhd"), 1, missing},
        {"map " + Q("missing.vhd"), 1, missing},
        {"convert " + Q("missing.vhd") + " " + Q("out.raw"), 1, missing},
        {"compare " + Q("missing.vhd") + " " + Q("plain.raw"), 2, missing},
        {"read " + Q("missing.vhd") + " 0 512", 1, missing},
        {"write " + Q("missing.vhd") + " 0 < /dev/null", 1, missing},
        {"create " + Q("child.vhd") + " --parent " + Q("missing.vhd"), 1, missing},
        {"info " + Q("plain.raw"), 1, no_footer},
        {"map " + Q("plain.raw"), 1, not_vhd},
    };
    for (const auto &c : cases) {
        const std::string output = Expect(c.status, c.arguments);
        EXPECT_TRUE(std::regex_match(output, c.message)) << c.arguments << "\n" << output;
    }
}

TEST_F(CliTest, InfoDescribesTheChainAndNoticesAChangedParent) {
    const std::string base = MakeDynamic("base.vhd");
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    qltest::WriteFile(File("ones.raw"), std::vector<uint8_t>(4 * kMiB, 1));
    Expect(0, "write " + Q("child.vhd") + " 4M < " + Q("ones.raw"));
    const Json chain = ExpectJson(0, "info --chain --json " + Q("child.vhd"));
    // This stops the test if the chain has another length, since the lines below index both
    // elements. Element 0 is the named image and element 1 its parent.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0]["kind"], "differencing");
    EXPECT_EQ(chain[0]["blocks_allocated"], 2);  // 4 MiB of the 8 MiB written at 4 MiB: the last two blocks
    EXPECT_EQ(chain[0]["blocks_total"], 4);
    EXPECT_EQ(chain[1]["kind"], "dynamic");
    EXPECT_EQ(chain[1]["blocks_allocated"], 2);  // the blocks of the first and the last MiB
    EXPECT_EQ(chain[1]["creator_application"], "ZRK ");
    const Json &parent = chain[0]["parent"];
    EXPECT_EQ(parent["matches"], true);
    // Both paths are made canonical because the reported one may be spelled differently, for
    // example through a symbolic link. canonical throws if the file does not exist, which also
    // fails the test.
    EXPECT_EQ(std::filesystem::canonical(parent["path"].get<std::string>()), std::filesystem::canonical(base));
    EXPECT_EQ(parent["unique_id"], chain[1]["unique_id"]);
    ASSERT_EQ(parent["locators"].size(), 2u);
    EXPECT_EQ(parent["locators"][0]["code"], "W2ku");
    EXPECT_EQ(parent["locators"][1]["path"], ".\\base.vhd");
    // The Unique Id is shown as its 16 bytes lie in the footer.
    const std::vector<uint8_t> bytes = qltest::ReadFile(base);
    char expected[8];
    // Only the first two bytes are compared, as four lower-case hex digits: 0x0a and 0xf3 give
    // "0af3". That is enough to catch a byte-swapped first field.
    std::snprintf(expected, sizeof expected, "%02x%02x", bytes[vhd_footer::kUniqueId], bytes[vhd_footer::kUniqueId + 1]);
    EXPECT_EQ(chain[1]["unique_id"].get<std::string>().substr(0, 4), expected);

    // This must come after the checks above, which need a matching parent. The child still holds
    // the old time stamp, so the link no longer matches, yet info goes on to exit with 0: a
    // mismatch is reported, not treated as a failure.
    RestampFooters(base);
    EXPECT_EQ(ExpectJson(0, "info --json " + Q("child.vhd"))["parent"]["matches"], false);
    EXPECT_NE(Expect(0, "info " + Q("child.vhd")).find("does not match"), std::string::npos);
}

// One way to damage an image and the finding it must give. apply changes a copy of the image in
// place, and offset is then worked out from the changed bytes, since some cases alter the file's
// length. Status 0 means no finding, 2 corruption, and 3 leaked space only.
struct Damage {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> apply;
    int status;
    std::string message;  // part of the finding
    std::function<uint64_t(const std::vector<uint8_t> &)> offset;
};

uint64_t TrailingFooter(const std::vector<uint8_t> &bytes) { return bytes.size() - 512; }
// The table follows the 512-byte footer copy and the 1024-byte dynamic header. Its entries are 4
// bytes wide, so kBat + 12 is the entry of block 3.
constexpr uint64_t kBat = 1536;            // Table Offset of the tool's dynamic images
// A 2 MiB block has 4096 sectors with one bitmap bit each, which makes 512 bytes of bitmap and
// 2097664 bytes in all.
constexpr uint64_t kUnit = 2 * kMiB + 512;  // a block with its bitmap

// A dynamic image with blocks 0 and 3 allocated, damaged in one way at a time.
TEST_F(CliTest, CheckReportsEveryKindOfDamageAtItsOffset) {
    const std::vector<uint8_t> clean = qltest::ReadFile(MakeDynamic("clean.vhd"));
    // Wraps a constant offset as a function, for the cases where it does not depend on the damaged
    // bytes.
    const auto at = [](uint64_t offset) { return [offset](const std::vector<uint8_t> &) { return offset; }; };
    // Table entries count 512-byte sectors. An entry of 1 points at byte 512, inside the header.
    // In the overlap case block 3 gets the entry of block 0, which is 4, so both span 4 * 512 =
    // 2048 to 2048 + 2097664 = 2099712. The checksum cases flip a bit without resealing, so that
    // the stored sum no longer fits. The padding case adds 512 bytes less than a whole block with
    // its bitmap, and so must not count as a lost block.
    const std::vector<Damage> cases = {
        {"nothing damaged", [](auto &) {}, 0, "", at(0)},
        {"trailing footer checksum", [](auto &b) { b[b.size() - 100] ^= 1; }, 2, "the trailing footer has Checksum",
         TrailingFooter},
        {"footer copy cookie", [](auto &b) { b[0] = 'x'; }, 2, "the footer copy at offset 0 has no 'conectix' cookie", at(0)},
        {"footer copies differ",
         [](auto &b) {
             qltest::PatchBe64(b, b.size() - 512 + vhd_footer::kOriginalSize, 12345);
             // Resealing leaves the trailing footer valid in itself, so the only thing wrong is
             // that the two copies disagree. The finding is placed in the copy at offset 0.
             qltest::ResealFooter(b, b.size() - 512);
         },
         2, "differs from the trailing footer in its Original Size", at(vhd_footer::kOriginalSize)},
        {"header checksum", [](auto &b) { b[512 + 700] ^= 1; }, 2, "the dynamic header has Checksum", at(512)},
        {"block past the end of the file",
         [](auto &b) { qltest::PatchBe32(b, kBat + 12, static_cast<uint32_t>(b.size() / 512 + 100)); }, 2,
         "runs past the end of the data at", at(kBat + 12)},
        {"block inside the metadata", [](auto &b) { qltest::PatchBe32(b, kBat + 12, 1); }, 2, "lies inside the dynamic header",
         at(kBat + 12)},
        {"overlapping blocks", [](auto &b) { qltest::PatchBe32(b, kBat + 12, qltest::PeekBe32(b, kBat)); }, 2,
         "block 3 (bytes 2048 to 2099712) overlaps block 0", at(kBat + 12)},
        {"too few table entries",
         [](auto &b) {
             // One entry covers 2 MiB of an 8 MiB disk.
             qltest::PatchBe32(b, 512 + vhd_header::kMaxTableEntries, 1);
             // Without a new checksum the header would be reported for that instead of for its
             // entry count.
             qltest::ResealHeader(b);
         },
         2, "Max Table Entries 1 cover less than Current Size", at(512 + vhd_header::kMaxTableEntries)},
        {"a lost block before the footer",
         [](auto &b) { b.insert(b.end() - 512, kUnit, uint8_t{0}); }, 3, std::to_string(kUnit) + " bytes (to ",
         [](const std::vector<uint8_t> &b) { return b.size() - 512 - kUnit; }},
        {"alignment padding is no leak", [](auto &b) { b.insert(b.end() - 512, kUnit - 512, uint8_t{0}); }, 0, "", at(0)},
        {"file shorter than a footer", [](auto &b) { b.resize(100); }, 2, "too short for a footer", at(0)},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so damage never adds up.
        std::vector<uint8_t> bytes = clean;
        c.apply(bytes);
        qltest::WriteFile(File("damaged.vhd"), bytes);
        const Json report = ExpectJson(c.status, "check --json " + Q("damaged.vhd"));
        if (c.status == 0) {
            EXPECT_TRUE(report["findings"].empty()) << report.dump(2);
            EXPECT_NE(Expect(0, "check " + Q("damaged.vhd")).find("No errors were found"), std::string::npos);
            // There is no finding to look for, and the empty message of these cases would match
            // any.
            continue;
        }
        // This has to use the damaged bytes: in the lost-block case the file has grown by kUnit,
        // and size - 512 - kUnit is where the footer stood before.
        const uint64_t offset = c.offset(bytes);
        // Any finding may match, not just the first, since one kind of damage can lead to several
        // findings.
        const auto found = std::find_if(report["findings"].begin(), report["findings"].end(), [&](const Json &f) {
            return f["offset"] == offset && f["message"].get<std::string>().find(c.message) != std::string::npos;
        });
        EXPECT_NE(found, report["findings"].end()) << report.dump(2);
        // Both sides are booleans, so this works in two directions: status 3 requires leaks
        // without corruption, and status 2 requires that the report is not of that kind.
        EXPECT_EQ(report["leaks"].get<int>() > 0 && report["corruptions"] == 0, c.status == 3);
        // The plain report gives the same finding on a line of its own.
        const std::string text = Expect(c.status, "check " + Q("damaged.vhd"));
        // The space after the number keeps offset 512 from matching 5120.
        EXPECT_NE(text.find("at offset " + std::to_string(offset) + " "), std::string::npos) << text;
    }
}

TEST_F(CliTest, CheckComparesTheParentsIdentity) {
    MakeDynamic("base.vhd");
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    const std::vector<uint8_t> original_base = qltest::ReadFile(File("base.vhd"));
    // The untouched pair has to pass first, so that the findings below can be put down to the
    // change in the parent.
    Expect(0, "check " + Q("child.vhd"));
    // Each setup changes only the parent file. The expected offsets lie in the child, in its
    // dynamic header at 512, because that is where the parent's identity and location are
    // recorded.
    const struct {
        const char *name;
        std::function<void()> setup;
        std::string message;
        uint64_t offset;
    } cases[] = {
        {"parent written since", [&] { RestampFooters(File("base.vhd")); },
         "Parent Time Stamp", 512 + vhd_header::kParentTimeStamp},
        {"parent replaced", [&] { Expect(0, "create " + Q("base.vhd") + " 8M"); }, "Parent Unique ID",
         512 + vhd_header::kParentUniqueId},
        {"parent gone", [&] { std::filesystem::remove(File("base.vhd")); }, "the parent is not found",
         512 + vhd_header::kParentLocators},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the first parent back before each change, as the case before may have rewritten,
        // replaced or deleted it.
        qltest::WriteFile(File("base.vhd"), original_base);
        c.setup();
        // A missing parent is a finding with status 2 here, not a failure to open the image as it
        // is for info or map.
        const Json report = ExpectJson(2, "check --json " + Q("child.vhd"));
        const auto found = std::find_if(report["findings"].begin(), report["findings"].end(), [&](const Json &f) {
            return f["offset"] == c.offset && f["message"].get<std::string>().find(c.message) != std::string::npos;
        });
        EXPECT_NE(found, report["findings"].end()) << report.dump(2);
    }
}

// raw -> dynamic -> fixed -> raw gives the same bytes, and zeros never take space.
TEST_F(CliTest, ConvertRoundTripsAndStaysSparse) {
    const std::vector<uint8_t> content = SparseContent();
    qltest::WriteFile(File("start.raw"), content);
    Expect(0, "convert " + Q("start.raw") + " " + Q("dynamic.vhd"));  // a .vhd name makes a dynamic image
    Expect(0, "convert --type fixed " + Q("dynamic.vhd") + " " + Q("fixed.vhd"));
    const std::string progress = Expect(0, "convert -p --type raw " + Q("fixed.vhd") + " " + Q("end.raw"));
    EXPECT_NE(progress.find("100%"), std::string::npos);

    EXPECT_EQ(qltest::ReadFile(File("end.raw")), content);
    const Json dynamic = ExpectJson(0, "info --json " + Q("dynamic.vhd"));
    EXPECT_EQ(dynamic["kind"], "dynamic");
    EXPECT_EQ(dynamic["blocks_allocated"], 2);  // of 4: the two zero blocks are not allocated
    EXPECT_EQ(ExpectJson(0, "info --json " + Q("fixed.vhd"))["kind"], "fixed");
    constexpr uint64_t kData = 2 * kMiB;  // non-zero bytes of the content
    // The fixed image is 8 MiB + 512 bytes long, but only about 2 MiB may take up space. The extra
    // 64 KiB leaves room for the footer and for the file system's rounding.
    EXPECT_LE(AllocatedBytes(File("fixed.vhd")), kData + 64 * 1024);
    EXPECT_LE(AllocatedBytes(File("end.raw")), kData + 64 * 1024);
    // Blocks 0 and 3 are each half data and half zeros but are allowed in full: 2 * (2097152 +
    // 65536) = 4325376 bytes, a little over two blocks.
    EXPECT_LE(AllocatedBytes(File("dynamic.vhd")), 2 * (kData + 64 * 1024));  // two whole 2 MiB blocks
}

// --sync changes when the target reaches the device, not what it holds: it
// alone starts early write-back (and, with strace at hand, it is seen to).
TEST_F(CliTest, ConvertWithSyncWritesTheSameTarget) {
    const std::vector<uint8_t> content = SparseContent();
    qltest::WriteFile(File("start.raw"), content);
    // Without strace the test still compares the contents, but cannot see whether write-back was
    // started.
    const bool traced = qltest::HaveProgram("strace");
    for (const char *type : {"dynamic", "raw"}) {
        std::vector<std::vector<uint8_t>> flattened;
        // The order fixes the indexes used below: flattened[0] is the plain run and flattened[1]
        // the one with --sync.
        for (const bool sync : {false, true}) {
            SCOPED_TRACE(std::string(type) + (sync ? " --sync" : ""));
            const std::string target = File(std::string("out-") + (sync ? "sync" : "plain") + "." + type);
            const std::string command = "convert --type " + std::string(type) + (sync ? " --sync " : " ") +
                                        Q("start.raw") + " " + Quote(target);
            if (traced) {
                const std::string trace = File("trace.txt");
                // LeakSanitizer cannot run under ptrace; the other runs check for leaks.
                const qltest::CommandResult r = qltest::RunCommand(
                    "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=sync_file_range -o " + Quote(trace) + " " +
                    Quote(std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd") + " " + command);
                ASSERT_EQ(r.exit_code, 0) << r.output;
                const std::vector<uint8_t> calls = qltest::ReadFile(trace);
                // An equality, not just a search: the call must appear with --sync and must be
                // absent without it.
                EXPECT_EQ(std::string(calls.begin(), calls.end()).find("sync_file_range") != std::string::npos, sync);
            } else {
                Expect(0, command);
            }
            // Both kinds of target are brought back to raw, so that only the disk's contents are
            // compared; two VHD files can differ in identity and time while holding the same disk.
            Expect(0, "convert --type raw " + Quote(target) + " " + Q("flat.raw"));
            flattened.push_back(qltest::ReadFile(File("flat.raw")));
        }
        EXPECT_EQ(flattened[0], content);
        EXPECT_EQ(flattened[1], content);
    }
}

TEST_F(CliTest, QemuImgReadsWhatConvertWrote) {
    if (!qltest::HaveProgram("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    const std::vector<uint8_t> content = SparseContent();
    qltest::WriteFile(File("start.raw"), content);
    for (const char *type : {"dynamic", "fixed"}) {
        SCOPED_TRACE(type);
        Expect(0, "convert --type " + std::string(type) + " " + Q("start.raw") + " " + Q("out.vhd"));
        // qemu-img sizes a VHD by its geometry unless asked for Current Size.
        const std::string source = Quote("driver=vpc,force_size_calc=current_size,file.filename=" + File("out.vhd"));
        const qltest::CommandResult r =
            qltest::RunCommand("qemu-img convert --image-opts " + source + " -O raw " + Q("qemu.raw"));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // Comparing whole vectors checks the length too, so a disk that qemu-img sized differently
        // fails here.
        EXPECT_EQ(qltest::ReadFile(File("qemu.raw")), content);
    }
}

TEST_F(CliTest, ConvertFlattensAChainAndWillNotOverwriteItsSource) {
    const std::vector<uint8_t> content = SparseContent();
    MakeDynamic("base.vhd");
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    qltest::WriteFile(File("patch.raw"), std::vector<uint8_t>(1000, 0xAB));
    Expect(0, "write " + Q("child.vhd") + " 3000000 < " + Q("patch.raw"));
    Expect(0, "convert " + Q("child.vhd") + " " + Q("flat.raw"));
    std::vector<uint8_t> expected = content;
    std::fill_n(expected.begin() + 3000000, 1000, uint8_t{0xAB});
    EXPECT_EQ(qltest::ReadFile(File("flat.raw")), expected);

    const std::vector<uint8_t> before = qltest::ReadFile(File("base.vhd"));
    const std::string output = Expect(1, "convert " + Q("base.vhd") + " " + Q("base.vhd"));
    EXPECT_NE(output.find("the file is in use: this command itself holds it for reading (code -32"), std::string::npos) << output;
    EXPECT_EQ(qltest::ReadFile(File("base.vhd")), before);
}

TEST_F(CliTest, CompareFindsTheFirstDifferingByte) {
    const std::vector<uint8_t> content = SparseContent();
    MakeDynamic("image.vhd");
    std::vector<uint8_t> changed = content;
    // This lies in the zero part of the disk, in a block that image.vhd has not allocated, so
    // compare must also look at ranges without stored data. The offset is 3145728 + 17 = 3145745.
    changed[3 * kMiB + 17] = 1;
    std::vector<uint8_t> longer = content;
    // Extra length made of zeros counts as equal; only a non-zero byte beyond the shorter disk's
    // end is a mismatch, as the next case shows with 8388608 + 100 = 8388708.
    longer.resize(content.size() + 4096, 0);
    std::vector<uint8_t> longer_dirty = longer;
    longer_dirty[content.size() + 100] = 9;
    const struct {
        std::vector<uint8_t> other;
        int status;
        std::string output;
    } cases[] = {
        {content, 0, "Disks are identical."},
        {changed, 1, "Content mismatch at offset 3145745 "},
        {longer, 0, "Disks are identical."},
        {longer_dirty, 1, "Content mismatch at offset " + std::to_string(content.size() + 100) + " "},
    };
    for (const auto &c : cases) {
        qltest::WriteFile(File("other.raw"), c.other);
        // Both orders are run, so that the longer disk is once the first and once the second
        // argument.
        for (const std::string &order : {Q("image.vhd") + " " + Q("other.raw"), Q("other.raw") + " " + Q("image.vhd")}) {
            const std::string output = Expect(c.status, "compare " + order);
            EXPECT_NE(output.find(c.output), std::string::npos) << output;
        }
    }
}

TEST_F(CliTest, ReadAndWriteRoundTripAtAnyByteOffset) {
    std::mt19937_64 rng(11);
    // Written at 1000003, these 3145805 bytes end before 4145808. Both ends fall inside a sector
    // and the range crosses the block boundary at 2 MiB.
    const std::vector<uint8_t> data = qltest::RandomBytes(rng, 3 * kMiB + 77);
    qltest::WriteFile(File("data.bin"), data);
    Expect(0, "create " + Q("disk.vhd") + " 16M");
    // The filler is not zero, so a write that cleared the bytes next to its range would show up on
    // the raw disk.
    qltest::WriteFile(File("disk.raw"), std::vector<uint8_t>(16 * kMiB, 0x55));
    for (const char *disk : {"disk.vhd", "disk.raw"}) {
        SCOPED_TRACE(disk);
        const std::vector<uint8_t> before = qltest::ReadFile(File(disk));
        Expect(0, "write " + Q(disk) + " 1000003 < " + Q("data.bin"));
        Expect(0, "read " + Q(disk) + " 1000003 " + std::to_string(data.size()) + " > " + Q("back.bin"));
        EXPECT_EQ(qltest::ReadFile(File("back.bin")), data);
        // The bytes around the range are kept.
        Expect(0, "read " + Q(disk) + " 1000000 3 > " + Q("edge.bin"));
        // Bytes 1000000 to 1000002 share a sector (it starts at 999936) with the first byte
        // written, so they survive only if that sector is merged and not replaced. A new VHD reads
        // as zeros there.
        const uint8_t around = std::string(disk) == "disk.raw" ? 0x55 : 0;
        EXPECT_EQ(qltest::ReadFile(File("edge.bin")), std::vector<uint8_t>(3, around));
        // 16M is the first offset past the end, so even a single byte must be refused.
        Expect(1, "read " + Q(disk) + " 16M 1");
        Expect(1, "write " + Q(disk) + " 15M < " + Q("data.bin"));  // runs past the end
    }
}

TEST_F(CliTest, MapShowsWhereEachRangeOfAChainLies) {
    const std::vector<uint8_t> content = SparseContent();
    MakeDynamic("base.vhd");
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    qltest::WriteFile(File("patch.raw"), std::vector<uint8_t>(512, 0xCD));
    Expect(0, "write " + Q("child.vhd") + " 512 < " + Q("patch.raw"));
    const Json map = ExpectJson(0, "map --json " + Q("child.vhd"));
    uint64_t next = 0;
    std::vector<std::pair<uint64_t, uint64_t>> from_child;
    for (const Json &extent : map) {
        const uint64_t start = extent["start"];
        const uint64_t length = extent["length"];
        // Extents have to follow each other from 0 without gaps or overlaps; together with the
        // check of next after the loop, they cover the disk exactly.
        EXPECT_EQ(start, next);
        next = start + length;
        // An extent without data has no stored bytes to compare, but it has already counted
        // towards the coverage.
        if (!extent["data"].get<bool>()) continue;
        if (extent["depth"] == 0) from_child.emplace_back(start, length);
        // The mapped bytes of the named file are the disk's bytes there.
        const std::vector<uint8_t> file = qltest::ReadFile(extent["file"].get<std::string>());
        const uint64_t offset = extent["offset"];
        // This must stop the test, because the comparison below would otherwise read past the end
        // of the file's bytes.
        ASSERT_LE(offset + length, file.size());
        std::vector<uint8_t> expected(content.begin() + static_cast<ptrdiff_t>(start),
                                      content.begin() + static_cast<ptrdiff_t>(start + length));
        // Applies the child's patch to the expected bytes when the extent holds all of it. The
        // index is relative to the extent: 0 if it starts at 512, 512 if it starts at 0.
        if (start <= 512 && 1024 <= start + length) std::fill_n(expected.begin() + (512 - start), 512, uint8_t{0xCD});
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + static_cast<ptrdiff_t>(offset))) << start;
    }
    EXPECT_EQ(next, content.size());
    // Only the one written sector comes from the child, although a whole block was allocated for
    // it: the map has to follow the sector bitmap and not just the block table.
    EXPECT_EQ(from_child, (std::vector<std::pair<uint64_t, uint64_t>>{{512, 512}}));
    const std::string text = Expect(0, "map " + Q("child.vhd"));
    // rfind with position 0 tests that the text begins with the heading.
    EXPECT_EQ(text.rfind("Offset          Length          Mapped to       File\n", 0), 0u) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n0x200 +0x200 +0x[0-9a-f]+ +[^\n]*child\\.vhd\n"))) << text;
}

// One header or footer field and the value to force into it. The value is stored big-endian in the
// given width; a width other than 4 or 8 would write nothing.
struct FieldPatch {
    const char *name;
    uint64_t offset;  // from the start of the file; kFromEnd: from the trailing footer
    int width;        // 4 or 8 bytes
    uint64_t value;
};
constexpr uint64_t kFromEnd = uint64_t{1} << 63;

// Fields that a hostile file sets to anything, with valid checksums: every
// command answers with its own exit status and a message, never a crash.
TEST_F(CliTest, HostileFieldsGiveMessagesNotCrashes) {
    const std::vector<uint8_t> base = qltest::ReadFile(MakeDynamic("base.vhd"));
    Expect(0, "create " + Q("child.vhd") + " --parent " + Q("base.vhd"));
    const std::vector<uint8_t> child = qltest::ReadFile(File("child.vhd"));
    constexpr uint64_t kHeader = 512;
    // The second parent locator entry: one entry size past the start of the locator table in the
    // header.
    constexpr uint64_t kLocator2 = kHeader + vhd_header::kParentLocators + vhd_locator::kSize;
    // Many values sit where arithmetic overflows. Block Size 0xFFFFFE00 plus a 512-byte bitmap is
    // 2^32, which is 0 in 32 bits; 0xFFFFFFFF table entries of 4 bytes need 17179869180 bytes;
    // Current Size 2^64 - 512 plus a footer wraps to 0. BAT entry 0xFFFFFFFE is one below the
    // value that marks an unallocated block, so it must be taken as a position.
    const std::vector<FieldPatch> patches = {
        {"Block Size 0", kHeader + vhd_header::kBlockSize, 4, 0},
        {"Block Size 512", kHeader + vhd_header::kBlockSize, 4, 512},
        {"Block Size 1000", kHeader + vhd_header::kBlockSize, 4, 1000},
        {"Block Size 2 GiB", kHeader + vhd_header::kBlockSize, 4, 0x80000000},
        {"Block Size 4 GiB - 512", kHeader + vhd_header::kBlockSize, 4, 0xFFFFFE00},
        {"Max Table Entries 0", kHeader + vhd_header::kMaxTableEntries, 4, 0},
        {"Max Table Entries 2^32 - 1", kHeader + vhd_header::kMaxTableEntries, 4, 0xFFFFFFFF},
        {"Table Offset 0", kHeader + vhd_header::kTableOffset, 8, 0},
        {"Table Offset 2^48", kHeader + vhd_header::kTableOffset, 8, uint64_t{1} << 48},
        {"Table Offset at the footer", kHeader + vhd_header::kTableOffset, 8, kFromEnd},
        {"Current Size 0", vhd_footer::kCurrentSize, 8, 0},
        {"Current Size 2^40", vhd_footer::kCurrentSize, 8, uint64_t{1} << 40},
        {"Current Size 2^64 - 512", vhd_footer::kCurrentSize, 8, 0xFFFFFFFFFFFFFE00},
        {"Current Size odd", vhd_footer::kCurrentSize, 8, 8 * kMiB - 100},
        {"Disk Type 9", vhd_footer::kDiskType, 4, 9},
        {"Disk Type fixed", vhd_footer::kDiskType, 4, 2},
        {"BAT entry 2^32 - 2", kBat, 4, 0xFFFFFFFE},
        {"BAT entry 0", kBat, 4, 0},
        {"locator offset 2^63", kLocator2 + vhd_locator::kDataOffset, 8, uint64_t{1} << 63},
        {"locator length 2^32 - 1", kLocator2 + vhd_locator::kDataLength, 4, 0xFFFFFFFF},
    };
    for (const FieldPatch &patch : patches) {
        for (const std::vector<uint8_t> *original : {&base, &child}) {
            SCOPED_TRACE(std::string(patch.name) + (original == &child ? " (child)" : ""));
            std::vector<uint8_t> bytes = *original;
            // The trailing footer's position depends on the file's length, which can differ
            // between the two images, so it is worked out here and not in the table.
            const uint64_t value = patch.value == kFromEnd ? bytes.size() - 512 : patch.value;
            // Footer fields go into both copies, so that only the value is odd.
            const bool footer = patch.offset < 512;
            for (const uint64_t at : footer ? std::vector<uint64_t>{patch.offset, bytes.size() - 512 + patch.offset}
                                            : std::vector<uint64_t>{patch.offset}) {
                if (patch.width == 4) qltest::PatchBe32(bytes, at, static_cast<uint32_t>(value));
                if (patch.width == 8) qltest::PatchBe64(bytes, at, value);
            }
            // All three seals are renewed whatever was patched, so that no command can stop at a
            // bad checksum before it reaches the changed field.
            qltest::ResealFooter(bytes, 0);
            qltest::ResealFooter(bytes, bytes.size() - 512);
            qltest::ResealHeader(bytes);
            qltest::WriteFile(File("hostile.vhd"), bytes);
            // A field may be harmless to one command and fatal to another, so several statuses are
            // allowed. The check command has its own set, in which 1 does not occur: even an
            // unusable image has to come out as a finding.
            const struct {
                std::string arguments;
                std::vector<int> statuses;
            } runs[] = {
                {"info --chain " + Q("hostile.vhd"), {0, 1}},
                {"map --json " + Q("hostile.vhd"), {0, 1}},
                {"check " + Q("hostile.vhd"), {0, 2, 3}},
                {"read " + Q("hostile.vhd") + " 0 4096", {0, 1}},
            };
            for (const auto &run : runs) {
                // The redirection drops standard output only, so that the output tested below
                // holds the messages and not the map or the data read.
                const qltest::CommandResult r = qltest::RunCommand("(" + Quote(std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd") +
                                                                   " " + run.arguments + " > /dev/null)");
                // A process ended by a signal gives a status outside these small sets, so a crash
                // fails here too.
                EXPECT_NE(std::find(run.statuses.begin(), run.statuses.end(), r.exit_code), run.statuses.end())
                    << run.arguments << " gave " << r.exit_code << "\n" << r.output;
                // Status 1 must come with the tool's own message at the very start of the output,
                // which tells a handled error from some other exit with the same number.
                if (r.exit_code == 1) {
                    EXPECT_EQ(r.output.rfind("qlvhd: ", 0), 0u) << run.arguments << "\n" << r.output;
                }
            }
        }
    }
}

}  // namespace

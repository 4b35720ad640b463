// The parent search of a differencing image: which file it takes among the
// names the child gives (locator entries, the absolute paths' and the Parent
// Unicode Name's file names in the child's folder, each also in another
// letter case, and the Parent Unicode Name as a path from the child's
// folder), that the first one of the right identity wins, that it lists
// the child's folder at most once and follows nothing but files, and what
// QlVhdExplainParent and the tool say when none is the parent.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qlos_win/ql_status.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/fake_syscalls.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// With 512-byte sectors a block is 64 * 512 = 32 KiB, so the 256 KiB disk spans 8 blocks.
constexpr uint64_t kDiskSize = 256 << 10;
constexpr uint32_t kBlockSectors = 64;

// A parent image with its own content, so that reads tell which one was taken.
struct Parent {
    std::string path;
    qltest::VhdId unique_id;
    uint32_t time_stamp = 0;
    Bytes content;
};

Parent MakeParent(const std::string &path, uint64_t seed, uint64_t content_seed = 0) {
    std::mt19937_64 rng(seed);
    Parent parent{path, qltest::RandomId(rng), static_cast<uint32_t>(700000000 + seed), {}};
    std::mt19937_64 content_rng(content_seed == 0 ? seed : content_seed);
    parent.content = qltest::RandomBytes(content_rng, kDiskSize);
    qltest::VhdSpec spec;
    spec.disk_type = kVhdDiskDynamic;
    spec.disk_size = kDiskSize;
    spec.block_sectors = kBlockSectors;
    spec.unique_id = parent.unique_id;
    spec.time_stamp = parent.time_stamp;
    fs::create_directories(qltest::Utf8Path(path).parent_path());
    (void)qltest::WriteImage(path, spec, parent.content);
    return parent;
}

// A child of `parent` that holds nothing itself and names its parent as given.
qltest::VhdSpec ChildOf(const Parent &parent) {
    // Takes the identity from the Parent and not its path; each case sets the locators and names
    // that it is about. The Parent need not exist on disk, so a case may pass an altered copy or
    // one put together by hand.
    qltest::VhdSpec spec;
    spec.disk_type = kVhdDiskDifferencing;
    spec.disk_size = kDiskSize;
    spec.block_sectors = kBlockSectors;
    spec.parent_unique_id = parent.unique_id;
    spec.parent_time_stamp = parent.time_stamp;
    // The child needs an identity of its own, apart from the one it records for its parent.
    spec.unique_id[0] = 0xC1;
    return spec;
}

// What one case works in: a fresh temporary folder, the child's path, and the parents that may
// rightly be read. Decoys are written to disk but not added to parents, since SearchCase::taken is
// an index into it.
struct World {
    qltest::TempDir dir;
    std::string child;
    std::vector<Parent> parents;
    [[nodiscard]] std::string at(const std::string &name) const { return dir.file(name); }
};

struct SearchCase {
    const char *name;
    std::function<void(World &)> make;  // writes the parents and the child
    int taken;                          // index of the parent read, or -1: refused
    int32_t code;                       // of a refusal
    std::vector<std::string> said;      // in the explanation ("{dir}/" is the folder)
};

// The child is put into "children" whatever the case, so a relative locator of ".\base.vhd" means
// children/base.vhd. It is written with no data, so that reads of it fall through to the parent.
void WriteChild(World &w, const qltest::VhdSpec &spec) {
    w.child = w.at("children/child.vhd");
    fs::create_directories(fs::path(w.child).parent_path());
    (void)qltest::WriteImage(w.child, spec, Bytes{});
}

const std::vector<SearchCase> &Cases() {
    static const std::vector<SearchCase> cases = {
        {"locator hit",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("parents/base.vhd"), 1));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_absolute = w.parents[0].path;
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"relative locator hit",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/base.vhd"), 2));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_absolute = "/no/such/folder/base.vhd";
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"the absolute locator in the system's own separators",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("parents/disks/base.vhd"), 24));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_absolute = qltest::Utf8Text(qltest::Utf8Path(w.parents[0].path).make_preferred());
             spec.parent_relative = ".\\gone.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"relative locator with backslashes, out of the child's folder",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("parents/disks/base.vhd"), 21));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_relative = "..\\parents\\disks\\base.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"this system's absolute path in the relative locator",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("parents/base.vhd"), 22));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_relative = w.parents[0].path;
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"a share's path in the absolute locator, its file name hit",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/base.vhd"), 23));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_absolute = "\\\\no-such-server\\share\\VMs\\base.vhd";
             spec.parent_unicode_name = "";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"locator miss, absolute path's file name hit",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/base.vhd"), 3));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_absolute = "/no/such/folder/base.vhd";
             spec.parent_relative = ".\\gone.vhd";
             spec.parent_unicode_name = "";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"Windows absolute path, its file name hit",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/base.vhd"), 4));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_absolute = "C:\\Users\\me\\VMs\\base.vhd";
             spec.parent_unicode_name = "";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"only the Parent Unicode Name",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/image.vhd"), 5));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_unicode_name = "image.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"the Parent Unicode Name as a path from the child's folder",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/sub/image.vhd"), 14));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_unicode_name = "sub/image.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"the Parent Unicode Name as a path with backslashes, out of the child's folder",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("parents/disks/image.vhd"), 15));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_unicode_name = "..\\parents\\disks\\image.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"the Parent Unicode Name's path before another image under its file name",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/sub/image.vhd"), 16));
             (void)MakeParent(w.at("children/image.vhd"), 17);
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_unicode_name = ".\\sub/image.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"the Parent Unicode Name's path and its file name both missing",
         [](World &w) {
             const Parent gone{w.at("children/sub/image.vhd"), {}, 1, {}};
             qltest::VhdSpec spec = ChildOf(gone);
             spec.parent_unicode_name = "sub\\image.vhd";
             WriteChild(w, spec);
         },
         -1, -2, {"its parent 'image.vhd' was not found; looked in '{dir}/children/sub/image.vhd', '{dir}/children/image.vhd'"}},
        {"a Windows path in the Parent Unicode Name is no path from the child's folder",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/C:/VMs/image.vhd"), 18));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_unicode_name = "C:/VMs/image.vhd";
             WriteChild(w, spec);
         },
         -1, -2, {"looked in '{dir}/children/image.vhd'"}},
        {"case-only difference",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/Base.VHD"), 6));
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_absolute = w.at("elsewhere/base.vhd");
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"copied chain: the changed original first, the copy beside the child later",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/base.vhd"), 7));
             Parent original = MakeParent(w.at("original/base.vhd"), 7, 70);  // same Unique Id, changed since
             Bytes bytes = qltest::ReadFile(original.path);
             for (const uint64_t at : {uint64_t{0}, uint64_t{bytes.size() - 512}}) {
                 qltest::PatchBe32(bytes, at + vhd_footer::kTimeStamp, original.time_stamp + 100);
                 qltest::ResealFooter(bytes, at);
             }
             qltest::WriteFile(original.path, bytes);
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_absolute = original.path;
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"another image first, the parent under another case later",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/BASE.vhd"), 8));
             (void)MakeParent(w.at("children/base.vhd"), 9);
             qltest::VhdSpec spec = ChildOf(w.parents[0]);
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"no candidate at all",
         [](World &w) {
             const Parent gone{w.at("parents/base.vhd"), {}, 1, {}};
             qltest::VhdSpec spec = ChildOf(gone);
             spec.parent_absolute = gone.path;
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         -1, -2,
         {"its parent 'base.vhd' was not found; looked in '{dir}/parents/base.vhd', '{dir}/children/base.vhd'",
          "qlvhd set-parent"}},
        {"no locator and no name",
         [](World &w) {
             const Parent gone{w.at("parents/base.vhd"), {}, 1, {}};
             qltest::VhdSpec spec = ChildOf(gone);
             spec.parent_unicode_name = "";
             WriteChild(w, spec);
         },
         -1, -87, {"its parent is named by no parent locator and no Parent Unicode Name"}},
        {"another Unique Id",
         [](World &w) {
             const Parent other = MakeParent(w.at("children/base.vhd"), 10);
             Parent wanted = other;
             wanted.unique_id[3] ^= 0x10;
             qltest::VhdSpec spec = ChildOf(wanted);
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         -1, -87, {"'{dir}/children/base.vhd' is a VHD with another Unique Id", "qlvhd set-parent"}},
        {"a Parent Time Stamp of 0 does not excuse another Unique Id",
         [](World &w) {
             const Parent other = MakeParent(w.at("children/base.vhd"), 11);
             Parent wanted = other;
             wanted.unique_id[0] ^= 1;
             wanted.time_stamp = 0;
             qltest::VhdSpec spec = ChildOf(wanted);
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         -1, -87, {"is a VHD with another Unique Id"}},
        {"a Parent Time Stamp of 0 takes the Unique Id alone",
         [](World &w) {
             w.parents.push_back(MakeParent(w.at("children/base.vhd"), 12));
             Parent recorded = w.parents[0];
             recorded.time_stamp = 0;
             qltest::VhdSpec spec = ChildOf(recorded);
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         0, 0, {}},
        {"another Time Stamp",
         [](World &w) {
             Parent changed = MakeParent(w.at("children/base.vhd"), 13);
             changed.time_stamp += 1;
             qltest::VhdSpec spec = ChildOf(changed);
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         -1, -87,
         {"'{dir}/children/base.vhd' has the child's Parent Unique Id but another Time Stamp (the parent was changed "
          "after the child was made)"}},
        {"a folder under the parent's name is not followed",
         [](World &w) {
             const Parent gone{w.at("children/base.vhd"), {}, 1, {}};
             fs::create_directories(gone.path);
             qltest::VhdSpec spec = ChildOf(gone);
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         -1, -5, {"'{dir}/children/base.vhd' is not a regular file or block device"}},
        {"a folder and a FIFO under the parent's name are not followed",
         [](World &w) {
             const Parent gone{w.at("children/base.vhd"), {}, 1, {}};
             fs::create_directories(gone.path);
             ASSERT_TRUE(qltest::MakeFifo(w.at("children/BASE.VHD")));
             qltest::VhdSpec spec = ChildOf(gone);
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         -1, -5,
         {"'{dir}/children/base.vhd' is not a regular file or block device",
          "'{dir}/children/BASE.VHD' is not a regular file or block device"}},
        {"not a VHD",
         [](World &w) {
             qltest::WriteFile(w.at("children/base.vhd"), Bytes(4096, 0x55));
             const Parent gone{w.at("children/base.vhd"), {}, 1, {}};
             qltest::VhdSpec spec = ChildOf(gone);
             spec.parent_relative = ".\\base.vhd";
             WriteChild(w, spec);
         },
         -1, -87, {"'{dir}/children/base.vhd' is not a VHD that opens"}},
    };
    return cases;
}

// "{dir}/" becomes the folder with the separator that joins its names.
std::string Expand(std::string text, const std::string &dir) {
    constexpr std::string_view kDir = "{dir}/";
    for (size_t at = text.find(kDir); at != std::string::npos; at = text.find(kDir, at)) {
        text.replace(at, kDir.size(), dir);
        at += dir.size();
    }
    return text;
}

// The case's name as a test name: its words run together, each capitalised.
std::string TestName(const ::testing::TestParamInfo<SearchCase> &info) {
    std::string name;
    bool capital = true;
    for (const char c : std::string_view(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            capital = capital || c == ' ' || c == '-';
            continue;
        }
        name += capital ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        capital = false;
    }
    return name;
}

class ParentSearchCase : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ParentSearchCase, TakesTheFirstCandidateOfTheRightIdentity) {
    const SearchCase &c = GetParam();
    World w;
    fs::create_directories(w.at("children"));
    c.make(w);
    if (HasFatalFailure()) return;
    const Bytes before = qltest::ReadFile(w.child);
    const QlVhdOpenOptions options = qltest::Options(2, false);
    QlVhdImage *image = nullptr;
    QlOsSetLastError(0);
    QlStatus status{};
    {
        const qltest::CallRecorder calls;
        status = QlVhdOpen(w.child.c_str(), &options, &image);
        EXPECT_LE(calls.count(qltest::Call::kGetdents64), 1u) << "the child's folder is listed at most once";
    }
    if (c.taken >= 0) {
        ASSERT_EQ(status.code, 0) << "line " << status.line;
        EXPECT_TRUE(qltest::ReadWholeDisk(image) == w.parents[static_cast<size_t>(c.taken)].content)
            << "read another parent";
        QlVhdClose(image);
        char text[64] = "unchanged";
        EXPECT_EQ(QlVhdExplainParent(w.child.c_str(), text, sizeof text).code, 0);
        EXPECT_STREQ(text, "") << "nothing to explain";
        return;
    }
    EXPECT_EQ(status.code, c.code) << "line " << status.line << " of " << status.file;
    QlVhdClose(image);
    EXPECT_EQ(qltest::ReadFile(w.child), before) << "a refused child is left as it was";
    char text[4096];
    EXPECT_NE(QlVhdExplainParent(w.child.c_str(), text, sizeof text).code, 0);
    const std::string explanation = text;
    for (const std::string &part : c.said) {
        EXPECT_NE(explanation.find(Expand(part, w.at(""))), std::string::npos)
            << "missing \"" << part << "\" in: " << explanation;
    }
    EXPECT_EQ(explanation.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParentSearchCase, ::testing::ValuesIn(Cases()), TestName);

// A listing that fails leaves only the names as written; the search still
// ends in a clean refusal or success, with no descriptor left open.
TEST(ParentSearch, AFailedListingLeavesTheNamesAsWritten) {
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "parent under the name as written" : "parent only under another case");
        World w;
        fs::create_directories(w.at("children"));
        w.parents.push_back(MakeParent(w.at(exact ? "children/base.vhd" : "children/BASE.VHD"), 20));
        qltest::VhdSpec spec = ChildOf(w.parents[0]);
        spec.parent_relative = ".\\base.vhd";
        WriteChild(w, spec);
        // Where the file system itself matches names in any case, the name as written reaches the parent.
        const bool reached = exact || fs::exists(w.at("children/base.vhd"));
        for (const int error : {EIO, ENOMEM}) {
            const QlVhdOpenOptions options = qltest::Options(2, true);
            QlVhdImage *image = nullptr;
            QlStatus status{};
            {
                qltest::FaultInjector faults;
                faults.FailCall(qltest::Call::kGetdents64, 1, error);
                status = QlVhdOpen(w.child.c_str(), &options, &image);
            }
            EXPECT_EQ(status.code, reached ? 0 : -2);
            QlVhdClose(image);
        }
        const QlVhdOpenOptions options = qltest::Options(2, true);
        QlVhdImage *image = nullptr;
        EXPECT_EQ(QlVhdOpen(w.child.c_str(), &options, &image).code, 0) << "without the fault";
        QlVhdClose(image);
    }
}

// A listing that fails at its start or part way through gives no names, and
// the search goes on to the next name the child gives, with every descriptor
// (handle) it opened closed again.
TEST(ParentSearch, AFailedListingGoesOnToTheNextName) {
    World w;
    fs::create_directories(w.at("children"));
    w.parents.push_back(MakeParent(w.at("children/base.vhd"), 26));
    qltest::VhdSpec spec = ChildOf(w.parents[0]);
    spec.parent_relative = ".\\gone.vhd";  // missing: the child's folder is listed for it
    spec.parent_unicode_name = "base.vhd";
    WriteChild(w, spec);
    for (const uint64_t call : {uint64_t{1}, uint64_t{2}}) {
        for (const int error : {EIO, ENOMEM}) {
            SCOPED_TRACE("listing call " + std::to_string(call) + " fails with " + std::to_string(error));
            const QlVhdOpenOptions options = qltest::Options(2, true);
            QlVhdImage *image = nullptr;
            QlStatus status{};
            const size_t descriptors = qltest::OpenDescriptorCount();
            {
                qltest::FaultInjector faults;
                faults.FailCall(qltest::Call::kGetdents64, call, error);
                status = QlVhdOpen(w.child.c_str(), &options, &image);
                EXPECT_GE(faults.calls(qltest::Call::kGetdents64), call) << "the failing call was made";
            }
            ASSERT_EQ(status.code, 0) << "line " << status.line;
            EXPECT_TRUE(qltest::ReadWholeDisk(image) == w.parents[0].content) << "read another parent";
            QlVhdClose(image);
            EXPECT_EQ(qltest::OpenDescriptorCount(), descriptors);
        }
    }
}

// A child made here whose parent was opened for writing afterwards, within
// the same second: the parent's Time Stamp moved on, so the child is refused.
void WriteToTheParentAfterTheChild(const std::string &base, const std::string &child) {
    const QlVhdCreateParams base_params = qltest::CreateParams(kVhdDiskDynamic, 2048, 64);
    ASSERT_EQ(QlVhdCreate(base.c_str(), &base_params).code, 0);
    const QlVhdCreateParams child_params = qltest::CreateParams(kVhdDiskDifferencing, 0, 64, base.c_str());
    ASSERT_EQ(QlVhdCreate(child.c_str(), &child_params).code, 0);
    const uint32_t recorded = qltest::PeekBe32(qltest::ReadFile(child), 512 + vhd_header::kParentTimeStamp);
    ASSERT_NE(recorded, 0u);
    for (int round = 0; round < 3; ++round) {
        const QlVhdOpenOptions writable = qltest::Options(1);
        QlVhdImage *image = nullptr;
        ASSERT_EQ(QlVhdOpen(base.c_str(), &writable, &image).code, 0);
        QlVhdClose(image);
        const uint32_t stamp = qltest::PeekBe32(qltest::ReadFile(base), vhd_footer::kTimeStamp);
        EXPECT_GE(stamp, recorded + 1 + static_cast<uint32_t>(round)) << "each write-back moves the Time Stamp on";
    }
}

TEST(ParentSearch, ParentOpenedForWritingAfterTheChildBreaksTheLink) {
    qltest::TempDir dir;
    const std::string base = dir.file("base.vhd");
    const std::string child = dir.file("child.vhd");
    WriteToTheParentAfterTheChild(base, child);
    if (HasFatalFailure()) return;
    const QlVhdOpenOptions options = qltest::Options(1, true);
    QlVhdImage *image = nullptr;
    QlOsSetLastError(0);
    EXPECT_EQ(QlVhdOpen(child.c_str(), &options, &image).code, -87);
    QlVhdClose(image);
    char text[4096];
    EXPECT_EQ(QlVhdExplainParent(child.c_str(), text, sizeof text).code, -87);
    EXPECT_NE(std::string(text).find("but another Time Stamp (the parent was changed after the child was made)"),
              std::string::npos)
        << text;
}

// The tool says so, naming the parent as the child's folder gives it.
TEST(ParentSearch, ToolSaysTheParentChangedAfterTheChild) {
    qltest::TempDir dir;
    const std::string base = dir.file("base.vhd");
    const std::string child = dir.file("child.vhd");
    WriteToTheParentAfterTheChild(base, child);
    if (HasFatalFailure()) return;
    const qltest::CommandResult r = qltest::RunCommand(qltest::Quote(std::string(QLVHD_BINARY_DIR) + "/tools/qlvhd") +
                                                       " read " + qltest::Quote(child) + " 0 512");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("'" + base + "' has the child's Parent Unique Id but another Time Stamp (the parent was "
                            "changed after the child was made)"),
              std::string::npos)
        << r.output;
}

// Outside the child's folder only the file system matches names in another
// letter case (Windows' does, Linux's does not): the search lists no other folder.
TEST(ParentSearch, AbsoluteLocatorInAnotherCaseIsMatchedByTheFileSystemAlone) {
    World w;
    fs::create_directories(w.at("children"));
    const Parent parent = MakeParent(w.at("parents/Disks/Base.VHD"), 25);
    qltest::VhdSpec spec = ChildOf(parent);
    const std::string written = w.at("parents/disks/base.vhd");
    spec.parent_absolute = written;
    spec.parent_relative = ".\\gone.vhd";
    spec.parent_unicode_name = "";
    WriteChild(w, spec);
    const bool matched = fs::exists(written);
    const QlVhdOpenOptions options = qltest::Options(2, true);
    QlVhdImage *image = nullptr;
    QlOsSetLastError(0);
    const QlStatus status = QlVhdOpen(w.child.c_str(), &options, &image);
    char found[4096] = "unchanged";
    const QlStatus search = QlVhdFindParent(w.child.c_str(), found, sizeof found);
    if (matched) {
        ASSERT_EQ(status.code, 0) << "line " << status.line;
        EXPECT_TRUE(qltest::ReadWholeDisk(image) == parent.content) << "read another parent";
        ASSERT_EQ(search.code, 0);
        EXPECT_EQ(std::string(found), written) << "the name as written";
    } else {
        EXPECT_EQ(status.code, -2) << "line " << status.line;
        EXPECT_EQ(search.code, -2);
        char text[4096];
        EXPECT_EQ(QlVhdExplainParent(w.child.c_str(), text, sizeof text).code, -2);
        EXPECT_NE(std::string(text).find("'" + written + "'"), std::string::npos) << text;
    }
    QlVhdClose(image);
}

// Deeper in a chain: the explanation names the image whose parent is missing;
// QlVhdFindParent gives the file that the search takes, under whatever case.
// Names read a word of text at a time: the parent is found by its relative
// locator alone, which ends at its first zero unit, whatever the name's length
// (which moves the zero unit through a word) and wherever a character outside
// ASCII falls in it.
TEST(ParentSearch, ParentNamesOfEveryLengthAndCharacterAreReadWhole) {
    std::vector<std::string> names;
    for (size_t length = 1; length <= 13; ++length) names.push_back(std::string(length, 'p'));
    for (size_t at = 0; at <= 9; ++at) names.push_back(std::string(at, 'q') + "\xC3\xA9" + std::string(9 - at, 'r'));
    names.insert(names.end(), {"\xE2\x82\xACuro-disk", "abcdefg\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" "abcdefgh",
                               std::string(200, 'x') + "\xC3\xBC"});
    for (const std::string &name : names) {
        World w;
        const Parent parent = MakeParent(w.at("children/" + name + ".vhd"), 40);
        qltest::VhdSpec spec = ChildOf(parent);
        spec.parent_absolute = w.at("elsewhere/elsewhere.vhd");  // absolute on every system
        spec.parent_unicode_name = "elsewhere.vhd";
        spec.parent_relative = ".\\" + name + ".vhd";
        WriteChild(w, spec);
        // Its data length is the whole reserved space, as some tools write it: the zero unit ends the name.
        Bytes child = qltest::ReadFile(w.child);
        const uint64_t relative = vhd_header::kFileOffset + vhd_header::kParentLocators + vhd_locator::kSize;
        ASSERT_EQ(std::memcmp(child.data() + relative + vhd_locator::kPlatformCode, "W2ru", 4), 0);
        const uint32_t space = qltest::PeekBe32(child, relative + vhd_locator::kDataSpace);
        qltest::PatchBe32(child, relative + vhd_locator::kDataLength, space);
        qltest::ResealHeader(child);
        qltest::WriteFile(w.child, child);
        char found[4096];
        ASSERT_EQ(QlVhdFindParent(w.child.c_str(), found, sizeof found).code, 0) << name;
        EXPECT_EQ(std::string(found), parent.path) << name;
        // Without the parent, the name as read is among the places the explanation lists.
        fs::remove(qltest::Utf8Path(parent.path));
        char text[4096];
        EXPECT_EQ(QlVhdExplainParent(w.child.c_str(), text, sizeof text).code, -2) << name;
        EXPECT_NE(std::string(text).find(", '" + parent.path + "', "), std::string::npos) << text;
    }
}

// A chain of three in children/: the top (the world's child) over middle.vhd
// over the base Base.VHD, which the middle names base.vhd.
Parent MakeChainOfThree(World &w) {
    fs::create_directories(w.at("children"));
    const Parent base = MakeParent(w.at("children/Base.VHD"), 30);
    qltest::VhdSpec middle = ChildOf(base);
    middle.unique_id = {0x4D};
    middle.parent_relative = ".\\base.vhd";
    (void)qltest::WriteImage(w.at("children/middle.vhd"), middle, Bytes{});
    const Parent middle_parent{w.at("children/middle.vhd"), middle.unique_id, middle.time_stamp, {}};
    qltest::VhdSpec top = ChildOf(middle_parent);
    top.parent_relative = ".\\middle.vhd";
    WriteChild(w, top);
    return base;
}

TEST(ParentSearch, ExplanationNamesTheBrokenLinkAndFindParentTheTakenFile) {
    World w;
    const Parent base = MakeChainOfThree(w);
    // The name as written where the file system matches it in any case, else the name found in the listing.
    const std::string taken_base = fs::exists(w.at("children/base.vhd")) ? w.at("children/base.vhd") : base.path;

    char found[4096];
    ASSERT_EQ(QlVhdFindParent(w.child.c_str(), found, sizeof found).code, 0);
    EXPECT_EQ(std::string(found), w.at("children/middle.vhd"));
    ASSERT_EQ(QlVhdFindParent(w.at("children/middle.vhd").c_str(), found, sizeof found).code, 0);
    EXPECT_EQ(std::string(found), taken_base) << "the parent under another case";
    ASSERT_EQ(QlVhdFindParent(base.path.c_str(), found, sizeof found).code, 0);
    EXPECT_STREQ(found, "") << "a dynamic image has no parent";
    EXPECT_EQ(QlVhdFindParent(w.child.c_str(), found, 8).code, -122) << "too small for the path";
    EXPECT_EQ(QlVhdFindParentWith(w.child.c_str(), 2, found, sizeof found).code, -87) << "an unknown flag";

    fs::remove(base.path);
    QlOsSetLastError(0);
    EXPECT_EQ(QlVhdFindParent(w.at("children/middle.vhd").c_str(), found, sizeof found).code, -2);
    ASSERT_EQ(QlVhdFindParent(w.child.c_str(), found, sizeof found).code, 0) << "its own parent is still there";
    char text[4096];
    EXPECT_EQ(QlVhdExplainParent(w.child.c_str(), text, sizeof text).code, -2);
    EXPECT_EQ(std::string(text), "its chain breaks at '" + w.at("children/middle.vhd") +
                                     "', whose parent 'base.vhd' was not found; looked in '" + w.at("children/base.vhd") +
                                     "'; 'qlvhd set-parent' links the child to its parent where it lies now");
    char small[12];
    EXPECT_EQ(QlVhdExplainParent(w.child.c_str(), small, sizeof small).code, -2);
    EXPECT_EQ(std::string(small), std::string(text).substr(0, 11)) << "cut to the buffer";
}

TEST(ParentSearch, AChildHeldForWritingIsSearchedWithoutALock) {
    World w;
    (void)MakeChainOfThree(w);
    char found[4096];
    const QlVhdOpenOptions writable{sizeof(QlVhdOpenOptions), 0, 0, 0};
    QlVhdImage *held = nullptr;
    ASSERT_EQ(QlVhdOpen(w.child.c_str(), &writable, &held).code, 0);
    EXPECT_NE(QlVhdFindParent(w.child.c_str(), found, sizeof found).code, 0) << "the lock refuses it";
    ASSERT_EQ(QlVhdFindParentWith(w.child.c_str(), QLVHD_OPEN_NO_LOCK, found, sizeof found).code, 0);
    EXPECT_EQ(std::string(found), w.at("children/middle.vhd"));
    QlVhdClose(held);
}

}  // namespace

// A differencing image made here whose parent lies in another folder: the two
// locators it records (the absolute path in its long-path form, the relative
// one from the child's folder), the chain opened again after the whole tree
// has moved, the parent search passing over an image of another identity, and
// the relative locator of a parent on another drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <random>
#include <cwctype>
#include <string>
#include <vector>

#include "qlos_win/qlos_syscalls_win.h"
#include "qlvhd/qlvhd_ops.h"
#include "qlvhd/vhd_format.h"
#include "support/disks.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDiskSectors = 8192;  // 4 MiB
constexpr uint32_t kBlockSectors = 1024;

struct Locator {
    std::string code;
    std::wstring path;
};

// The filled entries of the image's parent locator table, in their order.
std::vector<Locator> Locators(const std::string &image) {
    const std::vector<uint8_t> file = qltest::ReadFile(image);
    const uint8_t *header = file.data() + load_be64(file.data() + vhd_footer::kDataOffset);
    std::vector<Locator> locators;
    for (size_t i = 0; i < vhd_header::kParentLocatorCount; ++i) {
        const uint8_t *entry = header + vhd_header::kParentLocators + i * vhd_locator::kSize;
        if (load_be32(entry + vhd_locator::kPlatformCode) == 0) continue;
        Locator locator{std::string(reinterpret_cast<const char *>(entry), 4), {}};
        const uint64_t offset = load_be64(entry + vhd_locator::kDataOffset);
        for (uint32_t at = 0; at + 1 < load_be32(entry + vhd_locator::kDataLength); at += 2)
            locator.path += static_cast<wchar_t>(load_le16(&file.at(offset + at)));
        locators.push_back(std::move(locator));
    }
    return locators;
}

// A filled base and a filled child over it; returns the disk the child reads.
std::vector<uint8_t> MakeChain(const fs::path &base, const fs::path &child, const std::string &parent_as_given) {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> disk(kDiskSectors * 512, 0);
    qltest::CreateAndFill(base.string(), qltest::CreateParams(3, kDiskSectors, kBlockSectors), &disk, rng, 30, 8);
    qltest::CreateAndFill(child.string(), qltest::CreateParams(4, kDiskSectors, kBlockSectors, parent_as_given.c_str()),
                          &disk, rng, 30, 8);
    return disk;
}

// The path as this system stores it, in the long-path form the library records.
std::wstring StoredLongForm(const fs::path &path) {
    std::wstring full(32768, L'\0');
    full.resize(GetLongPathNameW(fs::absolute(path).wstring().c_str(), full.data(), 32768));
    EXPECT_FALSE(full.empty()) << path;
    return L"\\\\?\\" + full;
}

TEST(ChainPathsWin, AParentInAnotherFolderIsRecordedAbsoluteAndFromTheChildsFolder) {
    const qltest::TempDir dir;
    const fs::path tree = dir.path() / "Tree";
    fs::create_directories(tree / "base");
    fs::create_directories(tree / "vms");
    const std::vector<uint8_t> disk = MakeChain(tree / "base" / "base.vhd", tree / "vms" / "child.vhd",
                                  (tree / "base" / "base.vhd").string());

    const std::vector<Locator> locators = Locators((tree / "vms" / "child.vhd").string());
    ASSERT_EQ(locators.size(), 2u);
    EXPECT_EQ(locators[0].code, "W2ku");
    EXPECT_EQ(locators[0].path, StoredLongForm(tree / "base" / "base.vhd"));
    EXPECT_EQ(locators[0].path.rfind(L"\\\\?\\", 0), 0u);
    EXPECT_EQ(locators[1].code, "W2ru");
    EXPECT_EQ(locators[1].path, L"..\\base\\base.vhd");
    EXPECT_TRUE(qltest::SameDisk(qltest::LibraryDisk((tree / "vms" / "child.vhd").string()), disk));

    // Moved as a whole, the recorded absolute path names nothing: the relative one leads on.
    const fs::path moved = dir.path() / "Moved";
    fs::rename(tree, moved);
    ASSERT_FALSE(fs::exists(tree / "base" / "base.vhd"));
    EXPECT_TRUE(qltest::SameDisk(qltest::LibraryDisk((moved / "vms" / "child.vhd").string()), disk));
}

// The search goes on past candidates of the wrong identity: with another image where both
// locators lead, the parent is the copy under its file name in the child's folder, in whatever
// letter case that copy has.
TEST(ChainPathsWin, TheParentSearchPassesOverAnImageOfAnotherIdentity) {
    const qltest::TempDir dir;
    fs::create_directories(dir.path() / "base");
    fs::create_directories(dir.path() / "vms");
    const fs::path base = dir.path() / "base" / "base.vhd";
    const fs::path child = dir.path() / "vms" / "child.vhd";
    const std::vector<uint8_t> disk = MakeChain(base, child, base.string());
    fs::copy_file(base, dir.path() / "vms" / "BASE.VHD");
    fs::remove(base);
    const QlVhdCreateParams other = qltest::CreateParams(3, kDiskSectors, kBlockSectors);
    ASSERT_EQ(QlVhdCreate(base.string().c_str(), &other).code, 0);

    EXPECT_TRUE(qltest::SameDisk(qltest::LibraryDisk(child.string()), disk));
    char taken[4096] = {};
    ASSERT_EQ(QlVhdFindParentWith(child.string().c_str(), 0, taken, sizeof taken).code, 0);
    std::string found(taken);
    std::transform(found.begin(), found.end(), found.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_TRUE(found.ends_with("\\vms\\base.vhd")) << taken;
}

// A folder for temporary files on a fixed drive other than `beside`'s: the
// folder tmp at its root (wine's Z: is the host's root, so its /tmp). A drive
// mapped by DefineDosDeviceW would do on Windows, but wine's file calls do not
// follow such a mapping.
std::optional<fs::path> TmpOnAnotherDrive(const fs::path &beside) {
    const std::wstring own = fs::absolute(beside).root_name().wstring();
    const wchar_t own_letter = own.size() == 2 && own[1] == L':' ? towupper(own[0]) : L'\0';
    const DWORD drives = GetLogicalDrives();
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        const std::wstring root{letter, L':', L'\\'};
        if ((drives & (1u << (letter - L'A'))) == 0 || letter == own_letter) continue;
        if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
        std::error_code error;
        if (fs::is_directory(root + L"tmp", error)) return fs::path(root + L"tmp");
    }
    return std::nullopt;
}

TEST(ChainPathsWin, AParentOnAnotherDriveIsRecordedBesideTheChild) {
    const qltest::TempDir dir;
    fs::create_directories(dir.path() / "base");
    const std::optional<fs::path> other = TmpOnAnotherDrive(dir.path());
    if (!other) GTEST_SKIP() << "no fixed drive besides " << fs::absolute(dir.path()).root_name() << " with a folder tmp";
    const qltest::TempDir child_dir(*other);
    fs::create_directories(child_dir.path() / "vms");
    const fs::path child = child_dir.path() / "vms" / "child.vhd";
    const fs::path base = dir.path() / "base" / "base.vhd";
    const std::vector<uint8_t> disk = MakeChain(base, child, base.string());

    const std::vector<Locator> locators = Locators(child.string());
    ASSERT_EQ(locators.size(), 2u);
    EXPECT_EQ(locators[0].path, StoredLongForm(base));
    EXPECT_EQ(locators[1].code, "W2ru");
    EXPECT_EQ(locators[1].path, L".\\base.vhd") << "no path leads from one drive to another";
    EXPECT_TRUE(qltest::SameDisk(qltest::LibraryDisk(child.string()), disk));
}

}  // namespace

// A guest that qemu boots from a differencing chain on an HTTP server, through
// the cow filter over the qlvhd filter over nbdkit's curl plugin, as
// docs/nbdkit.md gives the recipe: its boot sector, held by the base, reads a
// sector that only the child holds, writes a sector and reads it back, tells
// what it read on the serial port and ends qemu with a status of its own. The
// served images stay as they were: the guest's write lands in the overlay.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace {

using qltest::CommandResult;
using qltest::Quote;
using qltest::ReadFile;
using qltest::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSectorSize = 512;
// Sectors of the 8 MiB disk in other blocks than the boot sector's.
constexpr uint64_t kChildSector = 5000;
constexpr uint64_t kWrittenSector = 9000;

constexpr int kGuestDone = (0x10 << 1) | 1;
constexpr int kGuestDiskFailed = (0x02 << 1) | 1;
constexpr const char *kChildText = "read from the child over its base";
constexpr const char *kWrittenText = "written by the guest, read back";

// Real mode, loaded at 0000:7c00 by the BIOS; the sectors come from as
// --defsym, the text that the guest writes follows. Extended int 13h calls
// read and write; isa-debug-exit makes qemu exit with status (value << 1) | 1.
constexpr const char *kBootCode = R"(
    .code16
    .text
start:
    ljmp $0x07c0, $main         # run at 07c0:0000, where the offsets in this sector are addresses
main:
    mov %cs, %ax
    mov %ax, %ds
    mov %ax, %es
    cli
    mov %ax, %ss
    xor %sp, %sp
    sti
    mov %dl, drive              # the drive the BIOS booted from
    mov $0x4200, %ax            # read the sector that only the child image holds
    mov $from_child, %si
    call disk
    mov $0x200, %si
    call print
    mov $0x4300, %ax            # write this sector further in the disk
    mov $to_disk, %si
    call disk
    mov $0x4200, %ax            # and read it back beside the first one
    mov $from_disk, %si
    call disk
    mov $0x400 + text, %si
    call print
    mov $0x10, %al              # qemu's exit status 33
quit:
    mov $0xf4, %dx
    out %al, %dx
    hlt
disk:                           # int 13h function AX on the packet at SI; exit status 5 when it fails
    mov drive, %dl
    int $0x13
    jc failed
    ret
failed:
    mov $0x02, %al
    jmp quit
print:                          # the NUL-terminated text at SI and a newline, to the first serial port
    lodsb
    test %al, %al
    jz newline
    call putc
    jmp print
newline:
    mov $'\n', %al
putc:
    mov %al, %ah
    mov $0x3fd, %dx
ready:
    in %dx, %al
    test $0x20, %al
    jz ready
    mov $0x3f8, %dx
    mov %ah, %al
    out %al, %dx
    ret
drive: .byte 0
from_child: .byte 16, 0         # disk address packets: size, 0, sectors, buffer offset and segment, sector
    .word 1, 0x200, 0x07c0
    .quad CHILD_SECTOR
to_disk: .byte 16, 0
    .word 1, 0, 0x07c0
    .quad WRITTEN_SECTOR
from_disk: .byte 16, 0
    .word 1, 0x400, 0x07c0
    .quad WRITTEN_SECTOR
)";

// The boot sector as GNU as and objcopy make it (no link: the sector's own
// offsets stay in place).
Bytes AssembleBootSector(const TempDir &dir) {
    const std::string source =
        std::string(kBootCode) + "text: .asciz \"" + kWrittenText + "\"\n    .org 510\n    .word 0xaa55\n";
    qltest::WriteFile(dir.file("boot.s"), Bytes(source.begin(), source.end()));
    const CommandResult r = qltest::RunCommand(
        "cd " + Quote(dir.path().string()) + " && as --32 --defsym CHILD_SECTOR=" + std::to_string(kChildSector) +
        " --defsym WRITTEN_SECTOR=" + std::to_string(kWrittenSector) +
        " -o boot.o boot.s && objcopy -O binary -j .text boot.o boot.bin 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return ReadFile(dir.file("boot.bin"));
}

// A sector holding `text` and a NUL, then zeros.
Bytes TextSector(const std::string &text) {
    Bytes sector(kSectorSize, 0);
    std::copy(text.begin(), text.end(), sector.begin());
    return sector;
}

void WriteSector(const TempDir &dir, const std::string &path, uint64_t sector, const Bytes &bytes) {
    const std::string piece = dir.file("sector.bin");
    qltest::WriteFile(piece, bytes);
    const CommandResult r = qltest::cli::Tool("write " + Quote(path) + " " + std::to_string(sector * kSectorSize) +
                                              " <" + Quote(piece));
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

class QemuBootTest : public qltest::CurlFilterTest {
  protected:
    void SetUp() override {
        if (!qltest::HaveProgram("qemu-system-x86_64")) {
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
        }
        CurlFilterTest::SetUp();
    }

    // The base holds the boot sector and other text where the child and the
    // guest write theirs. Made in another folder, so that the child's locators
    // name a file that is gone and its parent comes from the server.
    void ServeChain() {
        const std::string made = dir_.file("made");
        std::filesystem::create_directory(made);
        const std::string base = made + "/base.vhd";
        const std::string child = made + "/child.vhd";
        const Bytes boot = AssembleBootSector(dir_);
        ASSERT_EQ(boot.size(), kSectorSize);
        qltest::cli::Expect(0, "create " + Quote(base) + " 8M --type dynamic");
        ASSERT_NO_FATAL_FAILURE(WriteSector(dir_, base, 0, boot));
        ASSERT_NO_FATAL_FAILURE(WriteSector(dir_, base, kChildSector, TextSector("the base's sector")));
        ASSERT_NO_FATAL_FAILURE(WriteSector(dir_, base, kWrittenSector, TextSector("the base's other sector")));
        qltest::cli::Expect(0, "create " + Quote(child) + " --parent " + Quote(base));
        ASSERT_NO_FATAL_FAILURE(WriteSector(dir_, child, kChildSector, TextSector(kChildText)));
        for (const char *name : {"base.vhd", "child.vhd"}) std::filesystem::rename(made + "/" + name, served(name));
    }

    // Boots the guest under the docs' recipe (-drive OPTIONS appended to its
    // drive); returns nbdkit's status, which is qemu's.
    [[nodiscard]] CommandResult Boot(const std::string &drive_options) const {
        const std::string qemu = "timeout 60 qemu-system-x86_64 -machine accel=tcg -m 16 -display none -serial file:" +
                                 Quote(serial()) +
                                 " -no-reboot -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                                 " -drive file=nbd+unix:///?socket=\"$unixsocket\",format=raw,if=virtio" +
                                 drive_options;
        return Over("child.vhd", "parent=" + Quote(web_.url("base.vhd")), qemu, "--filter=cow");
    }

    [[nodiscard]] std::string serial() const { return dir_.file("serial.txt"); }
};

// A writable drive: the guest prints both sectors. A read-only one: its
// write fails, and it says so by its status, after the first sector only.
TEST_F(QemuBootTest, GuestBootsReadsTheChainAndWritesIntoTheOverlay) {
    ASSERT_NO_FATAL_FAILURE(ServeChain());
    const Bytes base = ReadFile(served("base.vhd"));
    const Bytes child = ReadFile(served("child.vhd"));
    struct Case {
        const char *drive_options;
        int status;
        std::string serial;
    };
    for (const Case &c : {Case{"", kGuestDone, std::string(kChildText) + "\n" + kWrittenText + "\n"},
                          Case{",readonly=on", kGuestDiskFailed, std::string(kChildText) + "\n"}}) {
        SCOPED_TRACE(c.drive_options);
        std::filesystem::remove(serial());
        const CommandResult r = Boot(c.drive_options);
        EXPECT_EQ(r.exit_code, c.status) << r.output;
        const Bytes printed = ReadFile(serial());
        EXPECT_EQ(std::string(printed.begin(), printed.end()), c.serial) << r.output;
        EXPECT_TRUE(ReadFile(served("base.vhd")) == base) << "the guest changed the served base";
        EXPECT_TRUE(ReadFile(served("child.vhd")) == child) << "the guest changed the served child";
    }
}

}  // namespace

// Fuzz target: arbitrary bytes as an image file, checked and repaired. The
// check never fails on what a file holds; a dry run changes nothing; a
// refused repair leaves the file as it was; a repair that succeeds leaves
// nothing for a second run to do, and the result is checked and opened again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

const std::string &ImagePath() {
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/qlvhd-fuzz-" +
                                    std::to_string(getpid()) + "-repair.vhd";
    return path;
}

void RemoveScratch() { unlink(ImagePath().c_str()); }

void WriteWhole(const uint8_t *data, size_t size) {
    const int fd = open(ImagePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        Check(n > 0);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::vector<uint8_t> ReadWhole() {
    std::vector<uint8_t> bytes;
    const int fd = open(ImagePath().c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0);
    uint8_t chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    close(fd);
    return bytes;
}

void CountFinding(void *context, const QlVhdFinding *finding) {
    Check(finding->text != nullptr && finding->text[0] != '\0');
    ++*static_cast<unsigned *>(context);
}

void CountAction(void *context, const QlVhdRepairAction *action) {
    Check(action->text != nullptr && action->text[0] != '\0');
    ++*static_cast<unsigned *>(context);
}

void CheckImage() {
    unsigned findings = 0;
    QlVhdCheckSummary summary{};
    Check(QlVhdCheck(ImagePath().c_str(), CountFinding, &findings, &summary).code == 0);
    Check(summary.corruptions + summary.leaks == findings);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    WriteWhole(data, size);
    CheckImage();
    const std::vector<uint8_t> input(data, data + size);
    unsigned planned = 0;
    QlVhdRepairSummary summary{};
    const QlStatus dry = QlVhdRepair(ImagePath().c_str(), QLVHD_REPAIR_DRY_RUN, CountAction, &planned, &summary);
    Check(ReadWhole() == input);
    unsigned done = 0;
    const QlStatus repaired = QlVhdRepair(ImagePath().c_str(), 0, CountAction, &done, &summary);
    Check(repaired.code == dry.code && done == planned);
    if (repaired.code != 0) {
        Check(summary.refusal != QLVHD_REPAIR_DONE && ReadWhole() == input);
        return 0;
    }
    unsigned again = 0;
    Check(QlVhdRepair(ImagePath().c_str(), 0, CountAction, &again, &summary).code == 0);
    Check(again == 0);
    CheckImage();
    const QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 1, 1, 0};
    QlVhdImage *image = nullptr;
    if (QlVhdOpen(ImagePath().c_str(), &options, &image).code == 0) {
        uint8_t sector[512];
        (void)QlVhdRead(image, sector, 0, sizeof sector);
    }
    QlVhdClose(image);
    return 0;
}

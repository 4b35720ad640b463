// Fuzz target: arbitrary bytes as an image file, checked and repaired. The
// check never fails on what a file holds; a dry run changes nothing; a
// refused repair leaves the file as it was; a repair that succeeds leaves
// nothing for a second run to do, and the result is checked and opened again.
// The file lives in memory (mem_files.h) beside the seeds' base image, the
// parent of the seeds that are differencing images.
#include <cstdint>
#include <string>
#include <vector>

#include "mem_files.h"
#include "qlvhd/qlvhd.h"
#include "qlvhd/qlvhd_ops.h"
#include "seeds.h"

namespace {

constexpr const char *kImageName = "image.vhd";
constexpr int32_t kDiskFull = -112;

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

qlfuzz::MemFiles &Files() {
    static qlfuzz::MemFiles files;
    return files;
}

const std::string &ImagePath() {
    static const std::string path = qlfuzz::MemFiles::Path(kImageName);
    return path;
}

std::vector<uint8_t> Image() { return Files().Get(kImageName).value_or(std::vector<uint8_t>{}); }

void CountFinding(void *context, const QlVhdFinding *finding) {
    Check(finding->text != nullptr && finding->text[0] != '\0');
    ++*static_cast<unsigned *>(context);
}

// Actions of a run: all of them, and those a dry run must foresee exactly.
// Whether leaked space is compacted depends on what the earlier steps leave
// (a cut may take the leak away, a mended footer may make compaction
// possible), so a dry run's compaction step is a forecast, not a promise.
struct Actions {
    unsigned all = 0;
    unsigned foreseen = 0;
};

void CountAction(void *context, const QlVhdRepairAction *action) {
    Check(action->text != nullptr && action->text[0] != '\0');
    auto *actions = static_cast<Actions *>(context);
    ++actions->all;
    if (action->code != QLVHD_REPAIRED_LEAK) ++actions->foreseen;
}

void CheckImage() {
    unsigned findings = 0;
    QlVhdCheckSummary summary{};
    Check(QlVhdCheck(ImagePath().c_str(), CountFinding, &findings, &summary).code == 0);
    Check(summary.corruptions + summary.leaks == findings);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)qlfuzz::BaseImage(Files());  // made first, under the fresh folder the seeds were made in
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qlfuzz::MemFiles &files = Files();
    files.Reset();
    const std::vector<uint8_t> &base = qlfuzz::BaseImage(files);
    files.Put(qlfuzz::kBaseSeed.name, base.data(), base.size());
    files.Put(kImageName, data, size);
    CheckImage();
    const std::vector<uint8_t> input(data, data + size);
    Actions planned;
    QlVhdRepairSummary summary{};
    const QlStatus dry = QlVhdRepair(ImagePath().c_str(), QLVHD_REPAIR_DRY_RUN, CountAction, &planned, &summary);
    Check(Image() == input);
    Actions done;
    const QlStatus repaired = QlVhdRepair(ImagePath().c_str(), 0, CountAction, &done, &summary);
    // The in-memory volume holds kMaxFileBytes per file: a repair that must grow
    // the file past it fails as on a full disk, which no dry run can foresee.
    const bool volume_full = dry.code == 0 && repaired.code == kDiskFull;
    Check(volume_full || (repaired.code == dry.code && done.foreseen == planned.foreseen));
    if (repaired.code != 0) {
        Check((volume_full || summary.refusal != QLVHD_REPAIR_DONE) && Image() == input);
        return 0;
    }
    Actions again;
    Check(QlVhdRepair(ImagePath().c_str(), 0, CountAction, &again, &summary).code == 0);
    Check(again.all == 0);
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

#include "support/disks.h"

#include <algorithm>
#include <cstring>

#include "qlvhd/qlvhd_ops.h"

namespace qltest {


void Fill(const std::string &path, std::vector<uint8_t> *model, std::mt19937_64 &rng, int writes,
          uint64_t granule_sectors) {
    const QlVhdOpenOptions options = Options(2);
    QlVhdImage *image = nullptr;
    ASSERT_EQ(QlVhdOpen(path.c_str(), &options, &image).code, 0) << path;
    // An empty model only takes the disk's size here, as zeros; the content is not copied into it.
    if (model->empty()) model->resize(ReadWholeDisk(image).size());
    // Rounds down, so sectors behind the last whole granule are not written. A 1 MiB disk with
    // granules of 8 sectors has 2048 / 8 = 256.
    const uint64_t granules = model->size() / 512 / granule_sectors;
    for (int i = 0; i < writes; ++i) {
        const uint64_t start = rng() % granules;
        const uint64_t first = start * granule_sectors;
        // Up to 300 granules, cut at the end of the disk: with 256 granules and start 250, at most
        // 6 are written.
        const uint64_t count = std::min<uint64_t>(1 + rng() % 300, granules - start) * granule_sectors;
        const std::vector<uint8_t> data = RandomBytes(rng, count * 512);
        const QlStatus status = QlVhdWrite(image, data.data(), first * 512, static_cast<uint32_t>(data.size()));
        // ASSERT_EQ returns from the function on failure, so the image has to be closed before it.
        if (status.code != 0) QlVhdClose(image);
        ASSERT_EQ(status.code, 0);
        // The model changes only after the library reported success, which keeps the two in step.
        std::copy(data.begin(), data.end(), model->begin() + static_cast<std::ptrdiff_t>(first * 512));
    }
    QlVhdClose(image);
}

void CreateAndFill(const std::string &path, const QlVhdCreateParams &params, std::vector<uint8_t> *model,
                   std::mt19937_64 &rng, int writes, uint64_t granule_sectors) {
    ASSERT_EQ(QlVhdCreate(path.c_str(), &params).code, 0) << path;
    Fill(path, model, rng, writes, granule_sectors);
}

::testing::AssertionResult SameDisk(const std::vector<uint8_t> &actual, const std::vector<uint8_t> &expected) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
    }
    // This form of mismatch takes no end for the second range, so it relies on the size check
    // above.
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (diff.first == actual.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "first difference in sector " << (diff.first - actual.begin()) / 512;
}

std::vector<uint8_t> LibraryDisk(const std::string &path) {
    const QlVhdOpenOptions options = Options(4, true);
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    std::vector<uint8_t> disk;
    if (status.code == 0) disk = ReadWholeDisk(image);
    QlVhdClose(image);
    EXPECT_EQ(status.code, 0) << path << " (" << status.file << " line " << status.line << ")";
    return disk;
}

std::optional<std::vector<uint8_t>> OpenedDisk(const std::string &path) {
    const QlVhdOpenOptions options = Options(4, true);
    QlVhdImage *image = nullptr;
    const QlStatus status = QlVhdOpen(path.c_str(), &options, &image);
    // Unlike LibraryDisk this adds no test failure, so DiskOrRepaired can use it to find out
    // whether the image opens.
    std::optional<std::vector<uint8_t>> disk;
    if (status.code == 0) disk = ReadWholeDisk(image);
    QlVhdClose(image);
    return disk;
}

std::vector<uint8_t> DiskOrRepaired(const std::string &path, const std::vector<std::string> &files, bool *repaired) {
    *repaired = false;
    if (std::optional<std::vector<uint8_t>> disk = OpenedDisk(path)) return *disk;
    *repaired = true;
    // The whole chain is repaired before the image is opened again. A failed repair is recorded
    // and the loop goes on, so one run reports the state of all the files.
    for (const std::string &file : files) {
        QlVhdRepairSummary summary{};
        const QlStatus status = QlVhdRepair(file.c_str(), 0, nullptr, nullptr, &summary);
        EXPECT_EQ(status.code, 0) << "repair of " << file << ": code " << status.code << " at " << status.file << ":"
                                  << status.line;
        EXPECT_EQ(summary.bytes_lost, 0u) << "repair of " << file << " lost data";
    }
    return LibraryDisk(path);
}

CheckFindings CheckOf(const std::string &path) {
    CheckFindings found;
    QlVhdCheckSummary summary{};
    const QlStatus status = QlVhdCheck(
        path.c_str(),
        [](void *context, const QlVhdFinding *finding) {
            auto *self = static_cast<CheckFindings *>(context);
            self->codes.push_back(finding->code);
            self->texts += std::string(finding->text) + "\n";
        },
        &found, &summary);
    EXPECT_EQ(status.code, 0) << "check of " << path << ": code " << status.code << " at " << status.file << ":"
                              << status.line;
    return found;
}

// qemu sizes images of creators it does not know by their geometry, which
// may fall short of Current Size; force_size_calc asks for Current Size.
std::vector<uint8_t> QemuDisk(const TempDir &dir, const std::string &path, bool current_size) {
    const std::string raw = dir.file("qemu.raw");
    // The path becomes part of a comma-separated option list here, so it must not contain a comma.
    const std::string source = current_size ? "--image-opts " + Quote("driver=vpc,force_size_calc=current_size,"
                                                                                "file.driver=file,file.filename=" + path)
                                            : "-f vpc " + Quote(path);
    // The raw file has a fixed name, so a second call with the same dir replaces the first result.
    const CommandResult r = RunCommand("qemu-img convert " + source + " -O raw " + Quote(raw));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.exit_code == 0 ? ReadFile(raw) : std::vector<uint8_t>{};
}



}  // namespace qltest

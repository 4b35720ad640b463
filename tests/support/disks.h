// Disks of images for tests: images filled through the library in step with
// a model, and their whole disks as the library and the independent readers
// (qemu-img; pyvhdi through test_support.h) read them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "support/test_support.h"

namespace qltest {

// Creates an image and applies random writes, whole granules of sectors, to
// it and to the model of its disk (which starts as what the image reads
// through its parent when empty).
void CreateAndFill(const std::string &path, const QlVhdCreateParams &params, std::vector<uint8_t> *model,
                   std::mt19937_64 &rng, int writes, uint64_t granule_sectors);
// Applies random writes of whole granules to an existing image and the model.
void Fill(const std::string &path, std::vector<uint8_t> *model, std::mt19937_64 &rng, int writes,
          uint64_t granule_sectors);
// Reports the first differing sector rather than whole disks.
[[nodiscard]] ::testing::AssertionResult SameDisk(const std::vector<uint8_t> &actual, const std::vector<uint8_t> &expected);
// The whole disk through the library (read-only); empty and a failure when it does not open.
[[nodiscard]] std::vector<uint8_t> LibraryDisk(const std::string &path);
// The whole disk through the library, or nothing when the image does not open.
[[nodiscard]] std::optional<std::vector<uint8_t>> OpenedDisk(const std::string &path);
// The whole disk of an image that a power cut may have left without its
// trailing footer: as it opens, else after the library's repair of each file
// of `files` (the chain). *repaired tells whether repair was needed.
[[nodiscard]] std::vector<uint8_t> DiskOrRepaired(const std::string &path, const std::vector<std::string> &files,
                                                  bool *repaired);
// What the library's check finds: each finding's code in order, and their
// texts one a line (a failure when the check itself fails).
struct CheckFindings {
    std::vector<uint32_t> codes;
    std::string texts;
};
[[nodiscard]] CheckFindings CheckOf(const std::string &path);
// The whole disk through qemu-img; current_size: by Current Size, not by geometry.
[[nodiscard]] std::vector<uint8_t> QemuDisk(const TempDir &dir, const std::string &path, bool current_size);

}  // namespace qltest

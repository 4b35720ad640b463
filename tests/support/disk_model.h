// The plain in-memory model of a virtual disk: what every read must return.
// A child model holds its own writes and reads the rest from its parent.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace qltest {

class DiskModel {
  public:
    explicit DiskModel(uint64_t size, const DiskModel *parent = nullptr);

    // Offsets and lengths are whole sectors inside the disk.
    void Write(uint64_t offset, std::span<const uint8_t> data);
    [[nodiscard]] std::vector<uint8_t> Read(uint64_t offset, uint64_t length) const;
    [[nodiscard]] std::vector<uint8_t> Contents() const { return Read(0, size_); }

    // This level's own sectors, for laying the level out as an image file.
    [[nodiscard]] const std::vector<uint8_t> &own_data() const { return data_; }
    [[nodiscard]] const std::vector<bool> &own_sectors() const { return present_; }
    [[nodiscard]] uint64_t size() const { return size_; }

    // Writes random runs of random bytes over about `fraction` of the disk.
    void Scatter(std::mt19937_64 &rng, double fraction);

  private:
    uint64_t size_;
    const DiskModel *parent_;
    std::vector<uint8_t> data_;
    std::vector<bool> present_;
};

}  // namespace qltest

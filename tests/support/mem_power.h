// What an in-memory file's writes, cuts and flushes pass through when a test
// lets the power fail under them (PowerLoss is the one that does): each
// returns false once the power is off. Apart from PowerLoss, so that the
// in-memory files build where PowerLoss's system-call table does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qltest {

class MemPower {
  public:
    // The file, durable as `durable` says; the key names it in the calls below.
    [[nodiscard]] virtual uint64_t TrackMemory(const std::string &path, const std::vector<uint8_t> &durable) = 0;
    [[nodiscard]] virtual bool Write(uint64_t key, uint64_t offset, const uint8_t *bytes, size_t length) = 0;
    [[nodiscard]] virtual bool Truncate(uint64_t key, uint64_t length) = 0;
    [[nodiscard]] virtual bool Sync(uint64_t key) = 0;

  protected:
    ~MemPower() = default;
};

}  // namespace qltest

// qlvhd compare: do two disks (raw or VHD of any kind) hold the same bytes?
// As with qemu-img compare, the longer disk's extra part must read as zeros.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/commands.h"
#include "tools/disk.h"
#include "tools/output.h"

namespace {

// Compares two disks in chunks of 1 MiB and reports the lowest offset where they differ.
// RunCompare checks the range both disks have, then looks for nonzero bytes in the longer one's
// tail, and returns 0 or 1 as the exit status. Errors do not come back through that value.
constexpr uint64_t kChunk = 1 << 20;
constexpr int kEqual = 0;
constexpr int kDifferent = 1;

struct CompareOptions {
    std::string first;
    std::string second;
    bool json = false;
};

// Offset of the first differing byte of two equally long ranges.
std::optional<uint64_t> FirstDifference(Disk &a, Disk &b, uint64_t end) {
    std::vector<uint8_t> left(kChunk);
    std::vector<uint8_t> right(kChunk);
    // `end` must not exceed either disk's size. The last chunk may be short: with `end` at 2.5 MiB
    // the third read takes 512 KiB, and the rest of both buffers still holds older bytes, so the
    // comparison stops at `length`.
    for (uint64_t offset = 0; offset < end; offset += kChunk) {
        const auto length = static_cast<size_t>(std::min(kChunk, end - offset));
        a.Read(offset, {left.data(), length});
        b.Read(offset, {right.data(), length});
        const auto [at, _] = std::mismatch(left.begin(), left.begin() + static_cast<ptrdiff_t>(length), right.begin());
        // A mismatch at index 10 of the second chunk gives 1048576 + 10 = 1048586.
        if (at != left.begin() + static_cast<ptrdiff_t>(length)) return offset + static_cast<uint64_t>(at - left.begin());
    }
    return std::nullopt;
}

// Offset of the first byte that is not zero, from `start` to the disk's end.
std::optional<uint64_t> FirstNonZero(Disk &disk, uint64_t start) {
    std::vector<uint8_t> buffer(kChunk);
    // Chunks count from `start`, which need not be a multiple of kChunk. A start at the disk's end
    // reads nothing and finds nothing.
    for (uint64_t offset = start; offset < disk.size(); offset += kChunk) {
        const auto length = static_cast<size_t>(std::min(kChunk, disk.size() - offset));
        disk.Read(offset, {buffer.data(), length});
        const auto at = std::find_if(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(length), [](uint8_t b) { return b != 0; });
        if (at != buffer.begin() + static_cast<ptrdiff_t>(length)) return offset + static_cast<uint64_t>(at - buffer.begin());
    }
    return std::nullopt;
}

int RunCompare(const CompareOptions &options) {
    Disk first = Disk::Open(options.first, false);
    Disk second = Disk::Open(options.second, false);
    const uint64_t common = std::min(first.size(), second.size());
    std::optional<uint64_t> difference = FirstDifference(first, second, common);
    // The tail is read only when the common part matches, so the first difference wins. For disks
    // of 3 and 2 MiB, the first is scanned from 2 MiB on; with equal sizes the second is chosen
    // and its scan is empty.
    if (!difference) difference = FirstNonZero(first.size() > common ? first : second, common);
    if (options.json) {
        // The optional is tested for presence, not value, so a mismatch at offset 0 still counts.
        // Wrapping the offset in a JSON value gives both branches a common type with nullptr.
        const nlohmann::ordered_json record{{"a", options.first},
                                            {"b", options.second},
                                            {"a_size", first.size()},
                                            {"b_size", second.size()},
                                            {"identical", !difference.has_value()},
                                            {"first_difference", difference ? nlohmann::ordered_json(*difference) : nullptr}};
        std::printf("%s\n", record.dump(2).c_str());
        return difference ? kDifferent : kEqual;
    }
    // Different sizes alone only warn: a tail of zeros still ends in "identical" and status 0.
    if (first.size() != second.size()) {
        std::printf("Warning: the disks differ in size (%llu and %llu bytes)\n", static_cast<unsigned long long>(first.size()),
                    static_cast<unsigned long long>(second.size()));
    }
    if (difference) {
        std::printf("Content mismatch at offset %llu (0x%llx)\n", static_cast<unsigned long long>(*difference),
                    static_cast<unsigned long long>(*difference));
        return kDifferent;
    }
    std::printf("Disks are identical.\n");
    return kEqual;
}

}  // namespace

void AddCompareCommand(CLI::App &app, int &status) {
    auto options = std::make_shared<CompareOptions>();
    CLI::App *command = app.add_subcommand(
        "compare", "Compare the contents of two disks; exit 0 equal, 1 different (first offset printed), 2 error");
    command->add_option("A", options->first, "First disk: a raw file or a VHD of any kind")->required();
    command->add_option("B", options->second, "Second disk")->required();
    AddJsonOptions(command, options->json);
    command->callback([options, &status] { status = RunCompare(*options); });
}

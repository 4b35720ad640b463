#include "support/powerloss.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/test_support.h"

namespace qltest {

namespace {

constexpr size_t kSector = 512;

PowerLoss *g_active = nullptr;

// A write that starts past the end fills the gap with zeros, as a hole in a file reads: 100 bytes
// and then a write at 512 leave zeros in 100 to 511.
void ApplyWrite(std::vector<uint8_t> &bytes, uint64_t offset, const uint8_t *data, size_t length) {
    if (bytes.size() < offset + length) bytes.resize(offset + length);
    std::copy(data, data + length, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

const char *SurvivalName(Survival survival) {
    switch (survival) {
        case Survival::kNone: return "none";
        case Survival::kAll: return "all";
        case Survival::kRandomSectors: return "random sectors";
        case Survival::kTruncationsOnly: return "truncations";
    }
    return "?";
}

PowerLoss::PowerLoss(uint64_t cut_point, Survival survival, uint64_t seed)
    : previous_(&QlOsCurrentSyscalls()), table_(*previous_), cut_point_(cut_point), survival_(survival), rng_(seed) {
    if (g_active != nullptr) throw std::logic_error("one PowerLoss at a time");
    g_active = this;
    InstallHooks(table_);
    QlOsSetSyscalls(&table_);
}

PowerLoss::~PowerLoss() {
    if (!settled_) QlOsSetSyscalls(previous_);
    g_active = nullptr;
}

PowerLoss &PowerLoss::Active() { return *g_active; }

void PowerLoss::Settle() {
    QlOsSetSyscalls(previous_);
    settled_ = true;
    for (auto &[key, file] : files_) {
        if (!failed_) file.survivors = Survivors(file);
        WriteFile(file.path, file.survivors);
    }
}

uint64_t PowerLoss::TrackMemory(const std::string &path, const std::vector<uint8_t> &durable) {
    const uint64_t key = next_memory_key_--;  // far above any inode number
    files_[key] = File{path, durable, {}, {}};
    return key;
}

bool PowerLoss::Write(uint64_t key, uint64_t offset, const uint8_t *bytes, size_t length) {
    if (!PassPoint()) return false;
    Record(files_.at(key), {offset, {bytes, bytes + length}, false}, false);
    return true;
}

bool PowerLoss::Truncate(uint64_t key, uint64_t length) {
    if (!PassPoint()) return false;
    Record(files_.at(key), {length, {}, true}, false);
    return true;
}

bool PowerLoss::Sync(uint64_t key) {
    if (!PassPoint()) return false;
    File &file = files_.at(key);
    for (const Change &change : file.pending) Record(file, change, true);
    file.pending.clear();
    return true;
}

PowerLoss::File *PowerLoss::Tracked(DescriptorKey key, bool *write_through) {
    const auto descriptor = descriptors_.find(key);
    if (descriptor == descriptors_.end()) return nullptr;
    *write_through = descriptor->second.write_through;
    return &files_.at(descriptor->second.file);
}

// errno is the failed call's reason on Linux; the Windows hooks set the system's error beside it.
bool PowerLoss::PassPoint() {
    if (failed_) {
        errno = EIO;
        return false;
    }
    // With cut_point_ 2, points 0 and 1 pass and the third call fails, leaving points_ at 3.
    if (points_++ == cut_point_) {
        FailPower();
        errno = EIO;
        return false;
    }
    return true;
}

void PowerLoss::Record(File &file, Change change, bool write_through) {
    if (!write_through) {
        file.pending.push_back(std::move(change));
    } else if (change.truncation) {
        file.durable.resize(change.offset);
    } else {
        ApplyWrite(file.durable, change.offset, change.bytes.data(), change.bytes.size());
    }
}

void PowerLoss::FailPower() {
    failed_ = true;
    for (auto &[key, file] : files_) file.survivors = Survivors(file);
}

std::vector<uint8_t> PowerLoss::Survivors(const File &file) {
    std::vector<uint8_t> bytes = file.durable;
    const bool failed = failed_;
    for (const Change &change : file.pending) {
        // Draws once per sector piece or truncation, and only in random mode, so one seed and one
        // sequence of calls give one result.
        const auto survives = [&] {
            return !failed || survival_ == Survival::kAll || (survival_ == Survival::kRandomSectors && rng_() % 2 == 0);
        };
        if (change.truncation) {
            if (survives() || (failed && survival_ == Survival::kTruncationsOnly)) bytes.resize(change.offset);
            continue;
        }
        // Pieces end at the device's sector boundaries.
        for (size_t done = 0; done < change.bytes.size();) {
            // 1000 bytes at offset 300 give pieces of 212, 512 and 276.
            const uint64_t at = change.offset + done;
            const size_t piece = std::min(change.bytes.size() - done, static_cast<size_t>(kSector - at % kSector));
            if (survives()) ApplyWrite(bytes, at, change.bytes.data() + done, piece);
            done += piece;
        }
    }
    return bytes;
}

}  // namespace qltest

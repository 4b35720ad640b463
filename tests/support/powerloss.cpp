#include "support/powerloss.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/test_support.h"

namespace qltest {

namespace {

constexpr size_t kSector = 512;

PowerLoss *g_active = nullptr;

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
    table_.open = Open;
    table_.close = Close;
    table_.pwrite = Pwrite;
    table_.ftruncate = Ftruncate;
    table_.fsync = Fsync;
    table_.fallocate = Fallocate;
    QlOsSetSyscalls(&table_);
}

PowerLoss::~PowerLoss() {
    if (!settled_) QlOsSetSyscalls(previous_);
    g_active = nullptr;
}

void PowerLoss::Settle() {
    QlOsSetSyscalls(previous_);
    settled_ = true;
    for (auto &[key, file] : files_) {
        if (!failed_) file.survivors = Survivors(file);
        WriteFile(file.path, file.survivors);
    }
}

int PowerLoss::Open(const char *path, int flags, mode_t mode) {
    PowerLoss &self = *g_active;
    const int fd = self.previous_->open(path, flags, mode);
    struct stat st {};
    if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY || self.previous_->fstat(fd, &st) != 0) return fd;
    // A file first seen here is taken as durable as it stands.
    if (self.files_.find(st.st_ino) == self.files_.end()) self.files_[st.st_ino] = File{path, ReadFile(path), {}, {}};
    self.descriptors_[fd] = {st.st_ino, (flags & O_DSYNC) != 0};
    return fd;
}

int PowerLoss::Close(int fd) {
    g_active->descriptors_.erase(fd);
    return g_active->previous_->close(fd);
}

ssize_t PowerLoss::Pwrite(int fd, const void *buf, size_t count, off_t offset) {
    PowerLoss &self = *g_active;
    bool write_through = false;
    File *file = self.Tracked(fd, &write_through);
    if (file == nullptr) return self.previous_->pwrite(fd, buf, count, offset);
    if (!self.PassPoint()) return -1;
    const ssize_t done = self.previous_->pwrite(fd, buf, count, offset);
    if (done > 0) {
        const auto *bytes = static_cast<const uint8_t *>(buf);
        self.Record(*file, {static_cast<uint64_t>(offset), {bytes, bytes + done}, false}, write_through);
    }
    return done;
}

int PowerLoss::Ftruncate(int fd, off_t length) {
    PowerLoss &self = *g_active;
    bool write_through = false;
    File *file = self.Tracked(fd, &write_through);
    if (file == nullptr) return self.previous_->ftruncate(fd, length);
    if (!self.PassPoint()) return -1;
    const int result = self.previous_->ftruncate(fd, length);
    if (result == 0) self.Record(*file, {static_cast<uint64_t>(length), {}, true}, write_through);
    return result;
}

// A punched hole (the file keeps its length) reaches the device as zeros would.
int PowerLoss::Fallocate(int fd, int mode, off_t offset, off_t length) {
    PowerLoss &self = *g_active;
    bool write_through = false;
    File *file = self.Tracked(fd, &write_through);
    if (file == nullptr) return self.previous_->fallocate(fd, mode, offset, length);
    if (!self.PassPoint()) return -1;
    const int result = self.previous_->fallocate(fd, mode, offset, length);
    struct stat st {};
    if (result != 0 || (mode & FALLOC_FL_PUNCH_HOLE) == 0 || self.previous_->fstat(fd, &st) != 0) return result;
    const auto end = std::min<uint64_t>(static_cast<uint64_t>(offset + length), static_cast<uint64_t>(st.st_size));
    if (end > static_cast<uint64_t>(offset)) {
        self.Record(*file, {static_cast<uint64_t>(offset), std::vector<uint8_t>(end - offset, 0), false}, write_through);
    }
    return result;
}

// The device is modelled here, so the real fsync is not needed.
int PowerLoss::Fsync(int fd) {
    PowerLoss &self = *g_active;
    bool write_through = false;
    File *file = self.Tracked(fd, &write_through);
    if (file == nullptr) return self.previous_->fsync(fd);
    return self.Sync(self.descriptors_.at(fd).inode) ? 0 : -1;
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

PowerLoss::File *PowerLoss::Tracked(int fd, bool *write_through) {
    const auto descriptor = descriptors_.find(fd);
    if (descriptor == descriptors_.end()) return nullptr;
    *write_through = descriptor->second.write_through;
    return &files_.at(descriptor->second.inode);
}

bool PowerLoss::PassPoint() {
    if (failed_) {
        errno = EIO;
        return false;
    }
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
        const auto survives = [&] {
            return !failed || survival_ == Survival::kAll || (survival_ == Survival::kRandomSectors && rng_() % 2 == 0);
        };
        if (change.truncation) {
            if (survives() || (failed && survival_ == Survival::kTruncationsOnly)) bytes.resize(change.offset);
            continue;
        }
        // Pieces end at the device's sector boundaries.
        for (size_t done = 0; done < change.bytes.size();) {
            const uint64_t at = change.offset + done;
            const size_t piece = std::min(change.bytes.size() - done, static_cast<size_t>(kSector - at % kSector));
            if (survives()) ApplyWrite(bytes, at, change.bytes.data() + done, piece);
            done += piece;
        }
    }
    return bytes;
}

}  // namespace qltest

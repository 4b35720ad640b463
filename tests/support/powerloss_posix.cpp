// PowerLoss's entries in the Linux system-call table: what each writable
// descriptor writes, truncates, punches and syncs feeds the model.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/powerloss.h"
#include "support/test_support.h"

namespace qltest {

struct PowerLoss::Hooks {
    static int Open(const char *path, int flags, mode_t mode) {
        PowerLoss &self = Active();
        const int fd = self.previous_->open(path, flags, mode);
        struct stat st {};
        if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY || self.previous_->fstat(fd, &st) != 0) return fd;
        // A file first seen here is taken as durable as it stands.
        if (self.files_.find(st.st_ino) == self.files_.end()) self.files_[st.st_ino] = File{path, ReadFile(path), {}, {}};
        self.descriptors_[fd] = {st.st_ino, (flags & O_DSYNC) != 0};
        return fd;
    }

    static int Close(int fd) {
        Active().descriptors_.erase(fd);
        return Active().previous_->close(fd);
    }

    static ssize_t Pwrite(int fd, const void *buf, size_t count, off_t offset) {
        PowerLoss &self = Active();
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

    static int Ftruncate(int fd, off_t length) {
        PowerLoss &self = Active();
        bool write_through = false;
        File *file = self.Tracked(fd, &write_through);
        if (file == nullptr) return self.previous_->ftruncate(fd, length);
        if (!self.PassPoint()) return -1;
        const int result = self.previous_->ftruncate(fd, length);
        if (result == 0) self.Record(*file, {static_cast<uint64_t>(length), {}, true}, write_through);
        return result;
    }

    // A punched hole (the file keeps its length) reaches the device as zeros would.
    static int Fallocate(int fd, int mode, off_t offset, off_t length) {
        PowerLoss &self = Active();
        bool write_through = false;
        File *file = self.Tracked(fd, &write_through);
        if (file == nullptr) return self.previous_->fallocate(fd, mode, offset, length);
        if (!self.PassPoint()) return -1;
        const int result = self.previous_->fallocate(fd, mode, offset, length);
        struct stat st {};
        if (result != 0 || (mode & FALLOC_FL_PUNCH_HOLE) == 0 || self.previous_->fstat(fd, &st) != 0) return result;
        const auto end = std::min<uint64_t>(static_cast<uint64_t>(offset + length), static_cast<uint64_t>(st.st_size));
        if (end > static_cast<uint64_t>(offset)) {
            self.Record(*file, {static_cast<uint64_t>(offset), std::vector<uint8_t>(end - offset, 0), false},
                        write_through);
        }
        return result;
    }

    // The device is modelled here, so the real fsync is not needed.
    static int Fsync(int fd) {
        PowerLoss &self = Active();
        bool write_through = false;
        File *file = self.Tracked(fd, &write_through);
        if (file == nullptr) return self.previous_->fsync(fd);
        return self.Sync(self.descriptors_.at(fd).file) ? 0 : -1;
    }
};

void PowerLoss::InstallHooks(QlOsSyscalls &table) {
    table.open = Hooks::Open;
    table.close = Hooks::Close;
    table.pwrite = Hooks::Pwrite;
    table.ftruncate = Hooks::Ftruncate;
    table.fsync = Hooks::Fsync;
    table.fallocate = Hooks::Fallocate;
}

}  // namespace qltest

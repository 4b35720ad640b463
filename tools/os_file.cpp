#include "tools/os_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "tools/tool_error.h"

namespace {

// Largest transfer of one call.
constexpr uint64_t kPiece = uint64_t{1} << 30;

int OpenFlags(OsFile::Mode mode) {
    switch (mode) {
        case OsFile::Mode::kRead: return O_RDONLY;
        case OsFile::Mode::kReadWrite: return O_RDWR;
        case OsFile::Mode::kCreate: return O_RDWR | O_CREAT;
    }
    return O_RDONLY;
}

template <typename Call>
auto Retry(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

OsFile::OsFile(const std::string &path, Mode mode) : path_(path) {
    const char *action = mode == Mode::kCreate ? "create" : "open";
    fd_ = Retry([&] { return ::open(path.c_str(), OpenFlags(mode) | O_CLOEXEC, 0644); });
    if (fd_ < 0) FailWith(action, errno);
    // Created files are emptied only once the lock is held: a file someone uses is left intact. A file
    // that is empty already is not cut: on ext4 a cut to zero makes the close write the whole new
    // content back at once (its guard for files rewritten in place), which costs a convert its lead.
    const int lock = mode == Mode::kRead ? LOCK_SH : LOCK_EX;
    if (Retry([&] { return ::flock(fd_, lock | LOCK_NB); }) != 0) FailWith(action, errno);
    if (mode == Mode::kCreate && Size() != 0 && Retry([&] { return ::ftruncate(fd_, 0); }) != 0) FailWith(action, errno);
}

std::optional<OsFile> OsFile::CreateUnnamed(const std::string &folder) {
    const int fd = Retry([&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644); });
    if (fd < 0) return std::nullopt;
    OsFile file(folder, fd);
    if (Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) file.FailWith("create a file in", errno);
    return file;
}

void OsFile::Link(const std::string &path) {
    // Through /proc, as linking by the descriptor itself needs a privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (Retry([&] { return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW); }) != 0) {
        Fail("cannot create", path, std::string(std::strerror(errno)) + " (errno " + std::to_string(errno) + ")");
    }
    path_ = path;
}

OsFile::~OsFile() {
    if (fd_ >= 0) ::close(fd_);
}

OsFile::OsFile(OsFile &&other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

void OsFile::FailWith(const char *action, int error) const {
    const std::string missing = error == ENOENT ? MissingFolder(path_) : std::string();
    const std::string reason = error == EWOULDBLOCK ? InUseReason(path_) : !missing.empty() ? missing : std::strerror(error);
    Fail(std::string("cannot ") + action, path_, reason + " (errno " + std::to_string(error) + ")");
}

uint64_t OsFile::Size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) FailWith("get the size of", errno);
    if (!S_ISBLK(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    uint64_t size = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &size) != 0) FailWith("get the size of", errno);
    return size;
}

void OsFile::ReadAt(uint64_t offset, std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, buffer.size() - done));
        const ssize_t got = Retry([&] { return ::pread(fd_, buffer.data() + done, length, static_cast<off_t>(offset + done)); });
        if (got < 0) FailWith("read", errno);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    std::fill(buffer.begin() + static_cast<ptrdiff_t>(done), buffer.end(), uint8_t{0});
}

void OsFile::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
    for (size_t done = 0; done < data.size();) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, data.size() - done));
        const ssize_t put = Retry([&] { return ::pwrite(fd_, data.data() + done, length, static_cast<off_t>(offset + done)); });
        if (put < 0) FailWith("write", errno);
        if (put == 0) FailWith("write", ENOSPC);
        done += static_cast<size_t>(put);
    }
}

void OsFile::Resize(uint64_t length) {
    if (Retry([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) FailWith("resize", errno);
}

void OsFile::Flush() {
    if (Retry([&] { return ::fsync(fd_); }) != 0) FailWith("flush", errno);
}

void OsFile::StartWriteBack(uint64_t offset, uint64_t length) {
    (void)Retry([&] {
        return ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    });
}

bool IsBlockDevice(const std::string &path) {
    std::error_code error;
    return std::filesystem::is_block_file(path, error);
}

bool IsStreamPath(const std::string &path) {
    if (path == "-") return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

OsStream::OsStream(const std::string &path, Mode mode) {
    const bool reading = mode == Mode::kRead;
    if (path == "-") {
        name_ = reading ? "standard input" : "standard output";
        fd_ = reading ? STDIN_FILENO : STDOUT_FILENO;
    } else {
        name_ = path;
        owned_ = true;
        fd_ = Retry([&] { return ::open(path.c_str(), (reading ? O_RDONLY : O_WRONLY) | O_CLOEXEC); });
        if (fd_ < 0) FailWith("open", errno);
    }
    // A terminal is a slip of the command line: nobody types a disk, or reads one off the screen.
    if (::isatty(fd_) != 0) {
        Fail(reading ? "will not read a disk from" : "will not write a disk to", name_,
             "it is a terminal; redirect it to a file or a pipe");
    }
    // A reader that goes away is a failure to report, not a signal that ends the process unannounced.
    if (!reading) ::signal(SIGPIPE, SIG_IGN);
}

OsStream::~OsStream() {
    if (owned_) ::close(fd_);
}

void OsStream::FailWith(const char *action, int error) const {
    Fail(std::string("cannot ") + action, name_, std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")");
}

size_t OsStream::Read(std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        const size_t length = std::min(kPiece, buffer.size() - done);
        const ssize_t got = Retry([&] { return ::read(fd_, buffer.data() + done, length); });
        if (got < 0) FailWith("read", errno);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    offset_ += done;
    return done;
}

void OsStream::Write(std::span<const uint8_t> data) {
    for (size_t done = 0; done < data.size();) {
        const size_t length = std::min(kPiece, data.size() - done);
        const ssize_t put = Retry([&] { return ::write(fd_, data.data() + done, length); });
        if (put < 0) FailWith("write", errno);
        if (put == 0) FailWith("write", ENOSPC);
        done += static_cast<size_t>(put);
    }
    offset_ += data.size();
}

void OsStream::WriteZeros(uint64_t count) {
    static constexpr std::array<uint8_t, 65536> kZeros{};
    while (count != 0) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(kZeros.size(), count));
        Write(std::span<const uint8_t>(kZeros.data(), length));
        count -= length;
    }
}

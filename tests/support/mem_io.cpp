#include "support/mem_io.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qltest {

namespace {

QlStatus Success() {
    QlStatus status{};
    std::strncpy(status.file, "mem_io", sizeof status.file - 1);
    return status;
}

std::string LastComponent(const std::string &name) {
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

QlStatus MemIoFailure() {
    QlStatus status = Success();
    status.code = -static_cast<int32_t>(MemIoSet::kFailure);
    status.os_error = MemIoSet::kFailure;
    status.has_os_error = 1;
    status.line = 1;
    return status;
}

MemFile &MemIoSet::Add(const std::string &name, std::vector<uint8_t> bytes, bool fixed_size) {
    auto file = std::make_unique<MemFile>();
    file->bytes = std::move(bytes);
    file->fixed_size = fixed_size;
    MemFile &added = *file;
    contexts_[&added] = std::make_unique<Context>(Context{this, &added});
    files_[name] = std::move(file);
    return added;
}

MemFile *MemIoSet::Find(const std::string &name) {
    const auto exact = files_.find(name);
    if (exact != files_.end()) return exact->second.get();
    for (const auto &[known, file] : files_) {
        if (LastComponent(known) == LastComponent(name)) return file.get();
    }
    return nullptr;
}

void MemIoSet::Load(const std::vector<std::string> &paths) {
    for (const std::string &path : paths) Add(path, ReadFile(path));
}

void MemIoSet::Store() const {
    for (const auto &[name, file] : files_) WriteFile(name, file->bytes);
}

QlVhdIo MemIoSet::Table(const std::string &name) {
    MemFile *file = Find(name);
    if (file == nullptr) throw std::logic_error("no memory file " + name);
    ++file->tables;
    return QlVhdIo{sizeof(QlVhdIo), 0, contexts_.at(file).get(), Read, Write, Size, Flush,
                   file->fixed_size ? nullptr : SetSize, Close};
}

QlVhdIoParent MemIoSet::Parents() { return QlVhdIoParent{sizeof(QlVhdIoParent), 0, nullptr, Resolve, this}; }

QlStatus MemIoSet::Open(const std::string &name, const QlVhdOpenOptions &options, QlVhdImage **image,
                        const QlVhdOpenExtras *extras) {
    const QlVhdIo io = Table(name);
    const QlVhdIoParent parents = Parents();
    return QlVhdOpenIo(&io, name.c_str(), &options, extras, &parents, image);
}

unsigned MemIoSet::OpenTables() const {
    unsigned tables = 0;
    for (const auto &[name, file] : files_) tables += file->tables;
    return tables;
}

void MemIoSet::Power(const std::string &name, MemPower *power) {
    power_ = power;
    powered_ = power != nullptr ? Find(name) : nullptr;
    if (powered_ != nullptr) powered_->power_key = power->TrackMemory(name, powered_->bytes);
}

bool MemIoSet::Pass() { return calls_++ != fail_at_; }

QlStatus MemIoSet::Read(void *context, uint64_t offset, void *buffer, uint32_t length, uint32_t *count) {
    auto &[set, file] = *static_cast<Context *>(context);
    if (!set->Pass()) return MemIoFailure();
    const uint64_t size = file->bytes.size();
    const uint64_t got = offset >= size ? 0 : std::min<uint64_t>(length, size - offset);
    if (got != 0) std::memcpy(buffer, file->bytes.data() + offset, got);
    *count = static_cast<uint32_t>(got);
    return Success();
}

QlStatus MemIoSet::Write(void *context, uint64_t offset, const void *buffer, uint32_t length) {
    auto &[set, file] = *static_cast<Context *>(context);
    if (!set->Pass()) return MemIoFailure();
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    if (file->fixed_size && offset + length > file->bytes.size()) {
        QlStatus full = MemIoFailure();
        full.code = -112;
        full.os_error = 112;
        return full;
    }
    if (set->powered_ == file && !set->power_->Write(file->power_key, offset, bytes, length)) return MemIoFailure();
    if (file->bytes.size() < offset + length) file->bytes.resize(offset + length);
    std::memcpy(file->bytes.data() + offset, bytes, length);
    return Success();
}

QlStatus MemIoSet::Size(void *context, uint64_t *size) {
    auto &[set, file] = *static_cast<Context *>(context);
    if (!set->Pass()) return MemIoFailure();
    *size = file->bytes.size();
    return Success();
}

QlStatus MemIoSet::Flush(void *context) {
    auto &[set, file] = *static_cast<Context *>(context);
    if (!set->Pass()) return MemIoFailure();
    if (set->powered_ == file && !set->power_->Sync(file->power_key)) return MemIoFailure();
    return Success();
}

QlStatus MemIoSet::SetSize(void *context, uint64_t size) {
    auto &[set, file] = *static_cast<Context *>(context);
    if (!set->Pass()) return MemIoFailure();
    if (set->powered_ == file && !set->power_->Truncate(file->power_key, size)) return MemIoFailure();
    file->bytes.resize(size);
    return Success();
}

void MemIoSet::Close(void *context) {
    MemFile *file = static_cast<Context *>(context)->file;
    if (file->tables == 0) {
        ADD_FAILURE() << "a memory file's table closed twice";
        return;
    }
    --file->tables;
}

QlStatus MemIoSet::Resolve(void *context, const char *name, QlVhdIo *io) {
    auto *set = static_cast<MemIoSet *>(context);
    if (!set->Pass()) return MemIoFailure();
    if (set->Find(name) == nullptr) {
        QlStatus missing = MemIoFailure();
        missing.code = -2;
        missing.os_error = 2;
        return missing;
    }
    *io = set->Table(name);
    return Success();
}

}  // namespace qltest

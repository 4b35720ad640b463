// PowerLoss's entries in the Windows system-call table: what each handle
// opened for writing writes, cuts (SetEndOfFile), zeroes (FSCTL_SET_ZERO_DATA)
// and flushes feeds the model. A handle opened with FILE_FLAG_WRITE_THROUGH
// writes through to the device.
#include <algorithm>

#include "qlos_win/ql_status.h"
#include "support/powerloss.h"
#include "support/test_support.h"

namespace qltest {

namespace {

[[nodiscard]] PowerLoss::DescriptorKey KeyOf(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

// The handle's position, where SetEndOfFile cuts the file.
[[nodiscard]] bool Position(HANDLE handle, uint64_t *position) {
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &at, FILE_CURRENT)) return false;
    *position = static_cast<uint64_t>(at.QuadPart);
    return true;
}

[[nodiscard]] uint64_t OffsetOf(HANDLE handle, const OVERLAPPED *overlapped) {
    if (overlapped != nullptr) return uint64_t{overlapped->OffsetHigh} << 32 | overlapped->Offset;
    uint64_t position = 0;
    (void)Position(handle, &position);
    return position;
}

}  // namespace

struct PowerLoss::Hooks {
    // The power is off: the call fails as a device that is gone does.
    static BOOL Off() {
        SetLastError(QlOsErrnoToWindows(EIO));
        return FALSE;
    }

    // The file's bytes are read before the open, which shares nothing with a reader.
    static HANDLE WINAPI Create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE template_file) {
        PowerLoss &self = Active();
        if ((access & (GENERIC_WRITE | FILE_WRITE_DATA)) == 0)
            return self.previous_->CreateFileW(name, access, share, security, disposition, flags, template_file);
        const std::filesystem::path path(name);
        std::error_code error;
        const bool existed = std::filesystem::is_regular_file(path, error);
        std::vector<uint8_t> before = existed ? ReadFile(path.string()) : std::vector<uint8_t>{};
        const HANDLE handle =
            self.previous_->CreateFileW(name, access, share, security, disposition, flags, template_file);
        BY_HANDLE_FILE_INFORMATION info{};
        if (handle == INVALID_HANDLE_VALUE || !self.previous_->GetFileInformationByHandle(handle, &info)) return handle;
        const uint64_t identity = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
        // A file first seen here is taken as durable as it stood before the open.
        if (self.files_.find(identity) == self.files_.end()) {
            if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) before.clear();
            self.files_[identity] = File{path.string(), std::move(before), {}, {}};
        }
        self.descriptors_[KeyOf(handle)] = {identity, (flags & FILE_FLAG_WRITE_THROUGH) != 0};
        return handle;
    }

    static BOOL WINAPI Close(HANDLE handle) {
        Active().descriptors_.erase(KeyOf(handle));
        return Active().previous_->CloseHandle(handle);
    }

    static BOOL WINAPI Write(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD count, LPOVERLAPPED overlapped) {
        PowerLoss &self = Active();
        bool write_through = false;
        File *file = self.Tracked(KeyOf(handle), &write_through);
        if (file == nullptr) return self.previous_->WriteFile(handle, buffer, length, count, overlapped);
        if (!self.PassPoint()) return Off();
        const uint64_t offset = OffsetOf(handle, overlapped);
        DWORD done = 0;
        const BOOL written = self.previous_->WriteFile(handle, buffer, length, &done, overlapped);
        if (count != nullptr) *count = done;
        if (written && done > 0) {
            const auto *bytes = static_cast<const uint8_t *>(buffer);
            self.Record(*file, {offset, {bytes, bytes + done}, false}, write_through);
        }
        return written;
    }

    static BOOL WINAPI Cut(HANDLE handle) {
        PowerLoss &self = Active();
        bool write_through = false;
        File *file = self.Tracked(KeyOf(handle), &write_through);
        if (file == nullptr) return self.previous_->SetEndOfFile(handle);
        if (!self.PassPoint()) return Off();
        uint64_t length = 0;
        if (!Position(handle, &length)) return FALSE;
        const BOOL cut = self.previous_->SetEndOfFile(handle);
        if (cut) self.Record(*file, {length, {}, true}, write_through);
        return cut;
    }

    // A zeroed range (the file keeps its length) reaches the device as zeros written would.
    static BOOL WINAPI Control(HANDLE handle, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                               LPDWORD returned, LPOVERLAPPED overlapped) {
        PowerLoss &self = Active();
        bool write_through = false;
        File *file = self.Tracked(KeyOf(handle), &write_through);
        if (file == nullptr || code != FSCTL_SET_ZERO_DATA)
            return self.previous_->DeviceIoControl(handle, code, in, in_size, out, out_size, returned, overlapped);
        if (!self.PassPoint()) return Off();
        const BOOL done = self.previous_->DeviceIoControl(handle, code, in, in_size, out, out_size, returned, overlapped);
        DWORD high = 0;
        const DWORD low = self.previous_->GetFileSize(handle, &high);
        if (!done || in_size < sizeof(FILE_ZERO_DATA_INFORMATION) || low == INVALID_FILE_SIZE) return done;
        const auto *zero = static_cast<const FILE_ZERO_DATA_INFORMATION *>(in);
        const auto start = static_cast<uint64_t>(zero->FileOffset.QuadPart);
        const uint64_t end = std::min(static_cast<uint64_t>(zero->BeyondFinalZero.QuadPart), uint64_t{high} << 32 | low);
        if (end > start) self.Record(*file, {start, std::vector<uint8_t>(end - start, 0), false}, write_through);
        return done;
    }

    // The device is modelled here, so the real flush is not needed.
    static BOOL WINAPI Flush(HANDLE handle) {
        PowerLoss &self = Active();
        bool write_through = false;
        if (self.Tracked(KeyOf(handle), &write_through) == nullptr) return self.previous_->FlushFileBuffers(handle);
        return self.Sync(self.descriptors_.at(KeyOf(handle)).file) ? TRUE : Off();
    }
};

void PowerLoss::InstallHooks(QlOsSyscalls &table) {
    table.CreateFileW = Hooks::Create;
    table.CloseHandle = Hooks::Close;
    table.WriteFile = Hooks::Write;
    table.SetEndOfFile = Hooks::Cut;
    table.DeviceIoControl = Hooks::Control;
    table.FlushFileBuffers = Hooks::Flush;
}

}  // namespace qltest

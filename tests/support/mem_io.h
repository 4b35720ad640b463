// Image files held in memory and served to the library through QlVhdIo, as
// a host (a stream, a Python file object) serves them: a set of named files,
// the parent resolver that finds them by name, and two ways to misbehave:
// fail the Nth call of any table of the set, or pass every write, cut and
// flush through a simulated power loss.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"
#include "support/mem_power.h"

namespace qltest {

// One file: its bytes, and whether its size is fixed (a table without set_size).
struct MemFile {
    std::vector<uint8_t> bytes;
    bool fixed_size = false;
    unsigned tables = 0;  // tables handed to the library and not yet closed
    uint64_t power_key = 0;
};

class MemIoSet {
  public:
    static constexpr uint64_t kNever = UINT64_MAX;
    // What a failed call returns: ERROR_IO_DEVICE.
    static constexpr uint32_t kFailure = 1117;

    // Files by name; a name is also found by its last component.
    MemFile &Add(const std::string &name, std::vector<uint8_t> bytes, bool fixed_size = false);
    [[nodiscard]] MemFile *Find(const std::string &name);
    // Each file read from the path of that name.
    void Load(const std::vector<std::string> &paths);
    // Each file written back to the path of its name.
    void Store() const;

    // A table of the named file (the file must exist); its close is counted.
    [[nodiscard]] QlVhdIo Table(const std::string &name);
    // The parents, found by name in this set.
    [[nodiscard]] QlVhdIoParent Parents();
    // QlVhdOpenIo on the named file with this set's parents.
    [[nodiscard]] QlStatus Open(const std::string &name, const QlVhdOpenOptions &options, QlVhdImage **image,
                                const QlVhdOpenExtras *extras = nullptr);

    // Calls into every table of the set, counted from 0; the one numbered
    // fail_at, and none other, fails.
    void FailAt(uint64_t call) {
        fail_at_ = call;
        calls_ = 0;
    }
    [[nodiscard]] uint64_t calls() const { return calls_; }
    // Tables handed out and not closed, over every file.
    [[nodiscard]] unsigned OpenTables() const;
    // Writes, cuts and flushes of the named file go through the power loss
    // from now on (nullptr: no longer); the file is durable as it stands.
    void Power(const std::string &name, MemPower *power);

  private:
    struct Context {
        MemIoSet *set;
        MemFile *file;
    };
    static QlStatus Read(void *context, uint64_t offset, void *buffer, uint32_t length, uint32_t *count);
    static QlStatus Write(void *context, uint64_t offset, const void *buffer, uint32_t length);
    static QlStatus Size(void *context, uint64_t *size);
    static QlStatus Flush(void *context);
    static QlStatus SetSize(void *context, uint64_t size);
    static void Close(void *context);
    static QlStatus Resolve(void *context, const char *name, QlVhdIo *io);
    // Counts a call; false for the one that fails.
    bool Pass();

    std::map<std::string, std::unique_ptr<MemFile>> files_;
    std::map<const MemFile *, std::unique_ptr<Context>> contexts_;
    uint64_t fail_at_ = kNever;
    uint64_t calls_ = 0;
    MemPower *power_ = nullptr;
    MemFile *powered_ = nullptr;
};

// The record that a failing host call returns.
[[nodiscard]] QlStatus MemIoFailure();

}  // namespace qltest

// Simulated power loss: a system-call table that keeps apart what was
// written to each file (a punched hole counts as zeros written) since its last fsync (the rest is the file's durable
// bytes, as the device holds them), and at a chosen write or fsync lets the
// power fail. What had not reached an fsync is then dropped, kept, or kept in
// part (each 512-byte sector of each write, and each truncation, on its own),
// or only the truncations kept (a file system that journals the size of a
// file ahead of its data).
// One instance at a time; not for use from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qlos_win/qlos_win.h"
#include "support/mem_power.h"

namespace qltest {

enum class Survival { kNone, kAll, kRandomSectors, kTruncationsOnly };
[[nodiscard]] const char *SurvivalName(Survival survival);

class PowerLoss : public MemPower {
  public:
    static constexpr uint64_t kNever = UINT64_MAX;
    // A descriptor, or a handle on Windows.
    using DescriptorKey = intptr_t;

    // Installs the table. The power fails in place of the write, truncation
    // or fsync numbered cut_point (counted from 0 over all files written
    // through the table); after that every write, truncation and fsync fails
    // with EIO.
    PowerLoss(uint64_t cut_point, Survival survival, uint64_t seed);
    // Puts back the table that was in use before.
    ~PowerLoss();
    PowerLoss(const PowerLoss &) = delete;
    PowerLoss &operator=(const PowerLoss &) = delete;

    // A file that lives outside the system calls (a host's in-memory file),
    // durable as `durable` says; Settle writes what survives to `path`.
    // Its writes, truncations and flushes come in through the calls below,
    // which count points as the system calls do and return false once the
    // power is off. The key names the file in them.
    [[nodiscard]] uint64_t TrackMemory(const std::string &path, const std::vector<uint8_t> &durable) override;
    [[nodiscard]] bool Write(uint64_t key, uint64_t offset, const uint8_t *bytes, size_t length) override;
    [[nodiscard]] bool Truncate(uint64_t key, uint64_t length) override;
    [[nodiscard]] bool Sync(uint64_t key) override;

    // Writes, truncations and fsyncs seen so far (the cut one included).
    [[nodiscard]] uint64_t points() const { return points_; }
    [[nodiscard]] bool power_failed() const { return failed_; }
    // Lets the power fail now, between calls.
    void FailNow() { FailPower(); }
    // Puts back the table that was in use before and replaces every file
    // written through this one by the bytes that survived (all of them when
    // the power never failed). The library must have closed the files.
    void Settle();

  private:
    struct Change {
        uint64_t offset = 0;         // write: where; truncation: the new length
        std::vector<uint8_t> bytes;  // write: what; truncation: none
        bool truncation = false;
    };
    struct File {
        std::string path;
        std::vector<uint8_t> durable;
        std::vector<Change> pending;
        std::vector<uint8_t> survivors;
    };
    struct Descriptor {
        uint64_t file = 0;  // the key in files_
        bool write_through = false;
    };
    // The system-call entries that feed the model: powerloss_posix.cpp, or
    // tests/windows/powerloss_win.cpp on Windows.
    struct Hooks;
    static void InstallHooks(QlOsSyscalls &table);
    // The instance whose table is installed.
    [[nodiscard]] static PowerLoss &Active();

    // The tracked file behind a descriptor, or none.
    File *Tracked(DescriptorKey descriptor, bool *write_through);
    // Counts a point; false when the power is (or now goes) off.
    bool PassPoint();
    void Record(File &file, Change change, bool write_through);
    void FailPower();
    [[nodiscard]] std::vector<uint8_t> Survivors(const File &file);

    const QlOsSyscalls *previous_;
    QlOsSyscalls table_;
    uint64_t cut_point_;
    Survival survival_;
    std::mt19937_64 rng_;
    uint64_t points_ = 0;
    bool failed_ = false;
    bool settled_ = false;
    std::map<uint64_t, File> files_;  // by the file's identity (inode), or by the key of a memory file
    uint64_t next_memory_key_ = UINT64_MAX;
    std::map<DescriptorKey, Descriptor> descriptors_;
};

}  // namespace qltest

// The library's structure check as the tool reports it, shared by check and
// repair (which reports the check of the image it mended).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qlvhd/qlvhd_ops.h"

struct CheckFinding {
    uint64_t offset = 0;
    bool leak = false;
    std::string message;
};

struct CheckReport {
    std::vector<CheckFinding> findings;
    QlVhdCheckSummary summary{};
    // Exit status: 0 clean, 2 corruption found, 3 only leaked space (as qemu-img check).
    [[nodiscard]] int ExitStatus() const { return static_cast<int>(summary.result); }
};

// Checks the file; throws a ToolError when it cannot be opened or read.
[[nodiscard]] CheckReport RunCheck(const std::string &file);
[[nodiscard]] nlohmann::ordered_json CheckJson(const std::string &file, const CheckReport &report);
void PrintCheck(const CheckReport &report);
// "0x1f"
[[nodiscard]] std::string Hex(uint64_t value);

// What the POSIX and Windows forms of the hosts' raw files share: the forms of
// their results, the words for failures the library finds itself, and the
// largest transfer of one system call.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qlvhd/qlvhd_ops.h"

// One call moves at most 1 GiB: Linux stops near 2 GiB, Windows takes 32-bit lengths.
inline constexpr uint32_t kQlRawPiece = uint32_t{1} << 30;

[[nodiscard]] constexpr QlVhdRawResult QlRawSuccess() { return {0, 0}; }
// A failure the library finds itself: no system error behind it.
[[nodiscard]] constexpr QlVhdRawResult QlRawFailure(int32_t code) { return {code, 0}; }

// The text of a failure without a system error behind it (an argument refused, memory short).
inline void QlRawCodeText(int32_t code, char *text, uint32_t capacity) {
    const char *words = code == -8 ? "not enough memory" : code == -87 ? "invalid argument" : code == -50 ? "not supported" : "failed";
    std::snprintf(text, capacity, "%s (code %d)", words, static_cast<int>(code));
}

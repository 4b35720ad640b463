// What the POSIX and Windows forms of the hosts' raw files share: the forms of
// their results and the largest transfer of one system call.
#pragma once

#include <cstdint>

#include "qlvhd/qlvhd_ops.h"

// One call moves at most 1 GiB: Linux stops near 2 GiB, Windows takes 32-bit lengths.
inline constexpr uint32_t kQlRawPiece = uint32_t{1} << 30;

[[nodiscard]] constexpr QlVhdRawResult QlRawSuccess() { return {0, 0}; }
// A failure the library finds itself: no system error behind it.
[[nodiscard]] constexpr QlVhdRawResult QlRawFailure(int32_t code) { return {code, 0}; }

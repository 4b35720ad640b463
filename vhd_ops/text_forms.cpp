// Text forms of the format's fields that findings and hosts print.
#include <ctime>

#include "vhd_ops/vhd_ops.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::time_t kVhdEpoch = 946684800;  // 2000-01-01 00:00:00 UTC in Unix seconds

void FormatStamp(uint32_t time_stamp, const char *format, char *text, size_t size) {
    // Widened before the addition: in 32-bit arithmetic a stamp of 3348282496 would wrap to 0 and
    // print as 1970.
    const std::time_t unix_time = static_cast<std::time_t>(time_stamp) + kVhdEpoch;
    std::tm utc{};
    gmtime_r(&unix_time, &utc);
    // strftime gives 0 when text and terminator do not fit, and the buffer's content is then
    // unspecified, so callers get an empty string.
    if (std::strftime(text, size, format, &utc) == 0) text[0] = '\0';
}

}  // namespace

extern "C" QLVHD_API void QlVhdFormatUuid(const uint8_t *uuid, char text[37]) {
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i) {
        // Bytes print in stored order, grouped 8-4-4-4-12: 32 digits, 4 dashes and the terminator
        // fill the 37 chars.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = kHex[uuid[i] >> 4];
        text[at++] = kHex[uuid[i] & 15];
    }
    text[at] = '\0';
}

extern "C" QLVHD_API void QlVhdFormatTimeStamp(uint32_t time_stamp, char text[32]) {
    FormatStamp(time_stamp, "%Y-%m-%d %H:%M:%S UTC", text, 32);
}

// The largest stamp falls in 2136, so the year keeps four digits and 20 characters plus terminator
// fit exactly.
extern "C" QLVHD_API void QlVhdFormatTimeStampIso(uint32_t time_stamp, char text[21]) {
    FormatStamp(time_stamp, "%Y-%m-%dT%H:%M:%SZ", text, 21);
}

// Sized for four escaped bytes, 4 * 4 + 1 = 17; a zero byte prints as \x00.
extern "C" QLVHD_API void QlVhdFormatFourCc(const uint8_t *code, char text[17]) {
    size_t at = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (code[i] >= 0x20 && code[i] < 0x7f) {
            text[at++] = static_cast<char>(code[i]);
        } else {
            text[at++] = '\\';
            text[at++] = 'x';
            text[at++] = kHex[code[i] >> 4];
            text[at++] = kHex[code[i] & 15];
        }
    }
    text[at] = '\0';
}

// Images read over HTTP(S) with byte-range requests (libcurl), for the
// filter's parent=URL: read-only; the parents of such an image are looked up
// beside it, under the last component of each name it gives them. Every
// request carries the options of nbdkit's curl plugin that map one to one
// onto libcurl's, so that parents are read as the plugin reads the child.
// Uses only the library's public headers and libcurl.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qlvhd/qlvhd_ops.h"

namespace qlhttp {

// Once per process, before and after any other call.
[[nodiscard]] bool Start();
void Stop();

[[nodiscard]] bool IsUrl(const char *text);

// The URL without its password and query string (a signature), for messages.
[[nodiscard]] std::string Shown(const std::string &url);

// How the curl plugin takes the value of one of its parameters.
enum class ValueKind {
    kText,     // as it is
    kSecret,   // as nbdkit_read_password reads it: literal or +FILE
    kSwitch,   // a boolean, handed over as "1" or "0"
    kSeconds,  // a count of seconds, in decimal
};

// The kind of the curl plugin's parameter `key` when requests for parents carry it too.
[[nodiscard]] std::optional<ValueKind> RequestParameter(const char *key);

// The plugin's parameters that the requests carry, in the order given, each
// value already read as its kind says (secrets read, switches "1" or "0").
struct RequestOptions {
    std::vector<std::pair<std::string, std::string>> parameters;
};

// Opens the image at `url` read-only with its chain; on failure *image is NULL
// and *why says which request failed and how (without secrets).
[[nodiscard]] QlStatus OpenImage(const std::string &url, const RequestOptions &requests, QlVhdImage **image,
                                 std::string *why);

}  // namespace qlhttp

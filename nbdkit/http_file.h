// Images read over HTTP(S) with byte-range requests (libcurl), for the
// filter's parent=URL: read-only; the parents of such an image are looked up
// beside it, under the last component of each name it gives them. Uses only
// the library's public headers and libcurl.
#pragma once

#include <string>

#include "qlvhd/qlvhd_ops.h"

namespace qlhttp {

// Once per process, before and after any other call.
[[nodiscard]] bool Start();
void Stop();

[[nodiscard]] bool IsUrl(const char *text);

// Opens the image at `url` read-only with its chain; on failure *image is NULL.
[[nodiscard]] QlStatus OpenImage(const std::string &url, QlVhdImage **image);

}  // namespace qlhttp

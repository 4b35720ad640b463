// The tool's paths are UTF-8 texts, as the library's are; std::filesystem
// reads a narrow text in the system's own encoding, which on Windows is the
// ANSI code page. These two carry a text into a path and back: plainly on
// Linux (fs_paths.cpp), as UTF-8 on Windows (fs_paths_win.cpp).
#pragma once

#include <filesystem>
#include <string>

[[nodiscard]] std::filesystem::path PathOf(const std::string &text);
[[nodiscard]] std::string TextOf(const std::filesystem::path &path);

#include "tools/fs_paths.h"

// A Linux path is the bytes it is given, whatever their encoding.
std::filesystem::path PathOf(const std::string &text) { return std::filesystem::path(text); }

std::string TextOf(const std::filesystem::path &path) { return path.string(); }

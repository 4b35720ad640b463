#include "tools/fs_paths.h"

std::filesystem::path PathOf(const std::string &text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); }

std::string TextOf(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

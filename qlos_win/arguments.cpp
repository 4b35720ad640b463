// Splitting a Windows command line, and handing arguments out in one block.
#include "qlos_win/arguments.h"

#include <cstdlib>
#include <cstring>

#include "qlos_win/ql_status.h"
#include "qlvhd/qlvhd_ops.h"

namespace {

[[nodiscard]] bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

// The program's name: quotes group it and escape nothing.
const char16_t *ProgramName(const char16_t *at, std::u16string *name) {
    if (*at == u'"') {
        for (++at; *at != 0 && *at != u'"'; ++at) *name += *at;
        return *at == u'"' ? at + 1 : at;
    }
    for (; *at != 0 && !IsBlank(*at); ++at) *name += *at;
    return at;
}

// One word from `at` (not blank): returns where it ends.
const char16_t *Word(const char16_t *at, std::u16string *word) {
    bool quoted = false;
    for (;;) {
        size_t backslashes = 0;
        for (; *at == u'\\'; ++at) ++backslashes;
        if (*at == u'"') {
            word->append(backslashes / 2, u'\\');
            if (backslashes % 2 == 1) {
                *word += u'"';
            } else if (quoted && at[1] == u'"') {
                *word += u'"';
                ++at;
            } else {
                quoted = !quoted;
            }
            ++at;
            continue;
        }
        word->append(backslashes, u'\\');
        if (*at == 0 || (!quoted && IsBlank(*at))) return at;
        *word += *at++;
    }
}

}  // namespace

std::vector<std::u16string> QlOsSplitCommandLine(const char16_t *line) {
    std::vector<std::u16string> arguments(1);
    if (line == nullptr) return arguments;
    const char16_t *at = ProgramName(line, &arguments.front());
    for (;;) {
        while (IsBlank(*at)) ++at;
        if (*at == 0) return arguments;
        at = Word(at, &arguments.emplace_back());
    }
}

char **QlOsPackArguments(const std::vector<std::string> &arguments) {
    size_t bytes = (arguments.size() + 1) * sizeof(char *);
    for (const std::string &argument : arguments) bytes += argument.size() + 1;
    auto **block = static_cast<char **>(std::malloc(bytes));
    if (block == nullptr) return nullptr;
    char *text = reinterpret_cast<char *>(block + arguments.size() + 1);
    for (size_t i = 0; i < arguments.size(); ++i) {
        block[i] = text;
        std::memcpy(text, arguments[i].c_str(), arguments[i].size() + 1);
        text += arguments[i].size() + 1;
    }
    block[arguments.size()] = nullptr;
    return block;
}

extern "C" QLVHD_API void QlVhdFreeArguments(char **arguments) { std::free(arguments); }

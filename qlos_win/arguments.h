// The program's arguments in UTF-8 (QlVhdArgumentsUtf8): the rule that splits
// a Windows command line into arguments, as the C runtime splits it, and the
// one block the arguments are handed out in. Pure; both platforms build it.
#pragma once

#include <string>
#include <vector>

// The arguments of a command line: the program's name up to the first blank
// (or within its quotes), then words between blanks where quotes group and
// backslashes escape only the quotes they precede (2n backslashes and a quote:
// n backslashes and a grouping quote; 2n+1: n and a literal quote; "" inside
// quotes: a literal quote).
[[nodiscard]] std::vector<std::u16string> QlOsSplitCommandLine(const char16_t *line);

// The arguments as one malloc'd block: the pointers, a null one, then the
// texts. nullptr when memory is short. Freed by QlVhdFreeArguments.
[[nodiscard]] char **QlOsPackArguments(const std::vector<std::string> &arguments);

#include "tools/lock_holder.h"

// Windows lists no file's holders to an unprivileged process; the message then names the kinds of programs.
std::string LockHolder(const std::string &) { return {}; }

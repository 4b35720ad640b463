#include "tools/lock_holder.h"

// Windows lists no file's holders to an unprivileged process; the message then names the kinds of programs.
std::string LockHolder(const std::string &) { return {}; }

// The sharing mode is the lock: any program that opened the file sharing nothing (or, against a writer, not reading).
std::string_view LockTakers() { return "another program has it open (the qlvhd tool, a host of the qlvhd library, or any other)"; }

// A writer's open shares nothing, so -U does not read beside it either.
std::string_view ReadAnywayHint() { return {}; }

// Who holds a file's lock, and what to do about it, for the message of an
// open that met it. Linux lists the holders in /proc and reads beside them
// without a lock (lock_holder.cpp); Windows names none, and its sharing mode
// lets nobody read beside a writer (lock_holder_win.cpp).
#pragma once

#include <string>
#include <string_view>

// "process 123 (nbdkit) holds it for writing", "this command itself holds it
// for reading", or "" when no holder this process can see is listed.
[[nodiscard]] std::string LockHolder(const std::string &path);

// Which kinds of program take the lock, for when no holder is named.
[[nodiscard]] std::string_view LockTakers();
// How to read the file while its holder writes it (" (info, map and check read it anyway with -U)"), or "".
[[nodiscard]] std::string_view ReadAnywayHint();

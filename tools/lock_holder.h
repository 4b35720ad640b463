// Who holds a file's lock, for the message of an open that met it. Linux
// lists the holders in /proc (lock_holder.cpp); Windows names none
// (lock_holder_win.cpp).
#pragma once

#include <string>

// "process 123 (nbdkit) holds it for writing", "this command itself holds it
// for reading", or "" when no holder this process can see is listed.
[[nodiscard]] std::string LockHolder(const std::string &path);

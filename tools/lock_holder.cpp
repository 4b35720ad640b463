#include "tools/lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::string FirstLine(const std::string &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

// From the kernel's table of flock locks.
std::string LockHolder(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, advisory, mode, pid, where;
        fields >> id >> kind >> advisory >> mode >> pid >> where;
        if (kind != "FLOCK" || where != file) continue;  // waiters read "->" here
        const std::string program = FirstLine("/proc/" + pid + "/comm");
        if (program.empty()) continue;
        // A target that is also the source, or in its chain.
        if (pid == std::to_string(::getpid())) return std::string("this command itself holds it for ") + (mode == "WRITE" ? "writing" : "reading");
        return "process " + pid + " (" + program + ") holds it " + (mode == "WRITE" ? "for writing" : "for reading");
    }
    return {};
}

std::string_view LockTakers() {
    return "a program that uses the qlvhd library (the qlvhd tool, its nbdkit plugin or Python module) or flock(1) "
           "holds its lock";
}

// A lock-free open reads beside any holder.
std::string_view ReadAnywayHint() { return " (info, map and check read it anyway with -U)"; }

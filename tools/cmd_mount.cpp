// qlvhd mount / unmount: the virtual disk as the file DIR/disk, served by
// nbdkit with this project's plugin and shown through nbdfuse, so any tool can
// work on it without the kernel's nbd module.
//
// mount starts `nbdfuse -P PID DIR/disk [ nbdkit --exit-with-parent -P PID
// PLUGIN file=IMAGE ]` in its own session and returns once nbdfuse says it is
// ready. Both process ids are kept in a folder for mounts (beside the mount
// point's name) so that unmount can wait until nbdkit, which closes the image
// last, has exited: only then is everything written through the mount in the
// image file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qlvhd/qlvhd.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/tool_error.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

struct MountOptions {
    std::string image;
    std::string dir;
    std::string plugin;
    bool writable = false;
    bool json = false;
};

std::string RealPath(const std::string &path) {
    std::unique_ptr<char, decltype(&std::free)> real{realpath(path.c_str(), nullptr), &std::free};
    if (!real) Fail("cannot use", path, std::strerror(errno));
    return real.get();
}

// Where the process ids of a mount are kept: one folder per mount point.
std::string StateDir(const std::string &mount_point) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = (runtime != nullptr && *runtime != '\0') ? runtime : "/tmp";
    std::string name = mount_point;
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    return base + "/qlvhd-mount-" + std::to_string(getuid()) + name;
}

bool IsExecutableFile(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

bool OnPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs{path != nullptr ? path : "/usr/bin:/bin"};
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && IsExecutableFile(dir + "/" + program)) return true;
    }
    return false;
}

// A tool run from its build tree serves with the plugin of that tree: without it there, the
// installed plugin (of another version, if any) would be taken silently.
[[noreturn]] void FailPluginNotBuilt(const std::string &tree) {
    throw ToolError("cannot mount: this qlvhd runs from the build tree '" + tree +
                    "', where the nbdkit plugin is not built: build it with 'cmake --build " + tree +
                    " --target nbdkit-qlvhd-plugin' (cmake finds nbdkit's header once the Debian package "
                    "nbdkit-plugin-dev is installed), or give --plugin PATH (--plugin qlvhd: the installed one)");
}

// The plugin: as told, else the one built beside this tool, else the installed one by name.
std::string FindPlugin(const std::string &told) {
    if (!told.empty()) return told;
    if (const char *env = std::getenv("QLVHD_NBDKIT_PLUGIN"); env != nullptr && *env != '\0') return env;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string dir{self, static_cast<size_t>(length)};
        dir.resize(dir.rfind('/'));
        const std::string built = dir + "/../nbdkit/nbdkit-qlvhd-plugin.so";
        if (access(built.c_str(), R_OK) == 0) return built;
        const std::string tree = dir.substr(0, dir.rfind('/'));
        if (access((tree + "/CMakeCache.txt").c_str(), R_OK) == 0) FailPluginNotBuilt(tree);
    }
    return "qlvhd";
}

// The image opens as the server will open it, so its faults are told here, not in a log.
void CheckImageOpens(const std::string &image) {
    QlVhdOpenOptions options{sizeof(QlVhdOpenOptions), 1, 1, 0};
    QlVhdImage *handle = nullptr;
    const QlStatus status = QlVhdOpen(image.c_str(), &options, &handle);
    QlVhdClose(handle);
    ThrowOnFailure(status, "mount", image);
}

void CheckPrerequisites() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        throw ToolError("cannot mount: /dev/fuse is missing or not usable here; serve the image with "
                        "'nbdkit qlvhd file=IMAGE' and attach it with nbd-client instead");
    }
    for (const char *program : {"nbdfuse", "nbdkit"}) {
        if (!OnPath(program)) {
            throw ToolError(std::string("cannot mount: '") + program + "' is not installed (Debian package " +
                            (std::strcmp(program, "nbdfuse") == 0 ? "nbdfuse" : "nbdkit") + ")");
        }
    }
}

pid_t ReadPid(const std::string &file) {
    std::ifstream in{file};
    long pid = 0;
    return (in >> pid) && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string ReadText(const std::string &file) {
    std::ifstream in{file};
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

pid_t Spawn(const std::vector<std::string> &args, const std::string &log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw ToolError(std::string("cannot mount: cannot start nbdfuse: ") + std::strerror(error));
    return pid;
}

void RunMount(const MountOptions &options) {
    const std::string plugin = FindPlugin(options.plugin);
    CheckPrerequisites();
    CheckImageOpens(options.image);
    struct stat st {};
    if (stat(options.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Fail("cannot mount on", options.dir, "it is not a folder (make it with mkdir first)");
    }
    const std::string dir = RealPath(options.dir);
    const std::string state = StateDir(dir);
    if (Alive(ReadPid(state + "/nbdfuse.pid"))) Fail("cannot mount on", options.dir, "something is mounted there already");
    mkdir(state.c_str(), 0700);
    for (const char *name : {"/nbdfuse.pid", "/nbdkit.pid"}) unlink((state + name).c_str());

    std::vector<std::string> args{"nbdfuse", "-P", state + "/nbdfuse.pid"};
    if (!options.writable) args.emplace_back("-r");
    args.insert(args.end(), {dir + "/disk", "[", "nbdkit", "--exit-with-parent", "-P", state + "/nbdkit.pid"});
    if (!options.writable) args.emplace_back("-r");
    args.insert(args.end(), {plugin, "file=" + RealPath(options.image), "]"});
    const std::string log = state + "/log";
    const pid_t child = Spawn(args, log);

    // nbdfuse writes its pid file once the disk is there; it exits if anything went wrong.
    for (auto waited = 0ms; waited < 30s; waited += 20ms) {
        if (ReadPid(state + "/nbdfuse.pid") != 0) {
            if (options.json) {
                const nlohmann::ordered_json record{
                    {"disk", dir + "/disk"}, {"image", options.image}, {"writable", options.writable}};
                std::printf("%s\n", record.dump(2).c_str());
            } else {
                std::printf("%s/disk: %s (%s)\n", dir.c_str(), options.image.c_str(),
                            options.writable ? "read-write" : "read-only");
            }
            return;
        }
        int wstatus = 0;
        if (waitpid(child, &wstatus, WNOHANG) == child) {
            const std::string reason = ReadText(log);
            Fail("cannot mount", options.image, reason.empty() ? "nbdfuse stopped" : reason);
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(child, SIGTERM);
    Fail("cannot mount", options.image, "nbdfuse did not become ready within 30 seconds");
}

// fusermount3 where it is installed, else umount.
int Unmount(const std::string &dir) {
    const std::vector<std::string> tries[] = {{"fusermount3", "-u", dir}, {"umount", dir}};
    for (const auto &args : tries) {
        if (!OnPath(args[0])) continue;
        std::vector<char *> argv;
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        // Its complaint ("Device or resource busy") is put in the tool's own words.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) continue;
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
    }
    return 1;
}

// The loop device whose backing file is the mount's disk ("/dev/loop3"), else "".
std::string LoopDeviceOf(const std::string &disk) {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/block", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loop", 0) != 0) continue;
        if (ReadText(entry.path().string() + "/loop/backing_file") == disk) return "/dev/" + name;
    }
    return {};
}

std::string BusyReason(const std::string &dir) {
    const std::string loop = LoopDeviceOf(dir + "/disk");
    if (!loop.empty()) {
        return "the mount is busy: the loop device " + loop + " is attached to " + dir + "/disk ('losetup -d " + loop +
               "' detaches it)";
    }
    return "the mount is busy or could not be released ('fuser -vm " + dir + "' names the processes that use it)";
}

void RunUnmount(const std::string &folder) {
    const std::string dir = RealPath(folder);
    const std::string state = StateDir(dir);
    const pid_t fuse = ReadPid(state + "/nbdfuse.pid");
    const pid_t server = ReadPid(state + "/nbdkit.pid");
    if (!Alive(fuse) && !Alive(server)) Fail("cannot unmount", folder, "no image is mounted there by qlvhd");
    // Writes that the kernel still holds, or that nbdfuse has in flight, reach the server
    // only through a flush: releasing the mount alone can drop them.
    if (const int fd = open((dir + "/disk").c_str(), O_RDONLY); fd >= 0) {
        const int synced = fsync(fd);
        close(fd);
        if (synced != 0 && errno != EROFS && errno != EBADF && errno != EINVAL) {
            Fail("cannot unmount", folder, std::string("the disk could not be flushed: ") + std::strerror(errno));
        }
    }
    if (Unmount(dir) != 0) Fail("cannot unmount", folder, BusyReason(dir));
    // The image is complete once the server, which closes it, has exited.
    for (auto waited = 0ms; Alive(fuse) || Alive(server); waited += 20ms) {
        if (waited >= 120s) Fail("cannot unmount", folder, "the server did not stop within 120 seconds");
        std::this_thread::sleep_for(20ms);
    }
    for (const char *name : {"/nbdfuse.pid", "/nbdkit.pid", "/log"}) unlink((state + name).c_str());
    rmdir(state.c_str());
}

}  // namespace

void AddMountCommands(CLI::App &app, int &status) {
    auto options = std::make_shared<MountOptions>();
    CLI::App *mount = app.add_subcommand(
        "mount", "Show the virtual disk as the file DIR/disk (nbdkit and nbdfuse), read-only unless --rw");
    mount->add_option("IMAGE", options->image, "Image file (any kind; a chain is served whole)")->required();
    mount->add_option("DIR", options->dir, "Existing folder to mount on; the disk appears as DIR/disk")->required();
    mount->add_flag("--rw", options->writable, "Let writes through to the image");
    AddJsonOptions(mount, options->json);
    mount->add_option("--plugin", options->plugin,
                      "nbdkit plugin to serve with (default: the one built beside this tool, else the installed 'qlvhd')");
    mount->footer("Needs /dev/fuse, nbdfuse and nbdkit. Unmount with 'qlvhd unmount DIR', which waits until the image "
                  "is closed; 'umount DIR' also works but returns before the image is written back.");
    mount->callback([options, &status] {
        RunMount(*options);
        status = 0;
    });

    auto folder = std::make_shared<std::string>();
    CLI::App *unmount = app.add_subcommand("unmount", "Unmount what 'qlvhd mount' showed in DIR, once the image is closed");
    unmount->add_option("DIR", *folder, "The folder given to mount")->required();
    unmount->callback([folder, &status] {
        RunUnmount(*folder);
        status = 0;
    });
}

#include "support/nbd_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace qltest {

namespace {

const std::string kPlugin = std::string(QLVHD_BINARY_DIR) + "/nbdkit/nbdkit-qlvhd-plugin.so";

}  // namespace

std::string Bounded(const std::string &command) { return "timeout 120 " + command; }

pid_t Spawn(const std::vector<std::string> &argv, int output_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // dup2 leaves the copies without close-on-exec, so they survive execvp while a log opened with
    // O_CLOEXEC does not.
    dup2(output_fd, STDOUT_FILENO);
    dup2(output_fd, STDERR_FILENO);
    std::vector<char *> args;
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(127);
}

void Reap(pid_t pid, std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

testing::AssertionResult NbdServer::Start(const std::vector<std::string> &options,
                                          const std::vector<std::string> &params) {
    const std::string pidfile = dir_.file("nbdkit.pid");
    unlink(pidfile.c_str());
    unlink(socket().c_str());
    std::vector<std::string> argv{"nbdkit", "--foreground", "--exit-with-parent", "-U", socket(), "-P", pidfile};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(plugin_.empty() ? kPlugin : plugin_);
    argv.push_back("file=" + image_);
    argv.insert(argv.end(), params.begin(), params.end());
    const int log = open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return testing::AssertionFailure() << "cannot open " << log_path();
    pid_ = Spawn(argv, log);
    close(log);
    // nbdkit writes its pid file once the socket listens.
    for (int i = 0; i < 2000; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return testing::AssertionFailure() << "nbdkit exited: " << Log();
        }
        if (access(pidfile.c_str(), R_OK) == 0 && !ReadFile(pidfile).empty()) return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::AssertionFailure() << "nbdkit did not get ready: " << Log();
}

bool NbdServer::Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

std::string NbdServer::Log() const {
    const std::vector<uint8_t> log = ReadFile(log_path());
    return {log.begin(), log.end()};
}

void NbdServer::End(int signal) {
    // Also keeps kill from getting -1, which would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, signal);
    Reap(pid_, std::chrono::seconds(60));
    pid_ = -1;
}

}  // namespace qltest

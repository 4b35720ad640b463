#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/nbd_server.h"
#include "support/test_support.h"

namespace qltest {

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port the system has just handed out and taken back: free unless another
// process takes it first, which a start then sees and retries.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = Loopback(port);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

std::string LighttpdProgram() {
    for (const char *candidate : {"/usr/sbin/lighttpd", "/usr/bin/lighttpd"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

bool HaveCurlPlugin() {
    return HaveProgram("nbdkit") && RunCommand("nbdkit curl --dump-plugin >/dev/null 2>&1").exit_code == 0;
}

testing::AssertionResult HttpServer::Start() {
    testing::AssertionResult result = testing::AssertionFailure() << "no free port";
    for (int attempt = 0; attempt < 5; ++attempt) {
        result = StartAt(FreePort());
        if (result) return result;
    }
    return result;
}

testing::AssertionResult HttpServer::StartAt(int port) {
    if (port == 0) return testing::AssertionFailure() << "no free port";
    const std::string config = work_ + "/lighttpd.conf";
    std::ofstream(config) << "server.document-root = \"" << root_ << "\"\n"
                          << "server.bind = \"127.0.0.1\"\n"
                          << "server.port = " << port << "\n"
                          << "server.errorlog = \"" << work_ << "/lighttpd.log\"\n"
                          << "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n"
                          << extra_config_;
    const int log = open((work_ + "/lighttpd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return testing::AssertionFailure() << "cannot open the server's log";
    // SIGKILL when the test process dies: no server outlives a test that crashed.
    pid_ = Spawn({"setpriv", "--pdeathsig", "KILL", LighttpdProgram(), "-D", "-f", config}, log);
    close(log);
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return testing::AssertionFailure() << "lighttpd exited: " << Log();
        }
        if (Accepts(port)) {
            port_ = port;
            return testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return testing::AssertionFailure() << "lighttpd did not get ready: " << Log();
}

void HttpServer::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    Reap(pid_, std::chrono::seconds(10));
    pid_ = -1;
}

std::string HttpServer::url(const std::string &name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string HttpServer::Log() const {
    const std::vector<uint8_t> log = ReadFile(work_ + "/lighttpd.log");
    return {log.begin(), log.end()};
}

CommandResult CurlFilterTest::OverUrl(const std::string &url, const std::string &params, const std::string &script,
                                      const std::string &options) {
    const std::string filter = std::string(QLVHD_BINARY_DIR) + "/nbdkit/nbdkit-qlvhd-filter.so";
    return RunCommand(Bounded("nbdkit -U - " + options + " --filter=" + Quote(filter) + " curl url=" + Quote(url) +
                              " " + params + " --run " + Quote(script) + " 2>&1"));
}

void CurlFilterTest::SetUp() {
    if (!HaveProgram("nbdkit")) GTEST_SKIP() << "nbdkit is not installed";
    if (LighttpdProgram().empty()) GTEST_SKIP() << "lighttpd is not installed";
    if (!HaveCurlPlugin()) GTEST_SKIP() << "nbdkit has no curl plugin";
    std::filesystem::create_directory(www());
    ASSERT_TRUE(web_.Start());
}

}  // namespace qltest

// lighttpd serving a folder on 127.0.0.1 at a free port, for the tests that
// read images over HTTP (static files answer range requests). The server is
// a child that dies with the test process, and is ended when this goes.
#pragma once

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qltest {

// The lighttpd program, or "" when it is not installed.
[[nodiscard]] std::string LighttpdProgram();
// True when nbdkit has its curl plugin.
[[nodiscard]] bool HaveCurlPlugin();

class HttpServer {
  public:
    // Serves `root`; its config file and log go into `work` (outside root).
    HttpServer(std::string root, std::string work) : root_(std::move(root)), work_(std::move(work)) {}
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;
    ~HttpServer() { Stop(); }

    // Lines of lighttpd's configuration added to the plain file server's, before Start.
    void AddConfig(const std::string &lines) { extra_config_ += lines; }
    testing::AssertionResult Start();
    void Stop();
    // http://127.0.0.1:PORT/name
    [[nodiscard]] std::string url(const std::string &name) const;
    [[nodiscard]] std::string Log() const;

  private:
    testing::AssertionResult StartAt(int port);

    std::string root_;
    std::string work_;
    std::string extra_config_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Tests of the nbdkit filter over nbdkit's curl plugin: a served folder "www"
// and the server over it; the server's files stay outside it. Skips when
// nbdkit, its curl plugin or lighttpd is missing.
class CurlFilterTest : public testing::Test {
  public:
    // `nbdkit -U - [options] --filter=qlvhd curl url=URL [params] --run SCRIPT`; the
    // script finds the export at "$uri" (its socket at "$unixsocket").
    [[nodiscard]] static CommandResult OverUrl(const std::string &url, const std::string &params,
                                               const std::string &script, const std::string &options = "");
    // The same for the served file `name`.
    [[nodiscard]] CommandResult Over(const std::string &name, const std::string &params, const std::string &script,
                                     const std::string &options = "") const {
        return OverUrl(web_.url(name), params, script, options);
    }

  protected:
    void SetUp() override;

    [[nodiscard]] std::string www() const { return dir_.file("www"); }
    [[nodiscard]] std::string served(const std::string &name) const { return www() + "/" + name; }

    TempDir dir_;
    HttpServer web_{dir_.file("www"), dir_.path().string()};
};

}  // namespace qltest

// nbdkit with the plugin that the build made, serving one image on a Unix
// socket inside a test's folder, and the child processes that tests drive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qltest {

// Clients that hang are ended rather than waited for.
[[nodiscard]] std::string Bounded(const std::string &command);

// Starts the program with standard output and error into output_fd.
[[nodiscard]] pid_t Spawn(const std::vector<std::string> &argv, int output_fd);

// Waits for the process, sending SIGKILL when it has not ended after `patience`.
void Reap(pid_t pid, std::chrono::seconds patience);

class NbdServer {
  public:
    NbdServer(const TempDir &dir, std::string image) : dir_(dir), image_(std::move(image)) {}
    NbdServer(const NbdServer &) = delete;
    NbdServer &operator=(const NbdServer &) = delete;
    ~NbdServer() { Kill(); }

    // `options` go before the plugin (-r, --filter=...), `params` after file=.
    testing::AssertionResult Start(const std::vector<std::string> &options = {},
                                   const std::vector<std::string> &params = {});

    // SIGTERM: nbdkit closes its connections, which writes the image back.
    void Stop() { End(SIGTERM); }
    void Kill() { End(SIGKILL); }

    // Serves through another plugin ("file"), which then gets the image as file= too.
    void UsePlugin(std::string plugin) { plugin_ = std::move(plugin); }

    [[nodiscard]] bool Running();
    [[nodiscard]] std::string socket() const { return dir_.file("nbd.sock"); }
    [[nodiscard]] std::string uri() const { return "nbd+unix:///?socket=" + socket(); }
    [[nodiscard]] std::string Log() const;

  private:
    [[nodiscard]] std::string log_path() const { return dir_.file("nbdkit.log"); }
    void End(int signal);

    const TempDir &dir_;
    std::string image_;
    std::string plugin_;
    pid_t pid_ = -1;
};

}  // namespace qltest

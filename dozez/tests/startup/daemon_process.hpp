// Runs the built daemon as a child process with an environment and working folder of the test's
// choosing, and reads what it prints. The child is killed when the test ends, and so is whatever
// it started and left running, which fails the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <random>
#include <vector>

#include "gpu/device_listing.hpp"
#include "support/generous_wait.hpp"
#include "support/leftover_processes.hpp"
#include "support/test_run.hpp"

namespace dozez::startup::test {

using Clock = std::chrono::steady_clock;
using dozez::testing::kGenerousWait;

// The daemon always serves here.
inline constexpr std::uint16_t kPort = 8787;

class DaemonProcess {
 public:
  DaemonProcess(const std::vector<std::string>& env, const std::filesystem::path& cwd) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The test's own sockets (a held port above all) must not live on in the daemon.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    // Passed on to everything the daemon starts, by which its leftovers are found: this daemon's
    // own mark, and the run's for the suite's last check.
    envp.push_back(mark_.data());
    if (run_mark_) envp.push_back(run_mark_->data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(DOZEZ_BINARY), nullptr};
    started_ = Clock::now();
    const int rc = ::posix_spawn(&pid_, DOZEZ_BINARY, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + std::string(DOZEZ_BINARY));
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  ~DaemonProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
    const std::string left = dozez::testing::end_marked(mark_);
    if (!left.empty()) ADD_FAILURE() << "the daemon left running (ended now):\n" << left;
  }

  // The entry in the daemon's environment that everything it starts inherits.
  const std::string& mark() const { return mark_; }

  // Lines of standard output until one that `wanted` takes; false when none comes within `limit`.
  bool until_line(const std::function<bool(const std::string&)>& wanted,
                  std::chrono::milliseconds limit = kGenerousWait) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return false;
      if (wanted(*line)) return true;
    }
    return false;
  }
  bool until_line(const std::string& wanted, std::chrono::milliseconds limit = kGenerousWait) {
    return until_line([&](const std::string& line) { return line == wanted; }, limit);
  }
  bool until_banner() {
    return until_line([](const std::string& line) { return line.starts_with("dozez 2.0.0-beta.11"); });
  }
  // Until the daemon's listing of the Vulkan devices has ended (its thread gone, with the
  // descriptors it held): what the daemon holds from then on is what it serves with. False when
  // it still lists after `limit`.
  bool until_devices_listed(std::chrono::milliseconds limit = kGenerousWait) {
    const auto listing = [&] {
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == gpu::kListingThreadName) return true;
      }
      return false;
    };
    const auto deadline = Clock::now() + limit;
    while (listing()) {
      if (Clock::now() >= deadline) return false;
      ::usleep(5000);
    }
    return true;
  }

  // The next whole line of standard output (without its line end), or nothing when none arrives
  // within `limit` or the output ends.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto lf = out_.find('\n', consumed_);
      if (lf != std::string::npos) {
        std::string line = out_.substr(consumed_, lf - consumed_);
        consumed_ = lf + 1;
        return line;
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // Waits for the process to end, reading its output to the end. Its exit status, or nothing
  // when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pump(deadline)) {
    }
    for (;;) {
      int st;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        ended_ = Clock::now();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      ::usleep(5000);
    }
  }

  pid_t pid() const { return pid_; }

  // Everything printed so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // From the start to the moment wait_exit saw the end.
  Clock::duration run_time() const { return ended_ - started_; }

 private:
  // Reads what is ready on either stream; false when both have ended or the deadline passed.
  bool pump(Clock::time_point deadline) {
    if (out_done_ && err_done_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{out_done_ ? -1 : out_fd_, POLLIN, 0}, {err_done_ ? -1 : err_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return false;
    drain(fds[0], out_fd_, out_, out_done_);
    drain(fds[1], err_fd_, err_, err_done_);
    return true;
  }

  static void drain(const pollfd& p, int fd, std::string& sink, bool& done) {
    if (p.fd < 0 || p.revents == 0) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      sink.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      done = true;
  }

  static std::string new_mark() {
    static std::atomic<unsigned> count{0};
    return "DOZEZ_TEST_DAEMON=" + std::to_string(::getpid()) + "-" + std::to_string(count++) + "-" +
           std::to_string(std::random_device{}());
  }

  std::string mark_ = new_mark();
  std::optional<std::string> run_mark_ = dozez::testing::run_mark();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  std::size_t consumed_ = 0;
  bool out_done_ = false, err_done_ = false;
  std::optional<int> status_;
  Clock::time_point started_, ended_;
};

// A listener on 127.0.0.1:port as another program would hold it (port 0: one the system picks);
// nothing when it is taken.
class PortHolder {
 public:
  static std::optional<PortHolder> take(std::uint16_t port) {
    PortHolder h;
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    h.acceptor_->open(ep.protocol(), ec);
    // As the daemon binds: TIME_WAIT leftovers of earlier tests do not count as taken.
    if (!ec) h.acceptor_->set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) h.acceptor_->bind(ep, ec);
    if (!ec) h.acceptor_->listen(16, ec);
    if (ec) return std::nullopt;
    h.port_ = h.acceptor_->local_endpoint(ec).port();
    return h;
  }

  std::uint16_t port() const { return port_; }

  void release() {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }

 private:
  PortHolder() : ioc_(std::make_unique<boost::asio::io_context>()),
                 acceptor_(std::make_unique<boost::asio::ip::tcp::acceptor>(*ioc_)) {}
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace dozez::startup::test

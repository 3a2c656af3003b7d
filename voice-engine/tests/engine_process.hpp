// Runs one of the engines as a child process on a free loopback port and reads what it prints.
// The child is ended when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace voice_engine::test {

using Clock = std::chrono::steady_clock;

class EngineProcess {
 public:
  EngineProcess(const std::string& program, std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + program);
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(fd_);
  }

  // The port from the "listening on 127.0.0.1:{port}" line; nothing when the line does not come.
  std::optional<unsigned> port(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto at = out_.find("listening on 127.0.0.1:");
      if (at != std::string::npos) {
        const auto end = out_.find('\n', at);
        if (end != std::string::npos) return std::stoul(out_.substr(at + 23, end - at - 23));
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status (128 + the signal when a signal ended it), or nothing after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pump(deadline)) {
    }
    for (;;) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      ::usleep(5000);
    }
  }

  // Everything printed so far, both streams.
  const std::string& output() {
    pump(Clock::now());
    return out_;
  }

 private:
  bool pump(Clock::time_point deadline) {
    if (done_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(left, 0)));
    if (n > 0) {
      char buf[4096];
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) done_ = true;
      else out_.append(buf, static_cast<std::size_t>(got));
      return !done_;
    }
    return left > 0 && n >= 0;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  bool done_ = false;
  std::optional<int> status_;
};

}  // namespace voice_engine::test

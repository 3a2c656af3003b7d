#pragma once
// A process-id namespace of a test's own, where the test decides which id the next process gets:
// the way to hand the id of a process that just ended to another one, as the system does in time
// on a busy machine. Nothing else runs in it, so no other process takes the id first, and all of
// it ends with its first process.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <string>

namespace dozez::testing {

namespace pid_namespace_detail {

inline bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Reads the pipe to its end.
inline std::string drain(int fd) {
  std::string out;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace pid_namespace_detail

// Inside the namespace: the next process started gets `pid` (when no process has it).
inline bool set_next_pid(int pid) {
  return pid_namespace_detail::write_file("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
}

// Runs `body` in a forked copy of the test as process 1 of a new process-id namespace (in a user
// and mount namespace of its own, with its own /proc, so /proc lists only its processes). What
// body answers comes back: empty when all went as it should, else what went wrong. The error is
// why no such namespace could be made (a system that allows none), for the test to skip. The copy
// is ended after `limit_secs`, so a hang fails the test instead of stopping the suite. Only
// body's own work runs in the copy: no other thread of the test is there.
inline std::expected<std::string, std::string> in_pid_namespace(const std::function<std::string()>& body,
                                                                unsigned limit_secs = 30) {
  using pid_namespace_detail::drain;
  using pid_namespace_detail::write_file;
  int report[2];
  int setup[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(setup, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t outer = ::fork();
  if (outer < 0) return std::unexpected(std::strerror(errno));
  if (outer == 0) {
    ::close(report[0]);
    ::close(setup[0]);
    auto refuse = [&](const std::string& why) {
      const std::string text = why + ": " + std::strerror(errno);
      (void)!::write(setup[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) refuse("unshare");
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      refuse("id maps");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("private mounts");
    const pid_t first = ::fork();
    if (first < 0) refuse("fork");
    if (first == 0) {
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) refuse("mount /proc");
      ::close(setup[1]);
      // The first process of a namespace takes no signal it has no handler for, its own alarm's
      // included.
      struct sigaction late {};
      late.sa_handler = [](int) { ::_exit(128 + SIGALRM); };
      ::sigaction(SIGALRM, &late, nullptr);
      ::alarm(limit_secs);
      std::string outcome;
      try {
        outcome = body();
      } catch (const std::exception& e) {
        outcome = std::string("threw: ") + e.what();
      }
      (void)!::write(report[1], outcome.data(), outcome.size());
      ::_exit(outcome.empty() ? 0 : 1);
    }
    ::close(setup[1]);
    ::close(report[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
  }
  ::close(report[1]);
  ::close(setup[1]);
  const std::string refused = drain(setup[0]);
  const std::string outcome = drain(report[0]);
  ::close(setup[0]);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  if (!refused.empty()) return std::unexpected(refused);
  if (WIFEXITED(status) && WEXITSTATUS(status) > 128) {
    return "the test's process ended by signal " + std::to_string(WEXITSTATUS(status) - 128) +
           (WEXITSTATUS(status) - 128 == SIGALRM ? " (it ran past its limit)" : "") + ": " + outcome;
  }
  return outcome;
}

}  // namespace dozez::testing

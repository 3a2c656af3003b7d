#include "platform/bounded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/processes.hpp"

namespace dozez::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often a run is looked at: its output is read as it comes, its CPU time between.
constexpr std::chrono::milliseconds kLook{200};
// How long a child killed at its limit is waited for; one stuck in the kernel is left to the
// background reaper rather than holding its caller.
constexpr std::chrono::seconds kReap{5};

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

std::optional<Overrun> RunJudge::look(std::chrono::milliseconds at, double cpu_seconds) {
  if (cpu_seconds > cpu_) {
    cpu_ = cpu_seconds;
    progressed_ = at;
  }
  if (cpu_ > limits_.cpu_seconds) return Overrun::spent;
  if (at - progressed_ >= limits_.stall) return Overrun::stalled;
  if (at >= limits_.wall) return Overrun::outlasted;
  return std::nullopt;
}

std::expected<BoundedRun, std::string> run_bounded(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args, const RunLimits& limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::system_category().message(errno));
  FileHandle read_end(fds[0]);
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.out = Stdio::to(FileHandle(fds[1]));  // closed here when the spawn returns
  options.end_with_parent = true;
  const auto start = Clock::now();
  auto child = spawn(std::move(options));
  if (!child) return std::unexpected(child.error());

  BoundedRun run;
  RunJudge judge(limits);
  bool open = true;
  // Reads what the pipe holds once `wait` ms have passed without any; false when nothing came.
  const auto read_some = [&](int wait) {
    pollfd p{open ? read_end.fd() : -1, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0 || p.revents == 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(read_end.fd(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = kBoundedOutput - std::min(kBoundedOutput, run.out.size());
      run.out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      return true;
    }
    if (n == 0 || errno != EINTR) open = false;
    return false;
  };
  for (;;) {
    (void)read_some(static_cast<int>(kLook.count()));
    if (auto status = child->try_wait()) {
      // What it wrote before it ended is still in the pipe; a process it left behind may hold the
      // pipe open, so only what is there now is read.
      while (open && read_some(0)) {
      }
      run.status = *status;
      return run;
    }
    // Unreaped, the child's id is still its own: what it reads is the child's.
    const double cpu = process_cpu_seconds(child->pid()).value_or(0);
    if (auto overrun = judge.look(since(start), cpu)) {
      run.overrun = overrun;
      end_process_tree(*child);
      run.status = child->wait_for(kReap).value_or(ExitStatus{std::nullopt, SIGKILL});
      return run;
    }
  }
}

std::filesystem::path own_program() { return "/proc/self/exe"; }

std::string signal_name(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(signal);
}

}  // namespace dozez::platform

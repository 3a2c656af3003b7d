#include "platform/bounded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Whether the child `pid` has ended, leaving it unreaped.
bool ended_unreaped(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Ends what is left of the group the child `pid` heads. Only while the child is unreaped: its id,
// and so the group's, is still its own then, even once it has ended.
void end_group(int pid) { ::kill(-pid, SIGKILL); }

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
    if (ended_unreaped(child->pid())) end_group(child->pid());
    if (auto status = child->try_wait()) {
      // What it wrote before it ended is still in the pipe; a process it left behind may hold the
      // pipe open, so only what is there now is read.
      while (open && read_some(0)) {
      }
      run.status = *status;
      return run;
    }
    // Unreaped, the child's id is still its own: what it reads is the child's. A warded child's
    // work runs in a process under it.
    const double cpu = tree_cpu_seconds(child->pid()).value_or(0);
    if (auto overrun = judge.look(since(start), cpu)) {
      run.overrun = overrun;
      end_process_tree(*child);
      end_group(child->pid());
      run.status = child->wait_for(kReap).value_or(ExitStatus{std::nullopt, SIGKILL});
      return run;
    }
  }
}

namespace {

// The signals that end a warden's watch besides its work's end: its parent-death signal first.
constexpr int kWardenStops[] = {SIGTERM, SIGINT, SIGHUP};

// Ends every process under the warden. Each that is ended falls to it, as do their children,
// which the next round ends; done once the warden has no child left, every one reaped.
void end_all_under_warden() {
  const int self = static_cast<int>(::getpid());
  for (;;) {
    for (const ProcessInfo& p : list_processes()) {
      if (p.parent_pid == self) end_process_tree(p.pid);
    }
    int raw = 0;
    pid_t got;
    while ((got = ::waitpid(-1, &raw, WNOHANG)) > 0) {
    }
    if (got < 0 && errno == ECHILD) return;
    // One still on its way out (a call of a driver's into the kernel ends first): waited for.
    got = ::waitpid(-1, &raw, 0);
    if (got < 0 && errno == ECHILD) return;
  }
}

}  // namespace

void run_warded(const std::function<void()>& work) {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  for (int stop : kWardenStops) sigaddset(&watched, stop);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &watched, &before);
  // Ignored, ended children would be reaped unseen.
  ::signal(SIGCHLD, SIG_DFL);
  const pid_t parent = ::getppid();
  // The spawn's parent-death signal kills at once; the warden must live to end what is under it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, kWardenStops[0]);
  // A parent that ended before the signal was set sends none: nobody waits for the work then.
  if (::getppid() != parent) std::_Exit(127);
  const pid_t warden = ::getpid();
  const pid_t worker = ::fork();
  // The worker; or this process, when it has no child to spare.
  if (worker <= 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (worker == 0 && ::getppid() != warden) std::_Exit(127);
    work();
    std::_Exit(0);
  }
  std::optional<int> ended;
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&watched, &info);
    if (signal < 0) continue;
    if (signal == SIGCHLD) {
      int raw = 0;
      pid_t got;
      while ((got = ::waitpid(-1, &raw, WNOHANG)) > 0) {
        if (got == worker) ended = raw;
      }
      if (!ended) continue;
    }
    end_all_under_warden();
    if (!ended) std::_Exit(128 + signal);
    std::_Exit(WIFSIGNALED(*ended) ? 128 + WTERMSIG(*ended) : WEXITSTATUS(*ended));
  }
}

ExitStatus warded_status(const ExitStatus& warden) {
  if (warden.code && *warden.code > 128 && *warden.code < 128 + NSIG) {
    return ExitStatus{std::nullopt, *warden.code - 128};
  }
  return warden;
}

std::filesystem::path own_program() { return "/proc/self/exe"; }

std::string signal_name(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(signal);
}

}  // namespace dozez::platform

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/processes.hpp"

extern char** environ;

namespace dozez::platform {

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Owns the spawn attribute objects so every exit path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

// ---- FileHandle ----

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileHandle, std::string> FileHandle::open_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  return FileHandle(fd);
}

std::expected<FileHandle, std::string> FileHandle::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(os_error(errno));
  return FileHandle(fd);
}

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)), reaped_(std::move(other.reaped_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
    reaped_ = std::move(other.reaped_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::mark_reaped() {
  if (reaped_) reaped_->store(true);
}

void Child::release() {
  if (pid_ <= 0 || status_) return;
  if (try_wait()) return;
  // Still running: someone must collect its exit status once it ends, or it stays a zombie
  // for the life of the daemon. Holds by its id let go now: the reap comes at any moment.
  mark_reaped();
  const int pid = pid_;
  try {
    std::thread([pid] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the ended child stays a zombie, which costs a process-table slot only.
  }
  pid_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    status_ = decode_status(raw);
  } else if (got < 0) {
    // Not our child any more (reaped elsewhere): it has ended, how is unknown.
    status_ = ExitStatus{};
  }
  if (status_) mark_reaped();
  return status_;
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  status_ = got == pid_ ? decode_status(raw) : ExitStatus{};
  mark_reaped();
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto status = try_wait()) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::expected<void, std::string> Child::kill() {
  if (status_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(os_error(errno));
  return {};
}

// ---- spawn ----

namespace {

// Everything a spawn needs, made before the child exists: a child started by fork may not
// allocate, so its side only reads this.
struct Launch {
  std::filesystem::path program;  // as the exec is given it
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  // The descriptor each standard stream gets: -1 for /dev/null, -2 to inherit it.
  std::array<int, 3> streams{-2, -2, -2};
  std::array<FileHandle, 3> raised;  // handles moved above 0..2, owned until the spawn returns
  std::string cwd;
  timespec hold{};  // SpawnOptions::hold_after_fork
};

constexpr int kNullStream = -1;
constexpr int kInheritStream = -2;

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
    const std::string_view entry(*at);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    const bool replaced = std::ranges::any_of(extra, [&](const auto& e) { return e.first == name; });
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::expected<Launch, std::string> prepare(SpawnOptions& options) {
  Launch launch;
  std::array<const Stdio*, 3> streams{&options.in, &options.out, &options.err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& stdio = *streams[target];
    switch (stdio.kind()) {
      case Stdio::Kind::Inherit:
        launch.streams[target] = kInheritStream;
        break;
      case Stdio::Kind::Null:
        launch.streams[target] = kNullStream;
        break;
      case Stdio::Kind::Handle: {
        int fd = stdio.handle().fd();
        if (fd < 0) return std::unexpected(os_error(EBADF));
        // A handle sitting on 0..2 could be overwritten by the redirection of an earlier stream;
        // such handles move above them first.
        if (fd < 3) {
          auto up = stdio.handle().duplicate();
          if (!up) return std::unexpected(up.error());
          launch.raised[target] = std::move(*up);
          fd = launch.raised[target].fd();
        }
        launch.streams[target] = fd;
        break;
      }
    }
  }

  launch.program = options.program;
  if (!options.cwd.empty()) {
    // A relative program path means relative to the daemon's directory, not the child's.
    if (launch.program.has_parent_path() && launch.program.is_relative()) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(launch.program, ec);
      if (!ec) launch.program = absolute;
    }
    launch.cwd = options.cwd.string();
  }

  launch.argv_text.reserve(options.args.size() + 1);
  launch.argv_text.push_back(options.program.string());
  for (const auto& arg : options.args) launch.argv_text.push_back(arg);
  for (auto& arg : launch.argv_text) launch.argv.push_back(arg.data());
  launch.argv.push_back(nullptr);

  const auto hold = std::max(options.hold_after_fork, std::chrono::milliseconds(0));
  launch.hold.tv_sec = static_cast<time_t>(hold.count() / 1000);
  launch.hold.tv_nsec = static_cast<long>(hold.count() % 1000) * 1'000'000L;

  if (!options.env.empty()) {
    launch.env_text = environment_with(options.env);
    for (auto& entry : launch.env_text) launch.envp.push_back(entry.data());
    launch.envp.push_back(nullptr);
  }
  return launch;
}

char** environment_of(Launch& launch) { return launch.envp.empty() ? environ : launch.envp.data(); }

std::expected<pid_t, std::string> spawn_posix(Launch& launch, bool hidden) {
  SpawnSetup setup;
  for (int target = 0; target < 3; ++target) {
    const int fd = launch.streams[target];
    if (fd == kNullStream) {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (fd != kInheritStream) {
      posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
    }
  }
  // Nothing else of the daemon's (listening sockets, files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, launch.cwd.c_str());

  // The daemon's blocked and ignored signals are its own business, not the child's.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (hidden) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, launch.program.c_str(), &setup.actions, &setup.attr, launch.argv.data(),
                                environment_of(launch));
  if (rc != 0) return std::unexpected(os_error(rc));
  return pid;
}

// The program as exec needs it: a name without a slash is looked up in PATH, as posix_spawnp does.
std::optional<std::string> resolve_program(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (text.find('/') != std::string::npos) return text;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + text;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Tells the parent why the child could not become the program, and ends it.
[[noreturn]] void report_failure(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of spawn_bound, between fork and exec: only calls that are safe there.
[[noreturn]] void become(Launch& launch, const char* program, bool hidden, pid_t parent, int report, long max_fd) {
  auto fail = [report](int err) { report_failure(report, err); };
  if (launch.hold.tv_sec != 0 || launch.hold.tv_nsec != 0) {
    timespec left = launch.hold;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // A daemon that ended before the line above took hold sends nothing: the child was handed to
  // another parent, and ends itself.
  if (::getppid() != parent) ::_exit(127);
  if (hidden && ::setsid() < 0) fail(errno);
  for (int target = 0; target < 3; ++target) {
    int fd = launch.streams[target];
    if (fd == kInheritStream) continue;
    if (fd == kNullStream) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
      if (fd == target) continue;
    }
    if (::dup2(fd, target) < 0) fail(errno);
    if (launch.streams[target] == kNullStream) ::close(fd);
  }
  // Nothing else of the daemon's reaches the child, the report pipe aside (it closes on exec).
  bool closed = false;
#ifdef SYS_close_range
  closed = (report == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u) == 0) &&
           ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u) == 0;
#endif
  for (int fd = 3; !closed && fd < max_fd; ++fd) {
    if (fd != report) ::close(fd);
  }
  if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) fail(errno);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction defaults{};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  ::execve(program, launch.argv.data(), environment_of(launch));
  report_failure(report, errno);
}

// The one thread that forks bound children. The system sends the parent-death signal when the
// thread that forked the child ends, not the process: a child forked on a caller's thread (a
// pool thread, a thread of a test) would end with that thread. This one is never ended, so the
// signal comes exactly when the process ends.
class Launcher {
 public:
  using Job = std::function<std::expected<pid_t, std::string>()>;

  // Never destroyed: a job may still run while the process exits.
  static Launcher& instance() {
    static auto* one = new Launcher();
    return *one;
  }

  // Runs `job` on the launcher thread and waits for its answer (the fork and the exec's report).
  std::expected<pid_t, std::string> run(const Job& job) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        return std::unexpected(std::string("cannot start the launch thread: ") + e.what());
      }
      started_ = true;
    }
    Request request{&job, std::nullopt};
    queue_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&request] { return request.answer.has_value(); });
    return std::move(*request.answer);
  }

 private:
  struct Request {
    const Job* job;
    std::optional<std::expected<pid_t, std::string>> answer;
  };

  Launcher() = default;

  [[noreturn]] void loop() {
    ::pthread_setname_np(::pthread_self(), "dozez-launch");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::expected<pid_t, std::string> answer = std::unexpected(std::string("the launch failed"));
      try {
        answer = (*request->job)();
      } catch (const std::exception& e) {
        answer = std::unexpected(std::string(e.what()));
      }
      lock.lock();
      request->answer = std::move(answer);
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  bool started_ = false;
};

// A spawn whose child the system ends when the daemon ends. posix_spawn cannot ask for that, so
// this one forks, on the launcher thread; whatever the child needs is made before.
std::expected<pid_t, std::string> fork_bound(Launch& launch, bool hidden);

std::expected<pid_t, std::string> spawn_bound(Launch& launch, bool hidden) {
  return Launcher::instance().run([&launch, hidden] { return fork_bound(launch, hidden); });
}

std::expected<pid_t, std::string> fork_bound(Launch& launch, bool hidden) {
  const auto program = resolve_program(launch.program);
  if (!program) return std::unexpected(os_error(ENOENT));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  // With 0..2 closed in the daemon the write end may land there, where the child's redirection
  // of its streams would overwrite it and a failed exec would read as success.
  if (report[1] < 3) {
    const int up = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(report[1]);
    if (up < 0) {
      ::close(report[0]);
      return std::unexpected(os_error(err));
    }
    report[1] = up;
  }
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const long max_fd = open_max > 0 ? std::min(open_max, 1L << 16) : 1024;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(os_error(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    become(launch, program->c_str(), hidden, parent, report[1], max_fd);
  }
  ::close(report[1]);
  // The pipe closes unread when the exec succeeds; otherwise it carries the child's errno.
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(err));
  }
  return pid;
}

}  // namespace

std::expected<Child, std::string> spawn(SpawnOptions options) {
  auto launch = prepare(options);
  if (!launch) return std::unexpected(launch.error());
  auto pid = options.end_with_parent ? spawn_bound(*launch, options.hidden) : spawn_posix(*launch, options.hidden);
  if (!pid) return std::unexpected(pid.error());
  return Child(*pid);
}

// ---- run_capture ----

namespace {

std::expected<std::array<FileHandle, 2>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return std::array<FileHandle, 2>{FileHandle(fds[0]), FileHandle(fds[1])};
}

}  // namespace

std::expected<Captured, std::string> run_capture(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.out = Stdio::to(std::move((*out_pipe)[1]));
  options.err = Stdio::to(std::move((*err_pipe)[1]));
  // The write ends travel inside `options` and are closed when spawn returns, so the reads
  // below end when the child (and whatever it left running) closes its copies.
  auto child = spawn(std::move(options));
  if (!child) return std::unexpected(child.error());

  Captured captured;
  std::array<pollfd, 2> polls{pollfd{(*out_pipe)[0].fd(), POLLIN, 0},
                              pollfd{(*err_pipe)[0].fd(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&captured.out, &captured.err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    int ready = ::poll(polls.data(), polls.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        polls[i].fd = -1;
        --open_count;
      }
    }
  }
  captured.status = child->wait();
  return captured;
}

// ---- process trees ----

bool process_exists(int pid) { return pid > 0 && process_info(pid).has_value(); }

namespace {

// pidfd_open's answer: the descriptor, or the errno.
std::expected<FileHandle, int> open_pidfd(int pid) {
  // Opened close-on-exec by the system.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0u);
  if (fd < 0) return std::unexpected(errno);
  return FileHandle(static_cast<int>(fd));
}

HoldFailure::Kind failure_kind(int err) {
  switch (err) {
    case ESRCH:
    case EINVAL:  // a thread's id, not a process's
      return HoldFailure::Kind::gone;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return HoldFailure::Kind::exhausted;
    default:
      return HoldFailure::Kind::refused;
  }
}

}  // namespace

std::string HoldFailure::text() const {
  switch (kind) {
    case Kind::gone:
      return "the process is gone";
    case Kind::exhausted:
      return "no file descriptor is free for a process handle now (" + os_error(error) + "); this may pass";
    case Kind::refused:
      break;
  }
  return "the system refuses process handles here (pidfd_open: " + os_error(error) + ")";
}

std::expected<ProcessHold, HoldFailure> ProcessHold::open(int pid) {
  if (pid <= 0) return std::unexpected(HoldFailure{HoldFailure::Kind::gone, ESRCH});
  // Descriptors run short for moments (a burst of connections, another task's files): a few
  // tries over a few tens of milliseconds ride that out.
  constexpr int kTries = 4;
  for (int attempt = 1;; ++attempt) {
    auto fd = open_pidfd(pid);
    if (fd) return ProcessHold(pid, std::move(*fd));
    const HoldFailure failure{failure_kind(fd.error()), fd.error()};
    if (failure.kind != HoldFailure::Kind::exhausted || attempt == kTries) return std::unexpected(failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<ProcessHold> ProcessHold::child_by_id(int pid, std::shared_ptr<const std::atomic<bool>> reaped) {
  if (pid <= 0) return std::nullopt;
  auto fd = open_pidfd(pid);
  if (fd) return ProcessHold(pid, std::move(*fd));
  if (failure_kind(fd.error()) == HoldFailure::Kind::gone) return std::nullopt;
  // No pidfd to be had: an unreaped child's id is still its own, so the id holds it.
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return ProcessHold(pid, FileHandle(), std::move(reaped));
}

std::optional<ProcessHold> ProcessHold::open_child(int pid) { return child_by_id(pid, nullptr); }

bool ProcessHold::signal(int signal) const {
  if (!fd_.valid()) {
    // A child reaped since: its id may be another's already.
    if (reaped_ && reaped_->load()) {
      errno = ESRCH;
      return false;
    }
    return ::kill(pid_, signal) == 0;
  }
  return ::syscall(SYS_pidfd_send_signal, fd_.fd(), signal, nullptr, 0u) == 0;
}

bool ProcessHold::running() const {
  // Another user's process that we may not signal still exists.
  return signal(0) || errno == EPERM;
}

std::optional<ProcessHold> Child::hold() const {
  // Until it is waited for, an ended child stays a zombie that keeps its id.
  if (pid_ <= 0 || status_) return std::nullopt;
  return ProcessHold::child_by_id(pid_, reaped_);
}

std::size_t end_process_tree(const ProcessHold& root, const std::function<void()>& between) {
  const int self = static_cast<int>(::getpid());
  if (root.pid() <= 1 || root.pid() == self) return 0;
  // The daemon and its ancestors are never part of what it ends.
  std::set<int> protected_ids{self};
  for (int at = self, hops = 0; at > 1 && hops < 4096; ++hops) {
    auto info = process_info(at);
    if (!info) break;
    at = info->parent_pid;
    protected_ids.insert(at);
  }
  if (protected_ids.contains(root.pid())) return 0;
  if (!root.signal(SIGSTOP)) return 0;  // already gone
  if (between) between();

  std::map<int, ProcessHold> members;
  // The hold on the tree's member with this id, if any.
  auto member = [&](int pid) -> const ProcessHold* {
    if (pid == root.pid()) return &root;
    const auto found = members.find(pid);
    return found == members.end() ? nullptr : &found->second;
  };
  // A member is held by a pidfd. Only in the tree of the daemon's own child held by its id (the
  // system gives no pidfds) is it held by its id too: its parent is frozen and cannot reap it, so
  // its id stays its own while the parent still runs, which is checked after the read.
  auto hold_member = [&root](int pid) -> std::optional<ProcessHold> {
    auto held = ProcessHold::open(pid);
    if (held) return std::move(*held);
    if (!root.by_id() || held.error().kind == HoldFailure::Kind::gone) return std::nullopt;
    return ProcessHold(pid, FileHandle());
  };
  std::set<int> passed_over;  // ids that went to another process after the listing
  // Each pass stops the children found so far; a child forked just before its parent froze
  // shows up in the next listing.
  for (int pass = 0; pass < 64; ++pass) {
    const auto processes = list_processes();
    bool grew = false;
    bool changed = true;
    while (changed) {
      changed = false;
      for (const auto& p : processes) {
        if (member(p.parent_pid) == nullptr || member(p.pid) != nullptr || passed_over.contains(p.pid) ||
            protected_ids.contains(p.pid)) {
          continue;
        }
        // Held first, then its parent read again. The read is of the held process only while it
        // still runs afterwards, and the parent id names the tree's member only while that member
        // still runs: a member reaped meanwhile (the root, ended and collected by its parent) may
        // have given its id to another process, whose children are not the tree's. A member is
        // frozen and cannot fork, so a child of one now is one of the tree.
        auto held = hold_member(p.pid);
        const auto now = held ? process_info(p.pid) : std::nullopt;
        const ProcessHold* parent = now ? member(now->parent_pid) : nullptr;
        if (parent == nullptr || !held->running() || !parent->running()) {
          passed_over.insert(p.pid);
          continue;
        }
        held->signal(SIGSTOP);
        members.emplace(p.pid, std::move(*held));
        changed = grew = true;
      }
    }
    if (!grew) break;
  }
  std::size_t ended = root.signal(SIGKILL) ? 1 : 0;
  for (const auto& [pid, held] : members) {
    if (held.signal(SIGKILL)) ++ended;
  }
  return ended;
}

std::size_t end_process_tree(const Child& child) {
  const auto held = child.hold();
  return held ? end_process_tree(*held) : 0;
}

std::size_t end_process_tree(int pid) {
  const auto held = ProcessHold::open_child(pid);
  return held ? end_process_tree(*held) : 0;
}

}  // namespace dozez::platform

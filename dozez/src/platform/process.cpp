#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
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
    : pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ <= 0 || status_) return;
  if (try_wait()) return;
  // Still running: someone must collect its exit status once it ends, or it stays a zombie
  // for the life of the daemon.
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

std::expected<Child, std::string> spawn(SpawnOptions options) {
  SpawnSetup setup;
  std::array<const Stdio*, 3> streams{&options.in, &options.out, &options.err};
  // A handle sitting on 0..2 could be overwritten by the redirection of an earlier stream;
  // move such handles above them first.
  std::array<FileHandle, 3> raised;
  for (int target = 0; target < 3; ++target) {
    const Stdio& stdio = *streams[target];
    switch (stdio.kind()) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::Handle: {
        int fd = stdio.handle().fd();
        if (fd < 0) return std::unexpected(os_error(EBADF));
        if (fd < 3) {
          auto up = stdio.handle().duplicate();
          if (!up) return std::unexpected(up.error());
          raised[target] = std::move(*up);
          fd = raised[target].fd();
        }
        posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
        break;
      }
    }
  }
  // Nothing else of the daemon's (listening sockets, files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::filesystem::path program = options.program;
  if (!options.cwd.empty()) {
    // A relative program path means relative to the daemon's directory, not the child's.
    if (program.has_parent_path() && program.is_relative()) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(program, ec);
      if (!ec) program = absolute;
    }
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
  }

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
  if (options.hidden) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> argv_text;
  argv_text.reserve(options.args.size() + 1);
  argv_text.push_back(options.program.string());
  for (const auto& arg : options.args) argv_text.push_back(arg);
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                          environ);
  if (rc != 0) return std::unexpected(os_error(rc));
  return Child(pid);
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

std::size_t end_process_tree(int pid) {
  const int self = static_cast<int>(::getpid());
  if (pid <= 1 || pid == self) return 0;
  // The daemon and its ancestors are never part of what it ends.
  std::set<int> protected_ids{self};
  for (int at = self, hops = 0; at > 1 && hops < 4096; ++hops) {
    auto info = process_info(at);
    if (!info) break;
    at = info->parent_pid;
    protected_ids.insert(at);
  }
  if (protected_ids.contains(pid) || !process_exists(pid)) return 0;

  std::set<int> tree{pid};
  ::kill(pid, SIGSTOP);
  // Each pass stops the children found so far; a child forked just before its parent froze
  // shows up in the next listing.
  for (int pass = 0; pass < 64; ++pass) {
    const auto processes = list_processes();
    bool grew = false;
    bool changed = true;
    while (changed) {
      changed = false;
      for (const auto& p : processes) {
        if (tree.contains(p.parent_pid) && !tree.contains(p.pid) &&
            !protected_ids.contains(p.pid)) {
          tree.insert(p.pid);
          ::kill(p.pid, SIGSTOP);
          changed = grew = true;
        }
      }
    }
    if (!grew) break;
  }
  std::size_t ended = 0;
  for (int member : tree) {
    if (::kill(member, SIGKILL) == 0) ++ended;
  }
  return ended;
}

}  // namespace dozez::platform

#pragma once
// Child processes: start one detached from the daemon's terminal with its output sent where the
// caller says, run a short command and collect what it printed, end a process with all of its
// descendants. Everything here blocks its caller; tasks call it through run_blocking.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dozez::platform {

// An open file descriptor, closed when dropped. Opened close-on-exec: a child receives only the
// handles a spawn hands it explicitly.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  // Opens `path` for appending, creating it when missing and keeping what it held. The error is
  // the system's text for the failure.
  static std::expected<FileHandle, std::string> open_append(const std::filesystem::path& path);

  // A second handle on the same open file (same offset), for a second stream of a child.
  std::expected<FileHandle, std::string> duplicate() const;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Where one standard stream of a child goes.
class Stdio {
 public:
  static Stdio null() { return Stdio(Kind::Null, FileHandle()); }
  static Stdio inherit() { return Stdio(Kind::Inherit, FileHandle()); }
  // The child's stream is this handle (the handle itself stays the caller's until the spawn).
  static Stdio to(FileHandle handle) { return Stdio(Kind::Handle, std::move(handle)); }

  enum class Kind { Null, Inherit, Handle };
  Kind kind() const { return kind_; }
  const FileHandle& handle() const { return handle_; }

 private:
  Stdio(Kind kind, FileHandle handle) : kind_(kind), handle_(std::move(handle)) {}
  Kind kind_;
  FileHandle handle_;
};

struct SpawnOptions {
  // A path, or a bare name looked up in PATH.
  std::filesystem::path program{};
  std::vector<std::string> args{};
  // Empty: the daemon's own working directory.
  std::filesystem::path cwd{};
  Stdio in = Stdio::null();
  Stdio out = Stdio::null();
  Stdio err = Stdio::null();
  // Hidden: the child runs in a session of its own with no controlling terminal, so neither a
  // console window nor the terminal's Ctrl-C reaches it.
  bool hidden = true;
  // The daemon's environment is inherited, with these variables set (or replaced) on top.
  std::vector<std::pair<std::string, std::string>> env{};
  // Ended by the system (SIGKILL) when the daemon ends, however it ends, at any moment of the
  // start: a crash cannot leave it behind. Its own children are not covered. The system sends
  // that signal when the thread that forked the child ends, so such children are forked by one
  // thread kept for the purpose, which lives as long as the process, whichever thread asks.
  bool end_with_parent = false;
  // Tests only, with end_with_parent: the child waits this long right after its fork, before it
  // binds itself to the daemon, so that a test can end the daemon in that window.
  std::chrono::milliseconds hold_after_fork{0};
};

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code == 0; }
};

// Why a process could not be held by a descriptor of its own.
struct HoldFailure {
  enum class Kind {
    gone,       // no process has the id
    exhausted,  // no descriptor (or memory) free for one now: it may pass
    refused,    // the system gives no pidfds (before Linux 5.3, a filter that refuses the call)
  };
  Kind kind;
  int error = 0;  // the system's errno
  // Why the process is left running, for the owner ("the system refuses process handles ...").
  std::string text() const;
};

// A process held by a descriptor of its own (a pidfd): a signal sent through it reaches that
// process or, once it has ended, none; never another process that took its id meanwhile. While
// the held process runs (or is not yet reaped) its id names it and no other, so what is read
// under /proc/<pid> between open() and a running() that answers true was read of it.
//
// Where the system gives no pidfd, only the daemon's own children (and the trees under them,
// frozen while they are ended) are held, by their id: a child's id stays its own until the
// daemon reaps it. Any other process is then named and left running, never signalled by id.
class ProcessHold {
 public:
  // A hold by a pidfd, or why there is none. Running out of descriptors is tried again for a
  // moment before it is answered.
  static std::expected<ProcessHold, HoldFailure> open(int pid);
  // A hold on a child of this process that nobody has waited for yet: a pidfd where the system
  // gives one, else its id. Nothing when no process has the id.
  static std::optional<ProcessHold> open_child(int pid);

  int pid() const { return pid_; }
  // Held by its id alone (no pidfd).
  bool by_id() const { return !fd_.valid(); }
  // The held process has not been reaped yet.
  bool running() const;
  // Sends `signal` to the held process; false once it is gone.
  bool signal(int signal) const;

 private:
  friend class Child;
  friend std::size_t end_process_tree(const ProcessHold& root, const std::function<void()>& between);
  ProcessHold(int pid, FileHandle fd, std::shared_ptr<const std::atomic<bool>> reaped = {})
      : pid_(pid), fd_(std::move(fd)), reaped_(std::move(reaped)) {}
  // By the id of a child: its Child's mark of having been reaped, after which the id is no
  // longer its own.
  static std::optional<ProcessHold> child_by_id(int pid, std::shared_ptr<const std::atomic<bool>> reaped);

  int pid_;
  FileHandle fd_;
  std::shared_ptr<const std::atomic<bool>> reaped_;
};

// A started child. Dropping the handle never stops the process; an ended child that was never
// waited for is reaped in the background so it leaves no zombie behind.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }

  // The exit status once the process has ended; nothing while it runs.
  std::optional<ExitStatus> try_wait();
  // Blocks until the process ends.
  ExitStatus wait();
  // Blocks at most `limit`; nothing when the process is still running then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);

  // Ends this process alone (not its descendants) at once. Nothing to do once it has ended.
  std::expected<void, std::string> kill();

  // A hold on this process while it has not been waited for (its id is still its own then, ended
  // or not); nothing once it has been reaped, when the id may already be another's. Without
  // pidfds the hold is by id and lets go once this handle reaps the child (or hands it to the
  // background reaper): a hold used on one thread while another waits for the child may miss.
  std::optional<ProcessHold> hold() const;

 private:
  friend std::expected<Child, std::string> spawn(SpawnOptions options);
  explicit Child(int pid) : pid_(pid), reaped_(std::make_shared<std::atomic<bool>>(false)) {}
  void release();
  void mark_reaped();

  int pid_ = -1;
  std::optional<ExitStatus> status_;
  std::shared_ptr<std::atomic<bool>> reaped_;
};

// Starts the program. The error is the system's text for the failure (a missing or
// non-executable program, a missing working directory).
std::expected<Child, std::string> spawn(SpawnOptions options);

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the program hidden with an empty standard input, waits for it and collects both output
// streams. Fails only when it cannot be started.
std::expected<Captured, std::string> run_capture(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

// Whether a process with this id exists and has not ended (an ended, unreaped child does not
// count).
bool process_exists(int pid);

// Ends the process and every descendant of it at once: the tree is frozen first so that no
// member can start another process while it is gathered, then every member is killed. Each
// member is held (ProcessHold) before it is read and signalled, and taken only while both it and
// the member its parent id names still run after the read: an id that changed hands meanwhile
// (a member reaped and its id given to another process, or a child of such a process) is never
// touched. A member is held as the root is: by a pidfd, or by its id only under a root held by
// its id (the daemon's own child where the system gives no pidfds); one that cannot be held is
// left running. A root already gone ends nothing. Refuses to touch the daemon itself or pid 1 and
// below. Answers how many processes were ended. `between` runs once the root is frozen, before
// its tree is gathered (tests).
std::size_t end_process_tree(const ProcessHold& root, const std::function<void()>& between = {});
// The same for a child of this process: nothing once it has been waited for.
std::size_t end_process_tree(const Child& child);
// The same for whatever process has the id now: only for an id that cannot have passed to
// another process meanwhile (a child of the caller not yet waited for, held as open_child does),
// else hold it first.
std::size_t end_process_tree(int pid);

}  // namespace dozez::platform

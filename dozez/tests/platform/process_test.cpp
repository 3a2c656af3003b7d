#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "platform/processes.hpp"
#include "support/eventually.hpp"
#include "support/leftover_processes.hpp"
#include "support/pid_namespace.hpp"
#include "support/refused_pidfds.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dozez::platform::Child;
using dozez::platform::FileHandle;
using dozez::platform::SpawnOptions;
using dozez::platform::Stdio;
using dozez::testing::read_text;
using dozez::testing::TempDir;
using dozez::testing::TestChildren;

namespace {

SpawnOptions command(fs::path program, std::vector<std::string> args = {}) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  return options;
}

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

// Both ways a child is started: by posix_spawn, and by fork for one bound to end with us.
constexpr bool kBothSpawns[] = {false, true};

// Spawns a shell script with both output streams appended to `log`.
Child spawn_logged(std::string script, const fs::path& log, bool bound = false,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
  auto out = FileHandle::open_append(log);
  EXPECT_TRUE(out.has_value());
  auto err = out->duplicate();
  EXPECT_TRUE(err.has_value());
  auto options = shell(std::move(script));
  options.end_with_parent = bound;
  options.env = std::move(env);
  options.out = Stdio::to(std::move(*out));
  options.err = Stdio::to(std::move(*err));
  auto child = dozez::platform::spawn(std::move(options));
  EXPECT_TRUE(child.has_value()) << child.error();
  return std::move(*child);
}

using dozez::testing::eventually;

// A folder that a threadsafe death test's process shares with the test. That process runs the
// test body again from its start: it takes the folder named in the environment it inherited and
// makes none of its own, which it would never remove (it ends without unwinding).
constexpr const char* kSharedDir = "DOZEZ_TEST_SHARED_DIR";
class SharedWithDeathTest {
 public:
  SharedWithDeathTest() {
    if (const char* inherited = ::getenv(kSharedDir)) {
      path_ = inherited;
      return;
    }
    mine_.emplace();
    path_ = mine_->path();
    ::setenv(kSharedDir, path_.c_str(), 1);
  }
  SharedWithDeathTest(const SharedWithDeathTest&) = delete;
  SharedWithDeathTest& operator=(const SharedWithDeathTest&) = delete;
  ~SharedWithDeathTest() {
    if (mine_) ::unsetenv(kSharedDir);
  }

  const fs::path& path() const { return path_; }

 private:
  std::optional<TempDir> mine_;
  fs::path path_;
};

}  // namespace

TEST(Spawn, AppendsBothStreamsToTheLogAndGivesAnEmptyInput) {
  for (const bool bound : kBothSpawns) {
    SCOPED_TRACE(bound ? "bound" : "posix_spawn");
    TempDir dir;
    const auto log = dir.path() / "child.log";
    {
      std::ofstream(log) << "earlier\n";
    }
    // `cat` would hang on an inherited terminal; with an empty input it ends at once.
    auto child = spawn_logged("cat; echo to-out; echo to-err >&2", log, bound);
    auto status = child.wait();
    EXPECT_TRUE(status.success());
    EXPECT_EQ(read_text(log), "earlier\nto-out\nto-err\n");
  }
}

TEST(Spawn, TheEnvironmentIsOursWithTheGivenVariablesOnTop) {
  ::setenv("DOZEZ_TEST_KEPT", "ours", 1);
  ::setenv("DOZEZ_TEST_REPLACED", "ours", 1);
  for (const bool bound : kBothSpawns) {
    SCOPED_TRACE(bound ? "bound" : "posix_spawn");
    TempDir dir;
    const auto log = dir.path() / "env.log";
    auto child = spawn_logged("echo \"$DOZEZ_TEST_KEPT $DOZEZ_TEST_REPLACED $DOZEZ_TEST_ADDED\"; "
                              "env | grep -c '^DOZEZ_TEST_REPLACED='",
                              log, bound, {{"DOZEZ_TEST_REPLACED", "theirs"}, {"DOZEZ_TEST_ADDED", "a=b c"}});
    EXPECT_TRUE(child.wait().success());
    EXPECT_EQ(read_text(log), "ours theirs a=b c\n1\n");
  }
  ::unsetenv("DOZEZ_TEST_KEPT");
  ::unsetenv("DOZEZ_TEST_REPLACED");
}

TEST(Spawn, ABoundChildOutlivesTheThreadThatStartedItAndEndsWithTheProcess) {
  // The system's parent-death signal follows the thread that forked the child: a child started
  // from a thread that ends (as a retiring pool thread) must live on until the process ends. The
  // process here is a death test's own, so that it can end.
  SharedWithDeathTest dir;
  TestChildren children;
  const auto pid_file = dir.path() / "pid";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int pid = 0;
        std::thread([&] {
          auto options = command("/bin/sleep", {"30"});
          options.end_with_parent = true;
          auto started = dozez::platform::spawn(std::move(options));
          if (started) pid = started->pid();
        }).join();
        if (pid == 0) std::_Exit(2);
        std::ofstream(pid_file) << pid;
        std::this_thread::sleep_for(300ms);
        std::_Exit(dozez::platform::process_exists(pid) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  const int pid = std::stoi(read_text(pid_file));
  EXPECT_TRUE(eventually([&] { return !dozez::platform::process_exists(pid); })) << "it outlived its process";
}

TEST(Spawn, ABoundChildWhoseParentEndedBeforeItWasBoundEndsItself) {
  // The parent ends while the child is held between its fork and its binding: nothing would
  // signal it, and the program must never start.
  SharedWithDeathTest dir;
  TestChildren children;
  const auto ran = dir.path() / "ran";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          std::this_thread::sleep_for(100ms);
          std::_Exit(0);
        }).detach();
        auto options = shell("touch '" + ran.string() + "'; sleep 30");
        options.end_with_parent = true;
        options.hold_after_fork = 600ms;
        (void)dozez::platform::spawn(std::move(options));
        std::_Exit(4);  // the spawn answered before the parent ended
      },
      ::testing::ExitedWithCode(0), "");
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(fs::exists(ran)) << "the program started after its parent had ended";
}

TEST(Spawn, RunsInTheGivenDirectoryAndResolvesARelativeProgramFromOurs) {
  TempDir dir;
  const auto work = dir.path() / "work";
  fs::create_directories(work);
  const auto script = dir.path() / "where.sh";
  {
    std::ofstream(script) << "#!/bin/sh\npwd\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  const auto log = dir.path() / "where.log";

  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  for (const bool bound : kBothSpawns) {
    auto out = FileHandle::open_append(log);
    ASSERT_TRUE(out);
    SpawnOptions options;
    options.program = "./where.sh";
    options.cwd = work;
    options.out = Stdio::to(std::move(*out));
    options.end_with_parent = bound;
    auto child = dozez::platform::spawn(std::move(options));
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->wait().success());
  }
  fs::current_path(previous);
  const std::string where = fs::canonical(work).string() + "\n";
  EXPECT_EQ(read_text(log), where + where);
}

TEST(Spawn, ReportsTheSystemErrorForAProgramThatCannotStart) {
  TempDir dir;
  const auto plain = dir.path() / "plain.txt";
  {
    std::ofstream(plain) << "not a program";
  }
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  for (const bool bound : kBothSpawns) {
    SCOPED_TRACE(bound ? "bound" : "posix_spawn");
    auto spawn = [bound](SpawnOptions options) {
      options.end_with_parent = bound;
      return dozez::platform::spawn(std::move(options));
    };
    auto missing = spawn(command(dir.path() / "nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    auto not_on_path = spawn(command("dozez-no-such-program"));
    ASSERT_FALSE(not_on_path);
    EXPECT_EQ(not_on_path.error(), "No such file or directory");

    auto refused = spawn(command(plain));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied");

    auto in_missing_dir = command("/bin/true");
    in_missing_dir.cwd = dir.path() / "no-such-dir";
    auto bad_dir = spawn(std::move(in_missing_dir));
    EXPECT_FALSE(bad_dir);

    // A bare name is looked up in PATH.
    auto on_path = spawn(command("true"));
    ASSERT_TRUE(on_path) << on_path.error();
    EXPECT_TRUE(on_path->wait().success());
  }
}

TEST(Spawn, AFailedStartIsReportedWhenOurStandardStreamsAreClosed) {
  // Closing 0..2 here would take the test's own output: a process of its own does it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        auto options = command("/nonexistent/dozez-no-such-program");
        options.end_with_parent = true;
        options.in = Stdio::null();
        options.out = Stdio::null();
        options.err = Stdio::null();
        auto child = dozez::platform::spawn(std::move(options));
        std::_Exit(child ? 1 : child.error() == "No such file or directory" ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Spawn, HiddenChildHasItsOwnSessionAndNoneOfOurDescriptors) {
  TempDir dir;
  // A socket made without close-on-exec, as some libraries make them.
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(leaky, &info), 0);
  const std::string leaky_name = "socket:[" + std::to_string(info.st_ino) + "]";
  for (const bool bound : kBothSpawns) {
    SCOPED_TRACE(bound ? "bound" : "posix_spawn");
    const auto log = dir.path() / (bound ? "bound.log" : "fds.log");
    auto child = spawn_logged(
        "for f in /proc/$$/fd/*; do readlink $f; done; "
        "echo session $(cut -d' ' -f6 /proc/$$/stat)",
        log, bound);
    EXPECT_TRUE(child.wait().success());

    const auto text = read_text(log);
    EXPECT_EQ(text.find(leaky_name), std::string::npos) << text;
    EXPECT_NE(text.find(log.string()), std::string::npos) << text;
    const auto at = text.find("session ");
    ASSERT_NE(at, std::string::npos);
    const auto session = text.substr(at + 8, text.find('\n', at) - at - 8);
    EXPECT_EQ(session, std::to_string(child.pid()));
    EXPECT_NE(session, std::to_string(::getsid(0)));
  }
  ::close(leaky);
}

TEST(Child, ReportsExitCodesSignalsAndTimeouts) {
  TestChildren children;
  auto exits = dozez::platform::spawn(shell("exit 3"));
  ASSERT_TRUE(exits);
  auto status = exits->wait();
  EXPECT_EQ(status.code, 3);
  EXPECT_FALSE(status.success());
  EXPECT_EQ(exits->try_wait()->code, 3) << "the status stays known after the wait";

  auto sleeper = dozez::platform::spawn(command("sleep", {"30"}));
  ASSERT_TRUE(sleeper) << sleeper.error();
  EXPECT_FALSE(sleeper->try_wait());
  EXPECT_FALSE(sleeper->wait_for(20ms));
  ASSERT_TRUE(sleeper->kill());
  auto killed = sleeper->wait_for(dozez::testing::kGenerousWait);
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->code);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_TRUE(sleeper->kill()) << "killing an ended child is not an error";
}

TEST(Child, DroppingTheHandleLeavesTheProcessRunningAndReapsItLater) {
  TestChildren children;
  int pid = 0;
  {
    auto child = dozez::platform::spawn(command("sleep", {"30"}));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(dozez::platform::process_exists(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Reaped by the background waiter: the id disappears entirely, not left as a zombie.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST(RunCapture, CollectsLargeOutputOnBothStreamsAndTheExitCode) {
  // More than a pipe holds on each stream: reading one stream only would deadlock.
  auto run = dozez::platform::run_capture(
      "/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' o; "
                        "head -c 150000 /dev/zero | tr '\\0' e >&2; exit 4"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 4);
  EXPECT_EQ(run->out, std::string(200000, 'o'));
  EXPECT_EQ(run->err, std::string(150000, 'e'));

  auto looked_up = dozez::platform::run_capture("echo", {"a b", "c"});
  ASSERT_TRUE(looked_up) << looked_up.error();
  EXPECT_EQ(looked_up->out, "a b c\n");

  EXPECT_FALSE(dozez::platform::run_capture("/no/such/program", {}));
}

TEST(ProcessList, ShowsOurselvesAndOurChildrenButNotEndedOnes) {
  TestChildren children;
  auto sleeper = dozez::platform::spawn(command("sleep", {"30"}));
  ASSERT_TRUE(sleeper);
  // Until the new program has replaced the spawning one, its entry may still read empty.
  std::vector<dozez::platform::ProcessInfo> all;
  EXPECT_TRUE(eventually([&] {
    all = dozez::platform::list_processes();
    return std::ranges::any_of(all, [&](const auto& p) { return p.pid == sleeper->pid() && !p.command_line.empty(); });
  }));
  bool saw_self = false;
  bool saw_child = false;
  for (const auto& p : all) {
    if (p.pid == ::getpid()) {
      saw_self = true;
      EXPECT_EQ(p.parent_pid, ::getppid());
      EXPECT_EQ(fs::path(p.image), fs::read_symlink("/proc/self/exe"));
    }
    if (p.pid == sleeper->pid()) {
      saw_child = true;
      EXPECT_EQ(p.parent_pid, ::getpid());
      EXPECT_EQ(p.name, "sleep");
      EXPECT_EQ(fs::path(p.image).filename(), "sleep");
      EXPECT_EQ(p.command_line, (std::vector<std::string>{"sleep", "30"}));
    }
  }
  EXPECT_TRUE(saw_self);
  EXPECT_TRUE(saw_child);
  sleeper->kill();
  sleeper->wait();

  // An ended child that nobody has waited for yet is no longer a running process.
  auto quick = dozez::platform::spawn(shell("exit 0"));
  ASSERT_TRUE(quick);
  EXPECT_TRUE(eventually([&] { return !dozez::platform::process_exists(quick->pid()); }));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(quick->pid()))) << "still unreaped";
  EXPECT_TRUE(quick->wait().success());
}

TEST(ProcessList, GivesTheCommandLineAsStarted) {
  TestChildren children;
  const std::vector<std::string> args{"-c", "sleep 30; true", "x", "with spaces", ""};
  auto shell_child = dozez::platform::spawn(command("/bin/sh", args));
  ASSERT_TRUE(shell_child);
  std::vector<std::string> expected{"/bin/sh"};
  expected.insert(expected.end(), args.begin(), args.end());
  // Until the new program has replaced the spawning one, the line may still read empty.
  EXPECT_TRUE(eventually([&] {
    auto info = dozez::platform::process_info(shell_child->pid());
    return info && info->command_line == expected;
  }));
  dozez::platform::end_process_tree(shell_child->pid());
  shell_child->wait();
}

TEST(ProcessTree, EndsTheProcessAndAllItsDescendants) {
  TestChildren children;
  // sh -> (subshell -> sleep) and sh -> sleep: three generations.
  auto root = dozez::platform::spawn(shell("(sleep 300 & wait) & sleep 300 & wait"));
  ASSERT_TRUE(root);
  std::vector<int> descendants;
  auto gather = [&] {
    descendants.clear();
    std::set<int> tree{root->pid()};
    auto all = dozez::platform::list_processes();
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : all) {
        if (tree.contains(p.parent_pid) && !tree.contains(p.pid)) {
          tree.insert(p.pid);
          descendants.push_back(p.pid);
          grew = true;
        }
      }
    }
    return descendants.size() >= 3;
  };
  ASSERT_TRUE(eventually(gather)) << "tree did not form";

  EXPECT_EQ(dozez::platform::end_process_tree(root->pid()), 1 + descendants.size());
  auto status = root->wait_for(dozez::testing::kGenerousWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  for (int pid : descendants) {
    EXPECT_TRUE(eventually([&] { return !dozez::platform::process_exists(pid); })) << pid;
  }
}

TEST(ProcessHold, SignalsTheHeldProcessOnlyWhileItIsThere) {
  TestChildren children;
  auto sleeper = dozez::platform::spawn(command("sleep", {"30"}));
  ASSERT_TRUE(sleeper);
  auto held = dozez::platform::ProcessHold::open(sleeper->pid());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->pid(), sleeper->pid());
  EXPECT_TRUE(held->running());
  EXPECT_TRUE(held->signal(SIGKILL));
  EXPECT_EQ(sleeper->wait().signal, SIGKILL);
  // Reaped: whatever takes the id later is out of the hold's reach.
  EXPECT_FALSE(held->running());
  EXPECT_FALSE(held->signal(SIGTERM));
  EXPECT_FALSE(dozez::platform::ProcessHold::open(sleeper->pid()));
  EXPECT_FALSE(dozez::platform::ProcessHold::open(0));
}

// The process runs, neither ended nor stopped.
bool runs_free(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'T' && stat[close + 2] != 'Z' &&
         stat[close + 2] != 't';
}

// A forked copy of the test that waits to be ended, with a child of its own doing the same;
// `child` is that child's id.
pid_t fork_with_child(pid_t& child) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t own = ::fork();
    if (own == 0) {
      for (;;) ::pause();
    }
    (void)!::write(ready[1], &own, sizeof own);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  if (::read(ready[0], &child, sizeof child) != static_cast<ssize_t>(sizeof child)) child = -1;
  ::close(ready[0]);
  return parent;
}

// A root reaped while its tree is gathered gives its id to another process, which has a child of
// its own: the child's parent id names the root no more, and neither is touched. Without pidfds
// too: the root's hold by its id lets go once the root is reaped.
TEST(ProcessTree, ARootReapedMeanwhileLeavesWhoeverTookItsIdAlone) {
  for (const auto& c : dozez::testing::kPidfdCases) {
    SCOPED_TRACE(c.what);
    const auto outcome = dozez::testing::in_pid_namespace([err = c.err]() -> std::string {
      if (!dozez::testing::refuse_pidfds(err)) return "the filter could not be set";
      auto root = dozez::platform::spawn(command("sleep", {"300"}));
      if (!root) return "no root: " + root.error();
      const int id = root->pid();
      const auto held = root->hold();
      if (!held) return "no hold on the root";
      if (held->by_id() != (err != 0)) return "held by id: " + std::to_string(held->by_id());
      pid_t heir = -1;
      pid_t heirs_child = -1;
      const std::size_t ended = dozez::platform::end_process_tree(*held, [&] {
        (void)root->kill();
        root->wait();
        if (!dozez::testing::set_next_pid(id)) return;
        heir = fork_with_child(heirs_child);
      });
      if (heir != id) return "the root's id did not pass on (" + std::to_string(heir) + ")";
      if (ended != 0) return std::to_string(ended) + " ended";
      if (!runs_free(heir) || !runs_free(heirs_child)) return "whoever took the id was touched";
      if (held->signal(SIGTERM)) return "the hold still reaches the id";
      return "";
    });
    if (!outcome) GTEST_SKIP() << "no process-id namespace here: " << outcome.error();
    EXPECT_EQ(*outcome, "");
  }
}

// A child already waited for has no id of its own any more: ending its tree ends nothing, even
// when another process has that id now.
TEST(ProcessTree, AChildAlreadyWaitedForEndsNothing) {
  for (const auto& c : dozez::testing::kPidfdCases) {
    SCOPED_TRACE(c.what);
    const auto outcome = dozez::testing::in_pid_namespace([err = c.err]() -> std::string {
      if (!dozez::testing::refuse_pidfds(err)) return "the filter could not be set";
      auto child = dozez::platform::spawn(command("sleep", {"300"}));
      if (!child) return "no child: " + child.error();
      (void)child->kill();
      child->wait();
      if (!dozez::testing::set_next_pid(child->pid())) return "the next id cannot be set";
      pid_t heirs_child = -1;
      const pid_t heir = fork_with_child(heirs_child);
      if (heir != child->pid()) return "the id did not pass on (" + std::to_string(heir) + ")";
      if (child->hold()) return "a hold on a reaped child";
      const std::size_t ended = dozez::platform::end_process_tree(*child);
      if (ended != 0) return std::to_string(ended) + " ended";
      if (!runs_free(heir) || !runs_free(heirs_child)) return "whoever took the id was touched";
      return "";
    });
    if (!outcome) GTEST_SKIP() << "no process-id namespace here: " << outcome.error();
    EXPECT_EQ(*outcome, "");
  }
}

// Before Linux 5.3, in a sandbox that filters the call, or out of descriptors, there is no pidfd:
// the daemon's own engine must still be ended, with its tree, while any other process is only
// named. A forked copy of this test meets each refusal.
TEST(ProcessTree, WithoutPidfdsOurOwnChildsTreeIsStillEnded) {
  TestChildren children;
  for (const auto& c : dozez::testing::kPidfdCases) {
    SCOPED_TRACE(c.what);
    if (c.err == 0) continue;
    const std::string outcome = dozez::testing::without_pidfds(c.err, [] () -> std::string {
      // Held as the lanes hold their engine: through its Child, and by a bare id of our own.
      for (const bool by_child : {true, false}) {
        auto shell_child = dozez::platform::spawn(shell("sleep 300 & wait"));
        if (!shell_child) return "no child: " + shell_child.error();
        if (!eventually([&] {
              return std::ranges::count(dozez::platform::list_processes(), shell_child->pid(),
                                        &dozez::platform::ProcessInfo::parent_pid) == 1;
            })) {
          return "the shell's own child never started";
        }
        const std::size_t ended = by_child ? dozez::platform::end_process_tree(*shell_child)
                                           : dozez::platform::end_process_tree(shell_child->pid());
        if (ended < 2) return std::to_string(ended) + " ended";
        if (shell_child->wait().signal != SIGKILL) return "not killed";
      }
      return "";
    });
    EXPECT_EQ(outcome, "");
  }
}

// Without a pidfd a process that is not the daemon's child cannot be held, and why is told: a
// kernel that refuses them for good, or descriptors that may free up.
TEST(ProcessHold, WithoutPidfdsOnlyOurOwnChildrenAreHeldAndTheRefusalIsNamed) {
  TestChildren children;
  // Not a child of the copy that looks for it.
  auto stranger = dozez::platform::spawn(command("sleep", {"300"}));
  ASSERT_TRUE(stranger);
  const int id = stranger->pid();
  struct Case {
    int err;
    dozez::platform::HoldFailure::Kind kind;
    const char* said;
  };
  const Case cases[] = {
      {ENOSYS, dozez::platform::HoldFailure::Kind::refused, "the system refuses process handles here"},
      {EPERM, dozez::platform::HoldFailure::Kind::refused, "the system refuses process handles here"},
      {EMFILE, dozez::platform::HoldFailure::Kind::exhausted, "no file descriptor is free for a process handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const std::string outcome = dozez::testing::without_pidfds(c.err, [&]() -> std::string {
      const auto held = dozez::platform::ProcessHold::open(id);
      if (held) return "held";
      if (held.error().kind != c.kind) return "another kind of failure";
      if (held.error().text().find(c.said) != 0) return "said: " + held.error().text();
      if (dozez::platform::ProcessHold::open(0).error().kind != dozez::platform::HoldFailure::Kind::gone) {
        return "no process, yet not gone";
      }
      auto own = dozez::platform::spawn(command("sleep", {"300"}));
      if (!own) return "no child: " + own.error();
      const auto child_hold = own->hold();
      if (!child_hold || !child_hold->by_id() || !child_hold->running()) return "our own child is not held";
      (void)own->kill();
      own->wait();
      if (child_hold->running()) return "the hold outlived the reap";
      return "";
    });
    EXPECT_EQ(outcome, "");
  }
  EXPECT_TRUE(runs_free(id));
  (void)stranger->kill();
  stranger->wait();
}

TEST(ProcessTree, NeverEndsTheDaemonItsAncestorsOrInit) {
  EXPECT_EQ(dozez::platform::end_process_tree(::getpid()), 0u);
  EXPECT_EQ(dozez::platform::end_process_tree(::getppid()), 0u);
  EXPECT_EQ(dozez::platform::end_process_tree(1), 0u);
  EXPECT_EQ(dozez::platform::end_process_tree(0), 0u);
  EXPECT_EQ(dozez::platform::end_process_tree(-5), 0u);
}

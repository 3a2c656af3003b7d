// The check the suite's last test makes, on processes planted here: what carries the run's mark is
// ended, with whatever it started; a process that merely carries a test folder's path, or another
// run's mark, is left alone; and the launcher gives every test of one ctest process one mark and
// a second ctest process, running at the same time, another.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/processes.hpp"
#include "support/eventually.hpp"
#include "support/leftover_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_run.hpp"

namespace dozez::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A run's value that no other process carries.
std::string fresh_run() {
  return "ctest-planted-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
}

std::string marked(const std::string& run) { return std::string(kRunMarkVariable) + "=" + run; }

platform::Child start(fs::path program, std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {}, fs::path cwd = {}) {
  auto child = platform::spawn({.program = std::move(program), .args = std::move(args), .cwd = std::move(cwd),
                                .env = std::move(env)});
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// The process's state letter in /proc ("S" sleeping, "T" stopped, ...).
char state_of(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Running as it was: neither ended nor left stopped.
bool untouched(platform::Child& child) { return !child.try_wait() && state_of(child.pid()) != 'T'; }

// The mark the launcher gives what a process with this id starts: "ctest-<id>-<start time>".
std::string launcher_run(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) fields >> field;
  return "ctest-" + std::to_string(pid) + "-" + field;
}

TEST(LeftoverCheck, EndsWhatCarriesTheMarkAndLeavesAPathOrAnotherRunsMarkAlone) {
  TestChildren children;
  TempDir folder;
  write_text(folder / "test.log", "");
  const std::string mine = fresh_run();
  // This run's: a plain child, and a shell whose own child inherits the mark.
  auto plain = start("/bin/sleep", {"300"}, {{kRunMarkVariable, mine}});
  auto tree = start("/bin/sh", {"-c", "sleep 300 & wait"}, {{kRunMarkVariable, mine}});
  // Not this run's: an owner's `tail -f` of a test log, a shell opened in a test folder (the
  // folder in its arguments, environment and working folder), another run's child.
  auto tail = start("tail", {"-f", (folder / "test.log").string()}, {}, folder.path());
  auto shell = start("/bin/sh", {"-c", "sleep 300; : " + folder.path().string()},
                     {{"PWD", folder.path().string()}, {"DOZEZ_TEST_LOG", (folder / "test.log").string()}},
                     folder.path());
  auto other = start("/bin/sleep", {"300"}, {{kRunMarkVariable, fresh_run()}});
  std::vector<int> tree_pids;
  ASSERT_TRUE(eventually([&] {
    tree_pids.clear();
    for (const auto& p : processes_marked(marked(mine))) tree_pids.push_back(p.pid);
    return tree_pids.size() == 3;
  }));

  const std::string named = end_marked(marked(mine), 0ms);
  for (int pid : tree_pids) EXPECT_THAT(named, HasSubstr("pid " + std::to_string(pid) + " ")) << pid;
  EXPECT_EQ(plain.wait().signal, SIGKILL);
  EXPECT_EQ(tree.wait().signal, SIGKILL);
  for (int pid : tree_pids) EXPECT_TRUE(eventually([&] { return !platform::process_exists(pid); })) << pid;
  EXPECT_THAT(processes_marked(marked(mine)), ::testing::IsEmpty());

  EXPECT_TRUE(untouched(tail));
  EXPECT_TRUE(untouched(shell));
  EXPECT_TRUE(untouched(other));
  EXPECT_THAT(named, Not(HasSubstr("pid " + std::to_string(tail.pid()) + " ")));
  for (platform::Child* child : {&tail, &shell, &other}) platform::end_process_tree(child->pid());
  for (platform::Child* child : {&tail, &shell, &other}) child->wait();
}

TEST(LeftoverCheck, AProcessThatNoLongerCarriesTheMarkWhenHeldIsLeftAlone) {
  // Listed while marked; between the listing and the hold the id comes to name a process without
  // the mark. Here the same id turns into another program, which is all the check can tell of a
  // new process.
  TestChildren children;
  TempDir folder;
  const std::string mine = fresh_run();
  const fs::path go = folder / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  auto listed = start("/bin/sh",
                      {"-c", "read line < '" + go.string() + "'; exec env -u " + kRunMarkVariable + " sleep 300"},
                      {{kRunMarkVariable, mine}});
  ASSERT_TRUE(eventually([&] { return processes_marked(marked(mine)).size() == 1; }));

  std::vector<int> seen;
  const std::string named = end_marked(marked(mine), 0ms, [&](int candidate) {
    seen.push_back(candidate);
    write_text(go, "now\n");
    EXPECT_TRUE(eventually([&] {
      const auto info = platform::process_info(candidate);
      return info && info->name == "sleep" && !platform::has_env(candidate, marked(mine));
    }));
  });
  EXPECT_EQ(named, "");
  EXPECT_EQ(seen, std::vector<int>{listed.pid()});
  EXPECT_TRUE(untouched(listed)) << "the process that no longer carried the mark was touched";
  ASSERT_TRUE(listed.kill());
  listed.wait();
}

TEST(LeftoverCheck, TwoCtestRunsAtOnceHaveMarksOfTheirOwnAndTheCheckOfOneSparesTheOther) {
  // This process stands for one ctest process, a shell for a second one running at the same time:
  // each starts tests through the launcher.
  TestChildren children;
  const std::string launcher = DOZEZ_TEST_LAUNCHER;
  auto first = platform::run_capture("/bin/sh", {launcher, "printenv", kRunMarkVariable});
  auto again = platform::run_capture("/bin/sh", {launcher, "printenv", kRunMarkVariable});
  ASSERT_TRUE(first && again);
  const std::string ours = launcher_run(::getpid());
  EXPECT_EQ(first->out, ours + "\n");
  EXPECT_EQ(again->out, ours + "\n") << "two tests of one run, two marks";

  auto our_test = start("/bin/sh", {launcher, "sleep", "300"});
  auto other_ctest = start("/bin/sh", {"-c", "/bin/sh '" + launcher + "' sleep 300 & wait"});
  const std::string theirs = launcher_run(other_ctest.pid());
  ASSERT_NE(theirs, ours);
  std::vector<platform::ProcessInfo> their_tests;
  ASSERT_TRUE(eventually([&] {
    their_tests = processes_marked(marked(theirs));
    return their_tests.size() == 1 && processes_marked(marked(ours)).size() == 1;
  }));

  EXPECT_THAT(end_marked(marked(ours), 0ms), HasSubstr("pid " + std::to_string(our_test.pid()) + " "));
  EXPECT_EQ(our_test.wait().signal, SIGKILL);
  EXPECT_TRUE(untouched(other_ctest));
  EXPECT_EQ(state_of(their_tests[0].pid), 'S') << "the other run's test was touched";
  EXPECT_THAT(processes_marked(marked(theirs)), ::testing::SizeIs(1));
  end_marked(marked(theirs), 0ms);
  other_ctest.wait();
}

int left_running = 0;

void leave_a_child_running() {
  TestChildren children;
  auto child = platform::spawn({.program = "/bin/sleep", .args = {"300"}});
  left_running = child ? child->pid() : -1;
  // The mark is in a child's environment once it has started its program; on a busy machine the
  // guard could otherwise look before that.
  EXPECT_TRUE(eventually([] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(left_running) + "/exe", ec).filename() == "sleep";
  }));
}

TEST(LeftoverCheck, ATestsChildrenAreEndedAndNamedWhenItLeavesThemRunning) {
  EXPECT_NONFATAL_FAILURE(leave_a_child_running(), "the test left running (ended now)");
  ASSERT_GT(left_running, 0);
  EXPECT_TRUE(eventually([] { return !platform::process_exists(left_running); }));
}

}  // namespace
}  // namespace dozez::testing

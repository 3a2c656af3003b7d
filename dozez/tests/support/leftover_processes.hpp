#pragma once
// Processes a test left running, found by a mark: an entry ("NAME=value") of the environment that
// the test gave what it started and that everything those start inherits. A path of a test folder
// proves nothing (a user's `tail -f` of a test log carries one too), so nothing is ended for it;
// another run's mark is another run's. A candidate is held (a pidfd) and its mark read again
// while held, so that a process that took a listed id meanwhile is never touched.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/processes.hpp"

namespace dozez::testing {

// The running processes whose environment holds exactly `entry`, other than this one and its
// ancestors (a test program runs with its run's mark itself).
inline std::vector<platform::ProcessInfo> processes_marked(std::string_view entry) {
  std::set<int> spared{static_cast<int>(::getpid())};
  for (int at = ::getppid(); at > 1 && spared.insert(at).second;) {
    const auto info = platform::process_info(at);
    if (!info) break;
    at = info->parent_pid;
  }
  std::vector<platform::ProcessInfo> out;
  for (platform::ProcessInfo& p : platform::list_processes()) {
    if (!spared.contains(p.pid) && platform::has_env(p.pid, entry)) out.push_back(std::move(p));
  }
  return out;
}

// "pid 12 (parent 1): program args...".
inline std::string describe(const platform::ProcessInfo& p) {
  std::string line = "pid " + std::to_string(p.pid) + " (parent " + std::to_string(p.parent_pid) + "):";
  if (p.command_line.empty()) line += " " + p.name;
  for (const std::string& arg : p.command_line) line += " " + arg;
  return line;
}

// Waits up to `grace` for the processes marked with `entry` to end (a killed daemon's engines get
// their signal as it dies and need a moment), then ends those still there: each is held, its mark
// read again, and only one that still carries it is stopped, then all the stopped are killed,
// round after round until none is left (a marked process may have started another meanwhile).
// `listed` is called with each candidate's id between the listing and the hold (tests only).
// Answers one line for each process ended, empty when none was.
inline std::string end_marked(std::string_view entry, std::chrono::milliseconds grace = std::chrono::seconds(5),
                              const std::function<void(int)>& listed = {}) {
  const auto give_up = std::chrono::steady_clock::now() + grace;
  auto left = processes_marked(entry);
  while (!left.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = processes_marked(entry);
  }
  std::string named;
  for (int round = 0; round < 20 && !left.empty(); ++round) {
    std::vector<platform::ProcessHold> stopped;
    for (const platform::ProcessInfo& p : left) {
      if (listed) listed(p.pid);
      auto held = platform::ProcessHold::open(p.pid);
      // Read while held: while the held process runs, its id names it and no other.
      if (!held || !platform::has_env(p.pid, entry) || !held->running()) continue;
      held->signal(SIGSTOP);
      named += describe(p) + "\n";
      stopped.push_back(std::move(*held));
    }
    for (const platform::ProcessHold& held : stopped) held.signal(SIGKILL);
    if (stopped.empty()) break;
    left = processes_marked(entry);
  }
  return named;
}

// Marks whatever the test starts while it lives with a mark of this test's own (a variable of
// this program's environment, which children inherit), and ends what still carries it when the
// test leaves, however it leaves, failing the test naming each. Children given an environment
// of their own are not marked. A threadsafe death test's process runs the test body again with
// the variable it inherited: it keeps that mark, so the test's own check sees what it started.
class TestChildren {
 public:
  static constexpr const char* kVariable = "DOZEZ_TEST_CHILDREN";

  TestChildren() {
    if (const char* inherited = std::getenv(kVariable)) {
      value_ = inherited;
      return;
    }
    static std::atomic<unsigned> count{0};
    value_ = std::to_string(::getpid()) + "-" + std::to_string(count++) + "-" + std::to_string(std::random_device{}());
    ::setenv(kVariable, value_.c_str(), 1);
    owner_ = true;
  }
  TestChildren(const TestChildren&) = delete;
  TestChildren& operator=(const TestChildren&) = delete;
  ~TestChildren() {
    if (!owner_) return;
    ::unsetenv(kVariable);
    const std::string left = end_marked(entry(), std::chrono::seconds(1));
    if (!left.empty()) ADD_FAILURE() << "the test left running (ended now):\n" << left;
  }

  std::string entry() const { return std::string(kVariable) + "=" + value_; }

 private:
  std::string value_;
  bool owner_ = false;
};

}  // namespace dozez::testing

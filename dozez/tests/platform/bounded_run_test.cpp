// A helper run under limits judged by what it does: the judge over scripted looks, and real
// children that end, wait for ever, spin or outlast the clock.
#include "platform/bounded_run.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "support/eventually.hpp"
#include "support/leftover_processes.hpp"

namespace dozez::platform::test {
namespace {

using namespace std::chrono_literals;
using dozez::testing::TestChildren;

std::expected<BoundedRun, std::string> shell(const std::string& script, const RunLimits& limits) {
  return run_bounded("/bin/sh", {"-c", script}, limits);
}

TEST(RunJudge, EndsARunAtTheFirstLimitItPasses) {
  const RunLimits limits{1000ms, 2.0, 10s};
  struct Look {
    int at_ms;
    double cpu;
    std::optional<Overrun> verdict;
  };
  struct Case {
    const char* what;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"a run that keeps using CPU within the limits",
       {{0, 0.01, {}}, {900, 0.02, {}}, {1800, 0.5, {}}, {2700, 1.9, {}}, {9999, 2.0, {}}}},
      {"no CPU from the start", {{0, 0, {}}, {999, 0, {}}, {1000, 0, Overrun::stalled}}},
      {"CPU, then none for the stall's length",
       {{200, 0.1, {}}, {1100, 0.1, {}}, {1199, 0.1, {}}, {1200, 0.1, Overrun::stalled}}},
      {"a step of CPU starts the stall's count again", {{900, 0, {}}, {950, 0.01, {}}, {1900, 0.01, {}}}},
      {"more CPU than the limit, however busy", {{100, 0.5, {}}, {200, 2.0, {}}, {300, 2.01, Overrun::spent}}},
      {"progressing to the end of the real time", {{5000, 1.0, {}}, {9500, 1.5, {}}, {10000, 1.6, Overrun::outlasted}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunJudge judge(limits);
    for (const Look& look : c.looks) {
      SCOPED_TRACE(look.at_ms);
      EXPECT_EQ(judge.look(std::chrono::milliseconds(look.at_ms), look.cpu), look.verdict);
    }
  }
}

TEST(BoundedRun, CollectsWhatAChildPrintsAndHowItEnded) {
  TestChildren children;
  const RunLimits loose{60s, 60.0, 600s};
  const auto ended = shell("printf 'one\\ntwo'; exit 3", loose);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->out, "one\ntwo");
  EXPECT_EQ(ended->status.code, 3);
  EXPECT_EQ(ended->overrun, std::nullopt);

  // More than a pipe holds, and the rest cut at the bound.
  const auto large = shell("head -c 1500000 /dev/zero | tr '\\0' x", loose);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->out, std::string(kBoundedOutput, 'x'));
  EXPECT_TRUE(large->status.success());

  // A process it left behind holds its output open: what was written is the run's all the same,
  // and the process, of the child's group, ends with the run.
  const auto left = shell("sleep 300 & echo $!", loose);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->status.success());
  ASSERT_FALSE(left->out.empty());
  const int sleeper = std::stoi(left->out);
  EXPECT_TRUE(dozez::testing::eventually([&] { return !process_exists(sleeper); })) << "left running: " << sleeper;

  const auto killed = shell("kill -SEGV $$", loose);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->status.signal, SIGSEGV);

  const auto missing = run_bounded("/no/such/program", {}, loose);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// Each child starts another that would outlive it: a limit ends both, and no real-time window
// judges the CPU-bound ones.
TEST(BoundedRun, AChildPastALimitIsEndedWithWhatItStarted) {
  struct Case {
    const char* what;
    std::string script;
    RunLimits limits;
    Overrun overrun;
  };
  const Case cases[] = {
      {"waiting for ever", "sleep 300 & echo started; wait", {500ms, 60.0, 600s}, Overrun::stalled},
      {"spinning", "sleep 300 & echo started; while :; do :; done", {600s, 0.3, 600s}, Overrun::spent},
      // The child waits; its CPU is that of what runs under it.
      {"spinning in a process under it", "sleep 300 & echo started; (while :; do :; done) & wait", {600s, 0.3, 60s},
       Overrun::spent},
      {"outlasting the real time", "sleep 300 & echo started; wait", {600s, 60.0, 500ms}, Overrun::outlasted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestChildren children;
    const auto run = shell(c.script, c.limits);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->overrun, c.overrun);
    EXPECT_EQ(run->status.signal, SIGKILL);
    EXPECT_EQ(run->out, "started\n");
    EXPECT_TRUE(dozez::testing::eventually([&] { return dozez::testing::processes_marked(children.entry()).empty(); }))
        << "the child's own child was left running";
  }
}

TEST(ProcessCpu, CountsWhatAProcessRanAndNothingForNone) {
  TestChildren children;
  auto spinner = spawn([] {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "while :; do :; done"};
    return o;
  }());
  ASSERT_TRUE(spinner) << spinner.error();
  EXPECT_TRUE(dozez::testing::eventually([&] { return process_cpu_seconds(spinner->pid()).value_or(0) >= 0.05; }));
  end_process_tree(*spinner);
  spinner->wait();
  EXPECT_EQ(process_cpu_seconds(spinner->pid()), std::nullopt);
}

TEST(SignalName, IsTheSystemsNameOrTheNumber) {
  EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(signal_name(SIGABRT), "SIGABRT");
  EXPECT_EQ(signal_name(999), "signal 999");
}

}  // namespace
}  // namespace dozez::platform::test

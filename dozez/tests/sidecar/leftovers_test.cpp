// The engines a run of the daemon leaves behind: the mark and the record of each launch, and the
// start-up step that ends what an earlier run left while sparing everything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/processes.hpp"
#include "sidecar/launch.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/leftovers.hpp"
#include "support/eventually.hpp"
#include "support/refused_pidfds.hpp"
#include "support/temp_dir.hpp"

namespace dozez::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

bool ended(int pid) {
  return testing::eventually([pid] { return !platform::process_exists(pid); });
}

// The process's state letter in /proc ("S" sleeping, "R" running, "T" stopped, ...).
char state_of(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class Leftovers : public ::testing::Test {
 protected:
  Leftovers() { fs::create_directories(log_dir(data_)); }
  ~Leftovers() override {
    for (int pid : started_) platform::end_process_tree(pid);
  }

  // A shell that starts a helper and waits, as an engine with a worker would, carrying `mark`.
  int engine_tree(const std::string& mark) {
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "sleep 600 & wait"};
    options.env = {{std::string(kMarkVariable), mark}};
    auto child = platform::spawn(std::move(options));
    EXPECT_TRUE(child) << child.error();
    const int pid = child->pid();
    started_.push_back(pid);
    EXPECT_TRUE(testing::eventually([&] { return platform::processes_with_env(entry(mark)).size() == 2; }));
    return pid;
  }
  static std::string entry(const std::string& mark) { return std::string(kMarkVariable) + "=" + mark; }

  std::string ended_at_start(SidecarLane lane = SidecarLane::tts) {
    ::testing::internal::CaptureStdout();
    end_leftovers(data_, lane);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path log_ = log_path(data_, SidecarLane::tts);
  std::vector<int> started_;
};

TEST_F(Leftovers, ALaunchIsMarkedAndRecordedBesideItsLog) {
  auto child = spawn_process(SidecarLane::tts, {{"/bin/sh", "-c", "echo \"$DOZEZ_SIDECAR_MARK\"; sleep 600"}, "", 60},
                             log_);
  ASSERT_TRUE(child) << child.error();
  started_.push_back(child->pid());
  EXPECT_EQ(record_path(log_), log_dir(data_) / "tts-sidecar.pid");
  const auto record = read_record(log_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, static_cast<std::uint64_t>(child->pid()));
  EXPECT_EQ(record->daemon, static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(record->mark.size(), 32u);
  ASSERT_TRUE(testing::eventually([&] { return !read_text(log_).empty(); }));
  EXPECT_EQ(read_text(log_), record->mark + "\n");

  // Each launch has a mark of its own.
  auto second = spawn_process(SidecarLane::tts, {{"/bin/sleep", "600"}, "", 60}, log_);
  ASSERT_TRUE(second);
  started_.push_back(second->pid());
  EXPECT_NE(read_record(log_)->mark, record->mark);
  // Forgetting the first launch keeps the record of the second.
  forget_record(log_, record->pid);
  EXPECT_TRUE(read_record(log_));
  forget_record(log_, static_cast<std::uint64_t>(second->pid()));
  EXPECT_FALSE(fs::exists(record_path(log_)));
}

TEST_F(Leftovers, WhatAnEarlierRunLeftIsEndedAndNothingElse) {
  const std::string mark = new_mark();
  const int left = engine_tree(mark);
  const int stranger = engine_tree(new_mark());  // another daemon's, or the owner's
  // The daemon that launched it is gone (no process has id 0).
  write_record(log_, {static_cast<std::uint64_t>(left), 0, mark});

  EXPECT_EQ(ended_at_start(), "dozez: ended the tts sidecar an earlier run left running (pid " +
                                  std::to_string(left) + ")\n");
  EXPECT_TRUE(ended(left));
  EXPECT_TRUE(platform::processes_with_env(entry(mark)).empty()) << "its worker went with it";
  EXPECT_TRUE(platform::process_exists(stranger));
  EXPECT_FALSE(fs::exists(record_path(log_)));
  EXPECT_EQ(ended_at_start(), "") << "nothing twice";
}

// A daemon that gets no pidfd holds no process it did not start: an earlier run's engine is named
// and left, with its record, for a later start to try again.
TEST_F(Leftovers, WithoutPidfdsALeftoverIsNamedAndKept) {
  const std::string mark = new_mark();
  const int left = engine_tree(mark);
  write_record(log_, {static_cast<std::uint64_t>(left), 0, mark});
  for (const auto& c : testing::kPidfdCases) {
    if (c.err == 0) continue;
    SCOPED_TRACE(c.what);
    const std::string outcome = testing::without_pidfds(c.err, [&]() -> std::string {
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      end_leftovers(data_, SidecarLane::tts);
      const std::string out = ::testing::internal::GetCapturedStdout();
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (!out.empty()) return "printed: " + out;
      // The engine and its worker, each on a line of its own.
      if (err.find("dozez: the tts sidecar an earlier run left running (pid " + std::to_string(left) +
                   ") can't be ended safely: ") == std::string::npos ||
          std::ranges::count(err, '\n') != 2 || err.find(" — left running\n") == std::string::npos) {
        return "printed on standard error: " + err;
      }
      return "";
    });
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(platform::processes_with_env(entry(mark)).size(), 2u) << "the engine and its worker still run";
    EXPECT_NE(state_of(left), 'T');
    EXPECT_TRUE(fs::exists(record_path(log_)));
  }
  // With pidfds the next start ends them.
  EXPECT_THAT(ended_at_start(), HasSubstr("an earlier run left running (pid " + std::to_string(left) + ")"));
  EXPECT_TRUE(ended(left));
}

TEST_F(Leftovers, RecordsThatLeadNowhereAreDroppedQuietly) {
  const int stranger = engine_tree(new_mark());
  struct Case {
    const char* what;
    std::string record;
  };
  const Case cases[] = {
      {"its engines have ended", R"({"pid":1,"daemon":0,"mark":"0123456789abcdef0123456789abcdef"})"},
      {"not a record", "12345"},
      {"no mark", R"({"pid":1,"daemon":0,"mark":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(record_path(log_), c.record);
    EXPECT_EQ(ended_at_start(), "");
    EXPECT_FALSE(fs::exists(record_path(log_)));
  }
  EXPECT_TRUE(platform::process_exists(stranger));
  // No record at all: nothing is listed, nothing ended.
  EXPECT_EQ(ended_at_start(SidecarLane::asr), "");
}

TEST_F(Leftovers, EnginesOfADaemonThatStillRunsAreLeftAlone) {
  // A second daemon started on the same data folder (it will find the port taken and end) must
  // not end the engines of the one that serves. Here a shell stands for that one, with its engine
  // a shell of its own.
  const std::string mark = new_mark();
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "/bin/sh -c 'sleep 600 & wait' & wait"};
  options.env = {{std::string(kMarkVariable), mark}};
  auto daemon = platform::spawn(std::move(options));
  ASSERT_TRUE(daemon) << daemon.error();
  started_.push_back(daemon->pid());
  int engine = 0;
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (int pid : platform::processes_with_env(entry(mark))) {
          const auto info = platform::process_info(pid);
          if (info && info->parent_pid == daemon->pid() && info->name == "sh") engine = pid;
        }
        return engine != 0;
      }));
  write_record(log_, {static_cast<std::uint64_t>(engine), static_cast<std::uint64_t>(daemon->pid()), mark});

  EXPECT_EQ(ended_at_start(), "");
  EXPECT_TRUE(platform::process_exists(engine));
  EXPECT_TRUE(fs::exists(record_path(log_)));

  // Once that daemon is gone, its engine is an orphan and this run's own leftover.
  ASSERT_TRUE(daemon->kill());
  daemon->wait();
  EXPECT_THAT(ended_at_start(), HasSubstr("an earlier run left running (pid " + std::to_string(engine) + ")"));
  EXPECT_TRUE(ended(engine));
}

TEST_F(Leftovers, AnIdThatChangedHandsAfterTheListingIsLeftAlone) {
  // Between the listing and the kill the marked process goes and another takes its id. Here the
  // same id turns into another program without the mark in its environment, which is all the
  // check can tell of a new process.
  const std::string mark = new_mark();
  const fs::path go = dir_ / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "read line < '" + go.string() + "'; exec env -u " + std::string(kMarkVariable) + " sleep 600"};
  options.env = {{std::string(kMarkVariable), mark}};
  auto listed = platform::spawn(std::move(options));
  ASSERT_TRUE(listed) << listed.error();
  const int pid = listed->pid();
  started_.push_back(pid);
  ASSERT_TRUE(
      testing::eventually([&] { return platform::processes_with_env(entry(mark)) == std::vector<int>{pid}; }));
  write_record(log_, {static_cast<std::uint64_t>(pid), 0, mark});

  std::vector<int> seen;
  ::testing::internal::CaptureStdout();
  end_leftovers(data_, SidecarLane::tts, [&](int candidate) {
    seen.push_back(candidate);
    write_text(go, "now\n");
    EXPECT_TRUE(testing::eventually(
        [&] {
          const auto info = platform::process_info(candidate);
          return info && info->name == "sleep" && !platform::has_env(candidate, entry(mark));
        }));
  });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(seen, std::vector<int>{pid});
  EXPECT_TRUE(platform::process_exists(pid)) << "the process that took the id was ended";
  EXPECT_NE(state_of(pid), 'T') << "and it was left as it was, not stopped";
  EXPECT_FALSE(fs::exists(record_path(log_)));
}

}  // namespace
}  // namespace dozez::sidecar

// The orderly shutdown with handed-in steps: the order of its steps and lines, the three ways a
// managed Fulcrum ends, the one exit of two overlapping shutdowns, the wait for running acts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autostop/shutdown.hpp"
#include "fakes/run_for.hpp"
#include "platform/process.hpp"
#include "runtime/act_gate.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace dozez::autostop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every sleep; `instant` ones return at once and move this clock's time on, the others
// wait for real.
class RecordingClock final : public runtime::Clock {
 public:
  // With `instant` true the 30 s wait and the polls cost the test no real time. With false the
  // clock is real and the sleeps are only recorded on the way.
  explicit RecordingClock(bool instant) : instant_(instant) {}
  // An instant clock stands still but for its sleeps: a sleep is recorded as long as it was asked
  // for, however long the machine took between the reading and the sleep.
  time_point now() const override { return (instant_ ? start_ : std::chrono::steady_clock::now()) + offset(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    // Worked out before the lock is taken: now() locks the same mutex through offset(), and
    // std::mutex must not be locked twice by one thread.
    const auto d = deadline - now();
    {
      std::lock_guard lock(mutex_);
      // The cast cuts off fractions, so half a millisecond is added first to round to the nearest
      // one. On the real clock a sleep of 400 ms may measure 399.8 ms by now; 400.3 is cut to 400,
      // where a bare cast would record 399.
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d + 500us));
      if (instant_) offset_ += d;
    }
    // The guard's block has ended by now, so the mutex is not held across the suspension, after
    // which the coroutine may go on in another thread.
    if (!instant_) co_await runtime::steady_clock()->sleep_until(std::chrono::steady_clock::now() + d);
  }
  // Returns a copy made under the lock, since the test reads it while the runtime's threads may
  // still be adding sleeps.
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  duration offset() const {
    std::lock_guard lock(mutex_);
    return offset_;
  }
  const bool instant_;
  // The fixed base of the instant clock: its time is this reading plus the sleeps so far.
  const time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  duration offset_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

enum class Fulcrum { NeverCreated, EmptySlot, Obeys, Ignores, AdminFails, NoAdmin };

struct Case {
  const char* name;
  Fulcrum fulcrum;
  std::string fulcrum_line;  // after the reason line
  // The final 400 ms sleep is not counted here, and -1 leaves the number unchecked. The 20 of the
  // ignored stop make 20 × 300 ms = 6 s of polling.
  int poll_sleeps;           // 300 ms sleeps
};

class ShutdownTest : public ::testing::Test {
 protected:
  // copy_file throws when the target exists, so each case needs a folder of its own. The
  // permissions make the copied script executable.
  static void install(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all);
  }

  // Locked because the steps run on the runtime's threads, while the tests record and read from
  // their own.
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
  }

  // Builds steps that only write down that they were called. They hold `this`, so a Shutdown made
  // from them must be done before the fixture goes. The slot and the admin tool are read from the
  // fixture at the time of the call, not fixed here.
  ShutdownSteps steps(std::shared_ptr<runtime::Clock> clock) {
    ShutdownSteps s;
    s.stop_mining = [this](MiningSwitch stored) -> boost::asio::awaitable<void> {
      record(stored == MiningSwitch::off ? "mining off" : "mining kept");
      co_return;
    };
    // Each lane is told why the daemon stops, for its console line.
    s.stop_tts = [this](std::string reason) -> boost::asio::awaitable<void> {
      record("tts stopped (" + reason + ")");
      co_return;
    };
    s.stop_asr = [this](std::string reason) -> boost::asio::awaitable<void> {
      record("asr stopped (" + reason + ")");
      co_return;
    };
    s.end_streams = [this] { record("streams ended"); };
    // Does not end the process, so run() returns and the test can check what came before the exit.
    s.exit = [this](int status) { record("exit " + std::to_string(status)); };
    s.clock = std::move(clock);
    s.fulcrum_slot = [this]() { return slot_; };
    // Points into admin_ itself, so the pointer holds only until admin_ is reset for the next
    // case.
    s.fulcrum_admin = [this]() -> const fulcrum::FulcrumAdminInfo* { return admin_ ? &*admin_ : nullptr; };
    s.acts = &acts_;
    return s;
  }

  // The Fulcrum stand-in of a case in the test's folder; its pid, or 0.
  int prepare(Fulcrum kind) {
    const fs::path fakes = fs::path(DOZEZ_TEST_DATA) / "fulcrum";
    here_ = dir_.path() / std::to_string(++cases_);
    fs::create_directories(here_);
    if (kind == Fulcrum::NeverCreated) return 0;
    // From here the slot exists; EmptySlot stops with no child in it, which differs from the null
    // slot of NeverCreated.
    slot_ = &managed_;
    if (kind == Fulcrum::EmptySlot) return 0;
    platform::SpawnOptions options;
    if (kind == Fulcrum::Obeys) {
      install(fakes / "fake_fulcrum.sh", here_ / "Fulcrum");
      install(fakes / "fake_fulcrum_admin.sh", here_ / "FulcrumAdmin");
      options.program = here_ / "Fulcrum";
      options.args = {"fulcrum.conf"};
    } else {
      // Ends at once when killed: nothing of it outlives the test.
      options.program = "sleep";
      options.args = {"60"};
      const char* admin = kind == Fulcrum::Ignores ? "fake_fulcrum_admin_ignores.sh" : "fake_fulcrum_admin.sh";
      install(fakes / admin, here_ / "FulcrumAdmin");
    }
    if (kind != Fulcrum::NoAdmin) admin_ = fulcrum::FulcrumAdminInfo{here_ / "FulcrumAdmin", 8001};
    auto child = platform::spawn(std::move(options));
    EXPECT_TRUE(child.has_value());
    // Read before the child is moved into the slot; the tests need the pid after the shutdown has
    // taken the child out again.
    const int pid = child->pid();
    managed_.child = std::move(*child);
    if (kind == Fulcrum::Obeys) {
      EXPECT_TRUE(testing::eventually([&] { return fs::exists(here_ / "fulcrum.pid"); }));
    }
    return pid;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  fs::path here_;  // the folder of one case
  int cases_ = 0;
  fulcrum::ManagedFulcrum managed_;
  fulcrum::ManagedFulcrum* slot_ = nullptr;
  std::optional<fulcrum::FulcrumAdminInfo> admin_;
  runtime::ActGate acts_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(ShutdownTest, StepsLinesAndTheFulcrumOutcomeInOrder) {
  // The polls belong to an admin stop that was accepted: 20 when it is ignored, none when the tool
  // fails or is missing. The obeyed stop runs on the real clock, so its number of polls depends on
  // the machine.
  const Case cases[] = {
      {"no Fulcrum launched", Fulcrum::NeverCreated, "", 0},
      {"the slot is empty", Fulcrum::EmptySlot, "", 0},
      {"the admin stop is obeyed", Fulcrum::Obeys, "dozez: Fulcrum stopped gracefully\n", -1},
      {"the admin stop is ignored", Fulcrum::Ignores, "dozez: Fulcrum stopped\n", 20},
      {"the admin tool fails", Fulcrum::AdminFails, "dozez: Fulcrum stopped\n", 0},
      {"no admin tool", Fulcrum::NoAdmin, "dozez: Fulcrum stopped\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // One fixture serves all the cases, so what the last one left has to be cleared. managed_ is
    // not reset here; each shutdown must have emptied it, which is checked below.
    events_.clear();
    admin_.reset();
    slot_ = nullptr;
    const int pid = prepare(c.fulcrum);
    // The obeyed stop needs real time for the stand-in to exit.
    auto clock = std::make_shared<RecordingClock>(c.fulcrum != Fulcrum::Obeys);
    Shutdown shutdown(steps(clock));

    ::testing::internal::CaptureStdout();
    fakes::run_for(rt_, shutdown.run("the browser closed", MiningSwitch::off));
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "dozez: autostop — the browser closed. Shutting down gracefully…\n" + c.fulcrum_line);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"mining off", "tts stopped (the browser closed)",
                                        "asr stopped (the browser closed)", "streams ended", "exit 0"}));
    const auto sleeps = clock->sleeps();
    ASSERT_FALSE(sleeps.empty());
    // Whatever became of Fulcrum, the last sleep before the exit is 400 ms.
    EXPECT_EQ(sleeps.back(), 400ms);
    if (c.poll_sleeps >= 0) {
      // One more for the closing 400 ms: 21 sleeps for the ignored stop, 1 where nothing is
      // polled. The loop below stops short of that last one.
      EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(c.poll_sleeps) + 1);
      for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 300ms);
    }
    EXPECT_FALSE(managed_.child.has_value());  // taken out of the slot
    // A pid of 0 means the case started no process.
    if (pid > 0) {
      EXPECT_TRUE(testing::eventually([&] { return !platform::process_exists(pid); }));
    }
    if (c.fulcrum == Fulcrum::Obeys || c.fulcrum == Fulcrum::Ignores) {
      std::ifstream args(here_ / "admin.args");
      std::string line;
      std::getline(args, line);
      EXPECT_EQ(line, "-p 8001 stop");
    }
  }
}

// Both runs share one Shutdown, one slot and one child. Whichever comes second must find the stop
// and the exit already taken, and still return.
TEST_F(ShutdownTest, TwoShutdownsAtOnceStopFulcrumOnceAndExitOnce) {
  const int pid = prepare(Fulcrum::Ignores);
  auto clock = std::make_shared<RecordingClock>(true);
  Shutdown shutdown(steps(clock));
  std::atomic<int> done = 0;
  ::testing::internal::CaptureStdout();
  // The reason is taken by value, so it lives in the coroutine and not in a temporary of the
  // caller. The lambda itself has to outlive both coroutines, which the wait for done == 2 sees
  // to.
  auto one = [&](std::string reason) -> boost::asio::awaitable<void> {
    co_await shutdown.run(std::move(reason), MiningSwitch::off);
    ++done;
  };
  runtime::spawn(rt_.executor(), one("the browser closed"), "first");
  runtime::spawn(rt_.executor(), one("self-update restart"), "second");
  ASSERT_TRUE(testing::eventually([&] { return done.load() == 2; }));
  const std::string out = ::testing::internal::GetCapturedStdout();

  const auto all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "exit 0"), 1);
  EXPECT_EQ(shutdown.exits(), 1);
  std::size_t fulcrum_lines = 0;
  // Moves on one character after each hit, so a second line would be counted too.
  for (std::size_t at = out.find("Fulcrum stopped"); at != std::string::npos; at = out.find("Fulcrum stopped", at + 1))
    ++fulcrum_lines;
  EXPECT_EQ(fulcrum_lines, 1u);
  // Stopping and exiting once does not silence the other caller: its reason is still printed.
  EXPECT_NE(out.find("dozez: autostop — self-update restart. Shutting down gracefully…\n"), std::string::npos);
  EXPECT_TRUE(testing::eventually([&] { return !platform::process_exists(pid); }));
}

// An act between its broadcast and its record when the stop comes: no act starts any more, the
// one under way finishes before anything else stops, and the exit follows.
TEST_F(ShutdownTest, TheExitWaitsForTheActUnderWayAndLetsNoNewOneStart) {
  // Taken before the shutdown starts, so the gate has one act to wait for.
  auto act = acts_.enter();
  ASSERT_TRUE(act);
  // The real clock matters here: an instant one would jump over the 30 s wait and leave the act
  // behind.
  Shutdown shutdown(steps(std::make_shared<RecordingClock>(false)));
  std::atomic<bool> done = false;
  auto run = [&]() -> boost::asio::awaitable<void> {
    co_await shutdown.run("SIGTERM received", MiningSwitch::keep);
    done = true;
  };
  ::testing::internal::CaptureStdout();
  runtime::spawn(rt_.executor(), run(), "the shutdown");
  // The gate closes before the wait for the act begins, so this can be seen while the shutdown is
  // still held up.
  ASSERT_TRUE(testing::eventually([&] { return acts_.closed(); }));
  EXPECT_FALSE(acts_.enter()) << "a new act is refused";
  // Real time in which a step that did not wait would show up in the events.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events().empty()) << "nothing stops while the act runs";
  // Recorded before the act is let go, so it must stand ahead of every step of the shutdown in the
  // list below.
  record("act recorded");
  act.reset();
  ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "dozez: autostop — SIGTERM received. Shutting down gracefully…\n"
            "dozez: waiting up to 30 s for 1 on-chain act to finish broadcast and record…\n");
  EXPECT_EQ(events(), (std::vector<std::string>{"act recorded", "mining kept", "tts stopped (SIGTERM received)",
                                                "asr stopped (SIGTERM received)", "streams ended", "exit 0"}));
}

// Neither act is let go before the shutdown ends, so the wait has to run out. On the instant clock
// its 30 s pass at once.
TEST_F(ShutdownTest, AnActThatOutlivesTheWaitIsLeftBehind) {
  auto first = acts_.enter();
  auto second = acts_.enter();
  auto clock = std::make_shared<RecordingClock>(true);
  Shutdown shutdown(steps(clock));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  fakes::run_for(rt_, shutdown.run("the node went away", MiningSwitch::off));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("waiting up to 30 s for 2 on-chain acts"), std::string::npos);
  EXPECT_EQ(err, "dozez: 2 on-chain acts still running after 30 s — stopping without them\n");
  // The wait for the acts is the first sleep, ahead of the closing pause.
  EXPECT_EQ(clock->sleeps().front(), 30s);
  // Running out of time does not cancel the exit; it is still the last step.
  EXPECT_EQ(events().back(), "exit 0");
}

// Calls the free function shutdown(), not a Shutdown built by the test. This works only while
// nothing in the same process has run autostop::init before it.
TEST(ShutdownInstall, TheDaemonShutdownBeforeItsStepsIsFatal) {
  runtime::Runtime rt(1);
  try {
    // block_on passes the coroutine's exception on to this thread, where the catch below can read
    // its text.
    rt.block_on(shutdown("the browser closed", MiningSwitch::off));
    FAIL() << "no fatal error";
  } catch (const runtime::FatalError& e) {
    EXPECT_STREQ(e.what(), "autostop::init must run at boot");
  }
}

}  // namespace
}  // namespace dozez::autostop

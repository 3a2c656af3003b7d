// The autostop watchdog on a hand-moved clock: when each watch asks for the shutdown, and when
// it does not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "autostop/watchdog.hpp"
#include "fakes/fake_node.hpp"
#include "fakes/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::autostop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The manual clock, counting the sleeps begun: one per watchdog cycle.
class CountingClock final : public runtime::Clock {
 public:
  time_point now() const override { return clock.now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    ++sleeps;
    return clock.sleep_until(deadline);
  }
  fakes::ManualClock clock;
  std::atomic<int> sleeps = 0;
};

class Watchdog : public ::testing::Test {
 protected:
  void TearDown() override { rt_.stop(); }

  // Starts the watchdog; it sleeps its first period (5 s unless given) when this returns.
  void start(bool browser, bool node, std::optional<WatchdogContext> given = std::nullopt) {
    start_ = clock_->now();
    WatchdogContext context = given.value_or(WatchdogContext{});
    context.clock = clock_;
    context.node_answers = [this]() -> boost::asio::awaitable<bool> {
      std::lock_guard lock(mutex_);
      ++node_checks_;
      bool up = false;
      if (!node_script_.empty()) {
        up = node_script_.front();
        node_script_.pop_front();
      }
      co_return up;
    };
    context.shutdown = [this](std::string reason) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      reason_ = std::move(reason);
      at_ = clock_->now() - start_;
      co_return;
    };
    runtime::spawn(rt_.executor(), watchdog(browser, node, streams_, std::move(context)), "watchdog");
    ASSERT_TRUE(clock_->clock.wait_for_sleepers(1));
  }

  // One cycle of `d` (5 s unless the test stretches it); true when the watchdog went back to
  // sleep, false when it asked for the shutdown.
  bool cycle(std::chrono::milliseconds d = 5000ms) {
    const int before = clock_->sleeps.load();
    clock_->clock.advance(d);
    EXPECT_TRUE(eventually([&] {
      return (clock_->sleeps.load() > before && clock_->clock.sleepers() == 1) || reason().has_value();
    }));
    return !reason().has_value();
  }

  // Cycles until the shutdown or `most` cycles; the seconds from start at the shutdown.
  std::optional<std::chrono::seconds> run_cycles(int most) {
    for (int i = 0; i < most; ++i) {
      if (!cycle()) return std::chrono::duration_cast<std::chrono::seconds>(at_);
    }
    return std::nullopt;
  }

  std::optional<std::string> reason() {
    std::lock_guard lock(mutex_);
    return reason_;
  }

  runtime::Runtime rt_{2};
  std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
  std::shared_ptr<runtime::OpenCount> streams_ = std::make_shared<runtime::OpenCount>();
  std::mutex mutex_;
  std::deque<bool> node_script_;
  int node_checks_ = 0;
  std::optional<std::string> reason_;
  runtime::Clock::duration at_{};
  runtime::Clock::time_point start_;
};

TEST_F(Watchdog, ABrowserThatNeverConnectsNeverStopsTheDaemon) {
  start(true, false);
  EXPECT_EQ(run_cycles(200), std::nullopt);  // over 16 minutes
}

TEST_F(Watchdog, AClosedStreamStopsTheDaemonAtTheFirstCheckTwentyFiveWholeSecondsLater) {
  start(true, false);
  streams_->enter();
  ASSERT_TRUE(cycle());  // 5 s: seen
  streams_->leave();
  ASSERT_TRUE(cycle());  // 10 s: zero from here
  EXPECT_EQ(run_cycles(10), std::chrono::seconds(35));
  EXPECT_EQ(reason(), "the browser closed");
}

TEST_F(Watchdog, TwentyFourPointNineSecondsAtZeroAreNotEnough) {
  start(true, false);
  streams_->enter();
  ASSERT_TRUE(cycle());
  streams_->leave();
  ASSERT_TRUE(cycle());          // zero since here (t0)
  ASSERT_TRUE(cycle(9900ms));    // t0 + 9.9
  ASSERT_TRUE(cycle());          // t0 + 14.9
  ASSERT_TRUE(cycle());          // t0 + 19.9
  ASSERT_TRUE(cycle());          // t0 + 24.9: 24 whole seconds
  EXPECT_FALSE(cycle());         // t0 + 29.9
  EXPECT_EQ(reason(), "the browser closed");
}

TEST_F(Watchdog, AStreamReopenedWithinTheGraceStartsTheCountAgainAtTheNextClose) {
  start(true, false);
  streams_->enter();
  ASSERT_TRUE(cycle());  // 5
  streams_->leave();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cycle());  // 10 .. 25 at zero
  streams_->enter();                                  // reopened 20 s after the close, twice
  streams_->enter();
  ASSERT_TRUE(cycle());  // 30
  streams_->leave();
  streams_->leave();
  EXPECT_EQ(run_cycles(20), std::chrono::seconds(60));  // zero from 35
}

// A browser visit of one second, between two looks: no look finds the stream open.
TEST_F(Watchdog, AVisitBetweenTwoLooksArmsTheBrowserWatch) {
  start(true, false);
  ASSERT_TRUE(cycle());  // 5: nothing yet
  clock_->clock.advance(1s);
  streams_->enter();  // 6
  clock_->clock.advance(1s);
  streams_->leave();           // 7
  ASSERT_TRUE(cycle(3000ms));  // 10: the visit is seen, zero from here
  EXPECT_EQ(run_cycles(10), std::chrono::seconds(35));  // 28 s after the close
  EXPECT_EQ(reason(), "the browser closed");
}

TEST_F(Watchdog, AVisitBetweenTwoLooksDuringTheGraceStartsItAgain) {
  start(true, false);
  streams_->enter();
  ASSERT_TRUE(cycle());  // 5: seen
  streams_->leave();
  ASSERT_TRUE(cycle());  // 10: zero from here
  ASSERT_TRUE(cycle());  // 15
  ASSERT_TRUE(cycle());  // 20
  streams_->enter();     // a short visit before the next look
  streams_->leave();
  EXPECT_EQ(run_cycles(10), std::chrono::seconds(50));  // zero from 25
}

TEST_F(Watchdog, ANodeDownFromTheStartStopsTheDaemonAtAboutThirtySeconds) {
  start(false, true);
  EXPECT_EQ(run_cycles(20), std::chrono::seconds(30));
  EXPECT_EQ(reason(), "the node went away");
  EXPECT_EQ(node_checks_, 6);
}

TEST_F(Watchdog, OneAnswerClearsTheFailuresAndALaterFailureCountsFromItself) {
  node_script_ = {false, false, true};  // 5, 10 fail; 15 answers; 20 on fail
  start(false, true);
  EXPECT_EQ(run_cycles(20), std::chrono::seconds(45));
  EXPECT_EQ(reason(), "the node went away");
}

TEST_F(Watchdog, TheNodeWatchRunsAfterTheBrowserWatchOfTheSameCycle) {
  node_script_.assign(100, true);
  start(true, true);
  streams_->enter();
  ASSERT_TRUE(cycle());
  streams_->leave();
  EXPECT_EQ(run_cycles(10), std::chrono::seconds(35));
  EXPECT_EQ(reason(), "the browser closed");
  EXPECT_EQ(node_checks_, 6);  // not asked in the cycle that shut down
}

TEST_F(Watchdog, TheNodeCheckFindsTheNodeAfreshEachTime) {
  testing::TempDir dir;
  fakes::FakeNode node;
  node.answer("getblockcount", fakes::NodeAnswer::result(812345));
  const auto conf = dir.path() / "bitcoin.conf";
  {
    std::ofstream out(conf);
    out << "rpcuser=rpcuser\nrpcpassword=rpcpass\nrpcport=" << node.port() << "\n";
  }
  testing::ScopedEnv where("VESKS_NODE_CONF", conf.string());
  EXPECT_TRUE(rt_.block_on(node_answers()));
  node.answer("getblockcount", fakes::NodeAnswer::error(-28, "Loading block index..."));
  EXPECT_FALSE(rt_.block_on(node_answers()));
  node.answer("getblockcount", fakes::NodeAnswer::result(nullptr));  // any result counts
  EXPECT_TRUE(rt_.block_on(node_answers()));
  std::filesystem::remove(conf);
  EXPECT_FALSE(rt_.block_on(node_answers()));
  EXPECT_EQ(node.methods().size(), 3u);
}

TEST_F(Watchdog, AShorterPeriodAndGraceAreKeptAsGiven) {
  WatchdogContext context;
  context.check_period = 1000ms;
  context.gone_for = 5000ms;
  node_script_.assign(100, true);
  start(true, true, context);
  streams_->enter();
  ASSERT_TRUE(cycle(1000ms));  // 1 s: seen
  streams_->leave();
  ASSERT_TRUE(cycle(1000ms));  // 2 s: zero from here
  ASSERT_TRUE(cycle(1900ms));  // 3.9 s
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycle(1000ms));  // up to 6.9 s: 4.9 s at zero
  EXPECT_FALSE(cycle(1000ms));
  EXPECT_EQ(at_, 7900ms);
  EXPECT_EQ(reason(), "the browser closed");
  EXPECT_EQ(node_checks_, 6);
}

TEST(WatchdogPeriod, VesksAutostopPeriodMsShortensTheCheckWithinItsRangeOnly) {
  const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 5000ms}, {"1000", 1000ms}, {"1", 1ms},      {"5000", 5000ms}, {"5001", 5000ms},
      {"0", 5000ms},          {"-5", 5000ms},   {"", 5000ms},     {" 100", 5000ms}, {"100ms", 5000ms},
      {"1e3", 5000ms},        {"99999999999", 5000ms},
  };
  for (const auto& [value, period] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    testing::ScopedEnv env("VESKS_AUTOSTOP_PERIOD_MS", value);
    EXPECT_EQ(check_period(), period);
  }
}

struct ModeCase {
  const char* autostop;
  const char* chain;
  std::optional<std::string> line;
};

TEST_F(Watchdog, TheStartLineAndTaskFollowTheMode) {
  const ModeCase cases[] = {
      {nullptr, "node", std::nullopt},
      {"node", "electrum", std::nullopt},
      {" 1 ", "node", "dozez: autostop enabled (browser=true, node=true)\n"},
      {"browser", "node", "dozez: autostop enabled (browser=true, node=false)\n"},
      {"all", "electrum", "dozez: autostop enabled (browser=true, node=false)\n"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.autostop ? c.autostop : "(unset)");
    testing::TempDir data;
    testing::ScopedEnv autostop("VESKS_AUTOSTOP", c.autostop ? std::optional<std::string>(c.autostop) : std::nullopt);
    testing::ScopedEnv chain("VESKS_CHAIN", c.chain);
    auto clock = std::make_shared<fakes::ManualClock>();
    WatchdogContext context;
    context.clock = clock;
    context.node_answers = []() -> boost::asio::awaitable<bool> { co_return true; };
    context.shutdown = [](std::string) -> boost::asio::awaitable<void> { co_return; };
    ::testing::internal::CaptureStdout();
    const bool started = start_watchdog(rt_.executor(), streams_, data.path(), std::move(context));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, c.line.has_value());
    EXPECT_EQ(out, c.line.value_or(""));
    if (started) {
      EXPECT_TRUE(clock->wait_for_sleepers(1));
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(clock->sleepers(), 0u);
    }
  }
}

}  // namespace
}  // namespace dozez::autostop

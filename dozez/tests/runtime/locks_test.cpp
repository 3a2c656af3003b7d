/*
 * Checks a thread mutex that is poisoned when an exception leaves its holder, a slot that is
 * initialised once, and a coroutine mutex that stays held across suspensions. Locks are released
 * by their guards' destructors, so the scope of each guard decides what the next step finds.
 * Misuse of the first two surfaces as FatalError, which fatal_text turns into a string to compare.
 * The coroutine tests run inside run_for and leave counters or an order behind to be checked.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/manual_clock.hpp"
#include "fakes/run_for.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/named_mutex.hpp"
#include "runtime/once.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/generous_wait.hpp"

using namespace dozez::runtime;
using dozez::fakes::run_for;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Returns the message of the FatalError that fn throws, or a marker text that no test expects.
// Other exceptions pass through to the caller.
std::string fatal_text(auto&& fn) {
  try {
    fn();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "<no fatal error>";
}

}  // namespace

TEST(NamedMutex, ExceptionThroughHolderPoisonsOnlyThatLock) {
  NamedMutex<std::vector<int>> worlds("worlds lock");
  NamedMutex<std::string> seed("seed lock", "phrase");

  // The guard is a temporary that dies at the end of the statement, so the lock is free again for
  // the block below.
  worlds.lock()->push_back(1);  // a normal release leaves it healthy
  EXPECT_THROW(
      {
        auto held = worlds.lock();
        held->push_back(2);
        throw std::runtime_error("boom");
      },
      std::runtime_error);

  EXPECT_TRUE(worlds.poisoned());
  const std::string text = fatal_text([&] { worlds.lock(); });
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the lock's name.
  EXPECT_EQ(text.rfind("worlds lock", 0), 0u) << text;
  // It stays poisoned for every later taker.
  EXPECT_EQ(fatal_text([&] { worlds.lock(); }).rfind("worlds lock", 0), 0u);
  // This way of taking the lock reports the poison as an empty result and does not throw.
  EXPECT_FALSE(worlds.lock_unless_poisoned().has_value());

  EXPECT_FALSE(seed.poisoned());
  EXPECT_EQ(*seed.lock(), "phrase");
  EXPECT_TRUE(seed.lock_unless_poisoned().has_value());
}

TEST(NamedMutex, HoldingDuringAnotherUnwindDoesNotPoison) {
  // A destructor that runs while an unrelated exception unwinds takes and releases the lock
  // normally; only an exception leaving the holder itself poisons.
  NamedMutex<int> active("active lock", 0);
  // Its destructor takes the lock while an exception is already in flight. A guard that asked only
  // whether one exists, and not whether it began during the hold, would poison the lock here.
  struct TouchOnUnwind {
    NamedMutex<int>& m;
    ~TouchOnUnwind() { ++*m.lock(); }
  };
  EXPECT_THROW(
      {
        TouchOnUnwind touch{active};
        throw std::runtime_error("elsewhere");
      },
      std::runtime_error);
  EXPECT_FALSE(active.poisoned());
  // The 1 shows that the destructor really took the lock during the unwind.
  EXPECT_EQ(*active.lock(), 1);
}

TEST(NamedMutex, MovedGuardReleasesOnceAndExcludesOtherThreads) {
  NamedMutex<long> counter("counter lock", 0);
  {
    auto first = counter.lock();
    // Both guards are destroyed at the end of this scope, but only the one moved into may release
    // the lock.
    auto moved = std::move(first);
    *moved += 1;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto held = counter.lock();
        *held = *held + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 1 from the moved guard plus 4 × 20000. The increments are a plain read and write, so two
  // holders at once could lose some and leave a smaller total.
  EXPECT_EQ(*counter.lock(), 80001);
  EXPECT_FALSE(counter.poisoned());
}

TEST(Once, GetterIsFatalBeforeInitAndInitRunsOnce) {
  struct Registry {
    // Counts constructions, so a losing init that still built a Registry would show.
    explicit Registry(int v, std::atomic<int>& built) : value(v) { ++built; }
    int value;
  };
  std::atomic<int> built{0};
  Once<Registry> sidecars("sidecar::init");
  EXPECT_FALSE(sidecars.ready());
  EXPECT_EQ(fatal_text([&] { sidecars.get(); }), "sidecar::init must run at boot");

  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      if (sidecars.init(t, built)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(built.load(), 1);
  // Any of the eight threads may win, so the value is read and not assumed. The later 99 lies
  // outside 0 to 7, so a replacement could not go unnoticed.
  const int first = sidecars.get().value;
  EXPECT_FALSE(sidecars.init(99, built));
  EXPECT_EQ(sidecars.get().value, first);
}

TEST(AsyncMutex, ExcludesAcrossSuspensionOnManyThreads) {
  Runtime rt(4);
  AsyncMutex m;
  // inside counts the workers holding the lock now, and most keeps the highest such count.
  std::atomic<int> inside{0}, most{0}, done{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto held = co_await m.lock();
      const int now = ++inside;
      int seen = most.load();
      // Raises most to now if it is larger. A failed exchange reloads seen, so the loop ends once
      // this or another worker has stored a value at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
      co_await pause.async_wait(asio::use_awaitable);  // still holding
      --inside;
    }
    ++done;
  };
  run_for(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) spawn(ex, worker(), "worker");
    asio::steady_timer poll(ex);
    // The spawned workers refer to this test's locals, so the body must not return before all 20
    // are done. It polls with a timer to leave the I/O thread free.
    while (done.load() < 20) {
      poll.expires_after(2ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(most.load(), 1);
}

TEST(AsyncMutex, TimedOutWaiterLeavesNoTraceBehind) {
  Runtime rt(2);
  AsyncMutex m;
  run_for(rt, [&]() -> asio::awaitable<void> {
    auto held = m.try_lock();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
    auto waited = co_await with_timeout(m.lock(), 20ms);
    EXPECT_FALSE(waited.has_value());
    // If the release went to the waiter that timed out, nobody would ever unlock it and the next
    // wait would expire.
    held.reset();
    // The abandoned waiter must not have been handed the lock.
    auto again = co_await with_timeout(m.lock(), dozez::testing::kGenerousWait);
    EXPECT_TRUE(again.has_value());
  }());
}

// First come, first served: waiters parked one after another get the lock in that order, a
// newcomer arriving as it is released queues behind them, and a waiter that gives up leaves the
// queue without holding up the rest. One thread, so every step happens in a known order.
TEST(AsyncMutex, GrantsTheLockInArrivalOrder) {
  Runtime rt(1);
  dozez::fakes::ManualClock clock;
  AsyncMutex m;
  std::vector<std::string> order;
  // A plain int and vector are enough, since all the coroutines here run on the runtime's single
  // thread.
  int finished = 0;
  run_for(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Lets every coroutine that is ready run up to its next suspension.
    auto settle = [&]() -> asio::awaitable<void> {
      // Each post goes behind the handlers already queued, so eight rounds also let short chains
      // of follow-up handlers run.
      for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
    };
    auto waiter = [&](std::string name) -> asio::awaitable<void> {
      auto held = co_await m.lock();
      order.push_back(name);
      co_await settle();  // held across suspensions: nobody may slip in meanwhile
      ++finished;
    };
    auto quitter = [&]() -> asio::awaitable<void> {
      // The deadline is on the manual clock, so it cannot pass until advance is called below.
      auto held = co_await with_deadline(clock, m.lock(), clock.now() + 1s);
      order.push_back(held ? "quitter held it" : "quitter gave up");
      ++finished;
    };

    auto held = m.try_lock();
    EXPECT_TRUE(held.has_value());
    for (const char* name : {"w1", "w2", "quitter", "w3", "w4", "w5"}) {
      // The std::string makes this a comparison of text; two const char pointers would compare
      // addresses.
      spawn(ex, name == std::string("quitter") ? quitter() : waiter(name), name);
      co_await settle();  // parked before the next one arrives
    }
    // Moves past the quitter's 1 s deadline. The other waiters have none and stay parked.
    clock.advance(2s);
    while (finished < 1) co_await asio::post(ex, asio::use_awaitable);

    held.reset();
    // Nothing has suspended since the release, so w1 has not run yet; the lock must already be
    // kept for it.
    EXPECT_FALSE(m.try_lock().has_value()) << "a newcomer took the lock ahead of its waiters";
    spawn(ex, waiter("newcomer"), "newcomer");
    while (finished < 7) co_await asio::post(ex, asio::use_awaitable);
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"quitter gave up", "w1", "w2", "w3", "w4", "w5",
                                             "newcomer"}));
  // Each waiter counts itself finished just before its guard is destroyed, with no suspension
  // between, so the lock is free once the count reaches 7: the quitter, w1 to w5 and the newcomer.
  EXPECT_TRUE(m.try_lock().has_value());
}

/*
 * Exercises two channels from both plain threads and coroutines: a broadcast that gives every
 * subscriber its own view of the values sent and drops the oldest for one that lags, and a bounded
 * queue whose producers wait for room. Coroutine bodies run through run_for on a Runtime, while a
 * std::thread or std::async stands in for the other side where something must block or be woken
 * from outside. Waits meant to expire use 20 or 30 ms; most coroutine waits meant to succeed are
 * bounded by kGenerousWait, so a lost wake-up there fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <stop_token>
#include <thread>
#include <vector>

#include "fakes/run_for.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/generous_wait.hpp"

using namespace dozez::runtime;
using dozez::fakes::run_for;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Takes only what is already kept: the first empty try_recv ends the loop, so it never waits for a
// later send.
std::vector<int> drain(Broadcast<int>::Subscriber& sub) {
  std::vector<int> got;
  while (auto v = sub.try_recv()) got.push_back(*v);
  return got;
}

}  // namespace

TEST(Broadcast, StalledSubscriberGetsTheNewest512InOrder) {
  Broadcast<int> events(512);
  auto stalled = events.subscribe();
  // The count returned is of subscribers, and it stays 1 after the ring overflows: lagging does
  // not unsubscribe anyone.
  for (int i = 0; i < 600; ++i) EXPECT_EQ(events.send(i), 1u);

  std::vector<int> expected(512);
  // 600 sends into 512 places push out the oldest 600 - 512 = 88 values, 0 to 87, so what is kept
  // runs from 88 to 599.
  std::iota(expected.begin(), expected.end(), 88);
  EXPECT_EQ(drain(stalled), expected);
  EXPECT_EQ(stalled.missed(), 88u);

  // Once caught up it sees the next value and misses nothing more.
  events.send(600);
  EXPECT_EQ(drain(stalled), std::vector<int>{600});
  // missed() is a running total, so draining does not reset it.
  EXPECT_EQ(stalled.missed(), 88u);
}

TEST(Broadcast, SubscribersSeeOnlyWhatIsSentAfterThemAndLeaveCleanly) {
  Broadcast<int> events(4);
  EXPECT_EQ(events.send(1), 0u);  // no one listens: dropped, never replayed
  auto early = events.subscribe();
  events.send(2);
  {
    auto late = events.subscribe();
    EXPECT_EQ(events.subscriber_count(), 2u);
    events.send(3);
    // The value 2 was sent before this subscription, so only 3 arrives. The end of the scope then
    // unsubscribes it and the count falls from 2 to 1.
    EXPECT_EQ(drain(late), std::vector<int>{3});
  }
  EXPECT_EQ(events.subscriber_count(), 1u);
  EXPECT_EQ(drain(early), (std::vector<int>{2, 3}));
}

TEST(Broadcast, FastSubscriberSeesEverythingWhileAStalledOneNeverHoldsTheSender) {
  Runtime rt(4);
  Broadcast<int> events(512);
  auto stalled = events.subscribe();
  auto fast = events.subscribe();
  constexpr int kCount = 5000;
  // Counts what the fast reader has taken; the sender thread paces itself by it.
  std::atomic<int> received{0};

  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      // Keep within the ring's room of the fast reader only; the stalled one is ignored.
      while (i - received.load() > 256) std::this_thread::yield();
      // At this point i is at most 256 ahead of received, so no more than 257 values are unread
      // after the send. That fits in the 512 places, which is why the fast reader can be required
      // to miss nothing.
      events.send(i);
    }
  });
  std::vector<int> got = run_for(rt, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    while (seen.size() < kCount) {
      seen.push_back(co_await fast.recv());
      ++received;
    }
    co_return seen;
  }());
  sender.join();

  std::vector<int> expected(kCount);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(fast.missed(), 0u);
  // Read only after the join, when the ring no longer changes: it holds 4488 to 4999.
  const auto kept = drain(stalled);
  ASSERT_EQ(kept.size(), 512u);
  EXPECT_EQ(kept.front(), kCount - 512);
  EXPECT_EQ(stalled.missed(), static_cast<std::uint64_t>(kCount - 512));
}

TEST(Broadcast, CancelledReceiveLosesNothing) {
  Runtime rt(2);
  Broadcast<int> events(8);
  auto sub = events.subscribe();
  run_for(rt, [&]() -> asio::awaitable<void> {
    // Nothing has been sent, so this wait can only expire. The abandoned receive must not consume
    // the 7 sent next.
    EXPECT_FALSE((co_await with_timeout(sub.recv(), 20ms)).has_value());
    events.send(7);
    EXPECT_EQ(co_await with_timeout(sub.recv(), dozez::testing::kGenerousWait), std::optional<int>(7));
  }());
}

TEST(Broadcast, ClosingEndsEverySubscriberAfterWhatIsKeptWhileSendersRemain) {
  Runtime rt(2);
  Broadcast<int> events(8);
  // A second sending handle stays alive throughout, so the end seen below comes from close() and
  // not from the last sender going away.
  const Broadcast<int> another_sender = events;
  auto sub = events.subscribe();
  // The outer optional is with_timeout's and the inner one is next()'s. An empty outer means the
  // wait expired; a filled outer with an empty inner, as here, means the channel ended.
  const std::optional<std::optional<int>> ended{std::optional<int>()};
  run_for(rt, [&]() -> asio::awaitable<void> {
    events.send(1);
    events.send(2);
    events.close();
    EXPECT_EQ(events.send(3), 0u) << "nothing is sent once closed";
    // What was kept is still read, then the end.
    EXPECT_EQ(co_await with_timeout(sub.next(), dozez::testing::kGenerousWait), std::optional<std::optional<int>>(1));
    EXPECT_EQ(co_await with_timeout(sub.next(), dozez::testing::kGenerousWait), std::optional<std::optional<int>>(2));
    EXPECT_EQ(co_await with_timeout(sub.next(), dozez::testing::kGenerousWait), ended);
  }());

  // A subscriber already waiting when the channel closes is woken.
  Broadcast<int> open(8);
  auto waiting = open.subscribe();
  run_for(rt, [&]() -> asio::awaitable<void> {
    asio::post(co_await asio::this_coro::executor, [&] { open.close(); });
    EXPECT_EQ(co_await with_timeout(waiting.next(), dozez::testing::kGenerousWait), ended);
    // Subscribing after the close still works, and the first next() reports the end.
    auto late = open.subscribe();
    EXPECT_EQ(co_await with_timeout(late.next(), dozez::testing::kGenerousWait), ended);
  }());
}

TEST(BoundedQueue, FullQueueRefusesWithoutTakingTheValue) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  EXPECT_TRUE(q.try_push(std::make_unique<int>(1)));
  EXPECT_TRUE(q.try_push(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  // std::move is only a cast, so a refused push leaves the pointer with the caller, who can offer
  // it again once there is room.
  EXPECT_FALSE(q.try_push(std::move(third)));
  ASSERT_NE(third, nullptr);  // still ours
  EXPECT_EQ(**q.try_pop(), 1);
  EXPECT_TRUE(q.try_push(std::move(third)));
  EXPECT_EQ(q.size(), 2u);
}

TEST(BoundedQueue, PushWaitsForRoomAndPopWaitsForAnItem) {
  Runtime rt(2);
  BoundedQueue<int> q(1);
  run_for(rt, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await q.push(1));
    // Full: a bounded wait gives up and leaves the queue as it was.
    EXPECT_FALSE((co_await with_timeout(q.push(2), 20ms)).has_value());
    EXPECT_EQ(q.size(), 1u);

    std::thread consumer([&] {
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(q.try_pop(), std::optional<int>(1));
    });
    // With one place, this push can finish only after the consumer's pop, so the join below has
    // almost nothing left to wait for.
    EXPECT_EQ(co_await with_timeout(q.push(3), dozez::testing::kGenerousWait), std::optional<bool>(true));
    consumer.join();

    std::thread producer([&] {
      std::this_thread::sleep_for(10ms);
      q.close();
    });
    EXPECT_EQ(co_await q.pop(), std::optional<int>(3));  // drained after close
    EXPECT_EQ(co_await q.pop(), std::nullopt);          // woken by close
    producer.join();
    EXPECT_FALSE(co_await q.push(4));
    EXPECT_FALSE(q.try_push(4));
  }());
}

TEST(BoundedQueue, ManyProducersDeliverEveryItemOnce) {
  Runtime rt(4);
  BoundedQueue<int> q(8);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<int> got = run_for(rt, [&]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    for (int p = 0; p < kProducers; ++p) {
      // The lambda captures nothing and takes q and p as parameters, because parameters are kept
      // in the coroutine frame. Captures would live in the temporary lambda, which is gone before
      // the coroutine ends.
      spawn(ex, [](BoundedQueue<int>& q, int p) -> asio::awaitable<void> {
        // Each producer has its own range: producer 2 pushes 1000 to 1499. Together they cover 0
        // to 1999 once.
        for (int i = 0; i < kEach; ++i) co_await q.push(p * kEach + i);
      }(q, p), "producer");
    }
    std::vector<int> seen;
    while (seen.size() < kProducers * kEach) seen.push_back(*co_await q.pop());
    co_return seen;
  }());
  // Producers interleave differently on each run, so only the sorted values can be compared; a
  // duplicate would displace an expected value.
  std::sort(got.begin(), got.end());
  std::vector<int> expected(kProducers * kEach);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
}

TEST(BoundedQueue, ABlockingPushWaitsOnItsThreadForRoomAStopOrTheClose) {
  Runtime rt(1);
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push_blocking(1));

  // A coroutine's pop makes room for the waiting thread.
  auto waiting = std::async(std::launch::async, [&] { return q.push_blocking(2); });
  // Still blocked after 30 ms. launch::async matters here, since a deferred call would report
  // deferred and not timeout.
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(run_for(rt, q.pop()), std::optional<int>(1));
  EXPECT_TRUE(waiting.get());

  // A stop frees it without pushing.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return q.push_blocking(3, stop.get_token()); });
  EXPECT_EQ(stopped.wait_for(30ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  // The one item is the 2 pushed by the first waiter; the stopped 3 was not added.
  EXPECT_EQ(q.size(), 1u);

  // So does the close.
  auto closed = std::async(std::launch::async, [&] { return q.push_blocking(4); });
  EXPECT_EQ(closed.wait_for(30ms), std::future_status::timeout);
  q.close();
  EXPECT_FALSE(closed.get());
  // Closing keeps what was accepted, so 2 can still be popped, and the refused 3 and 4 never
  // appear.
  EXPECT_EQ(q.try_pop(), std::optional<int>(2));
  EXPECT_EQ(q.try_pop(), std::nullopt);
}

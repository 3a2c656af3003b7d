#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes/run_for.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/descriptor_limit.hpp"
#include "support/eventually.hpp"

using namespace dozez::runtime;
using dozez::fakes::run_for;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(RunBlocking, RunsOffTheIoThreadsAndResumesOnThem) {
  Runtime rt(2);
  run_for(rt, [&]() -> asio::awaitable<void> {
    const auto io_thread = std::this_thread::get_id();
    std::thread::id job_thread;
    bool job_on_io = true;
    auto value = co_await run_blocking([&] {
      job_thread = std::this_thread::get_id();
      job_on_io = rt.context().get_executor().running_in_this_thread();
      return std::make_unique<std::string>("sealed");  // move-only results come back whole
    });
    EXPECT_EQ(*value, "sealed");
    EXPECT_NE(job_thread, io_thread);
    EXPECT_FALSE(job_on_io);
    EXPECT_TRUE(rt.context().get_executor().running_in_this_thread());
  }());
}

TEST(RunBlocking, PropagatesTheJobsException) {
  Runtime rt(2);
  run_for(rt, []() -> asio::awaitable<void> {
    int ran = 0;
    co_await run_blocking([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    try {
      co_await run_blocking([]() -> int { throw std::invalid_argument("bad passphrase cost"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bad passphrase cost");
    }
  }());
}

TEST(RunBlocking, DoesNotStallTheIoThreads) {
  // One I/O thread; a slow blocking job must not keep a timer on that thread from firing.
  Runtime rt(1);
  run_for(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> ticked{false};
    spawn(ex, [](std::atomic<bool>& t) -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      t = true;
    }(ticked), "tick");
    co_await run_blocking([&] {
      dozez::testing::eventually([&] { return ticked.load(); });
    });
    EXPECT_TRUE(ticked.load());
  }());
}

namespace {

// Waits on the pool for `release`, marks `done`, and hands a heap value back into the awaiting
// frame, which is what a freed frame would show.
asio::awaitable<void> await_blocking_job(std::atomic<bool>& started, std::shared_future<void> release,
                                         std::atomic<bool>& done) {
  auto value = co_await run_blocking([&] {
    started = true;
    release.wait();
    done = true;
    return std::string(4096, 'k');
  });
  ADD_FAILURE() << "resumed after the runtime was gone: " << value.size();
}

void wait_for(const std::atomic<bool>& flag) {
  ASSERT_TRUE(dozez::testing::eventually([&] { return flag.load(); }));
}

}  // namespace

TEST(RunBlocking, ARuntimeDestroyedMidJobWaitsForTheJobBeforeFreeingItsFrame) {
  std::atomic<bool> started{false}, done{false};
  std::promise<void> release;
  {
    Runtime rt(1);
    spawn(rt.executor(), await_blocking_job(started, release.get_future().share(), done), "job");
    wait_for(started);
    // Let the job end a little after the runtime began to go.
    std::thread([&release] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    }).detach();
  }
  EXPECT_TRUE(done.load()) << "the runtime went away while its job still ran";
}

TEST(RunBlocking, AJobOutlivingTheShutdownGraceFinishesAloneAndItsResultIsDropped) {
  detail::set_blocking_shutdown_grace(20ms);
  std::atomic<bool> started{false}, done{false};
  std::promise<void> release;
  const auto begun = std::chrono::steady_clock::now();
  {
    Runtime rt(2);
    spawn(rt.executor(), await_blocking_job(started, release.get_future().share(), done), "job");
    wait_for(started);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s) << "the grace was not honoured";
  EXPECT_FALSE(done.load());
  // The job ends after its context was destroyed: it must not post to it nor unwind the frame
  // through it (a crash, or a report under a sanitizer).
  release.set_value();
  wait_for(done);
  std::this_thread::sleep_for(50ms);
  detail::set_blocking_shutdown_grace(kBlockingShutdownGrace);
  // Later jobs still run normally.
  Runtime rt(1);
  run_for(rt, []() -> asio::awaitable<void> { EXPECT_EQ(co_await run_blocking([] { return 7; }), 7); }());
}

TEST(WithTimeout, GivesTheValueInTimeAndCancelsOnExpiry) {
  Runtime rt(2);
  run_for(rt, []() -> asio::awaitable<void> {
    auto quick = co_await with_timeout(
        []() -> asio::awaitable<int> {
          co_await sleep_for(1ms);
          co_return 42;
        }(),
        5s);
    EXPECT_EQ(quick, std::optional<int>(42));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await with_timeout(sleep_for(10s), 20ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the long wait was cancelled
    EXPECT_TRUE(co_await with_timeout(sleep_for(1ms), 5s));
  }());
}

TEST(WithTimeout, ARejectionComesBackAtOnceNotAtTheDeadline) {
  Runtime rt(2);
  run_for(rt, []() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    try {
      co_await with_timeout(
          []() -> asio::awaitable<int> {
            co_await sleep_for(1ms);
            throw std::runtime_error("refused");
          }(),
          30s);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "refused");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }());
}

TEST(Spawn, AFailedTaskEndsAloneWithAConsoleLine) {
  Runtime rt(1);
  testing::internal::CaptureStderr();
  run_for(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, []() -> asio::awaitable<void> {
      throw FatalError("seed lock is poisoned");
      co_return;
    }(), "the mirror loop");
    co_await sleep_for(30ms);
  }());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "dozez: the mirror loop failed: seed lock is poisoned\n");
  // The runtime still serves.
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
}

// A connection's coroutines run on its strand; an owner made there spawns beneath it.
TEST(Runtime, WithoutStrandFindsTheRuntimeBeneathAnyStrand) {
  Runtime rt(1);
  const asio::any_io_executor plain = rt.executor();
  EXPECT_EQ(without_strand(plain), plain);
  const asio::any_io_executor connection = asio::make_strand(rt.context());
  EXPECT_EQ(without_strand(connection), plain);
  // with_timeout inside a request runs its operation on a strand of its own over the connection's.
  const asio::any_io_executor deadline = asio::make_strand(connection);
  EXPECT_EQ(without_strand(deadline), plain);
}

TEST(Runtime, BlockOnRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.threads(), 2u);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    throw std::logic_error("x");
    co_return;
  }()),
               std::logic_error);
}

// A lane first used while the process has no descriptor to spare (a connection handed to it then)
// needs none: its timers and sockets work as on any other lane.
TEST(Runtime, EveryLaneTakesTimersAndSocketsWithNoDescriptorFree) {
  Runtime rt(4);
  const auto lanes = lanes_of(rt.context());
  ASSERT_EQ(lanes.size(), 4u);
  dozez::testing::DescriptorLimit limit;
  ASSERT_TRUE(limit.leave_none());
  for (asio::io_context* lane : lanes) {
    EXPECT_NO_THROW({
      asio::steady_timer timer(*lane);
      asio::ip::tcp::socket socket(*lane);
    });
  }
}

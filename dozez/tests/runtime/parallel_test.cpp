// Pieces of CPU work side by side on the blocking pool: each runs once, a throw reaches the
// caller, and callers that are themselves pool jobs finish even when they fill the pool.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/parallel.hpp"
#include "support/generous_wait.hpp"

namespace dozez::runtime {
namespace {

TEST(RunPieces, RunsEachPieceOnceAcrossThreads) {
  for (const unsigned threads : {1u, 3u, 16u}) {
    std::vector<std::atomic<int>> ran(1000);
    run_pieces(ran.size(), threads, [&](std::size_t i) { ++ran[i]; });
    for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i].load(), 1) << i << "/" << threads;
  }
  run_pieces(0, 4, [](std::size_t) { FAIL() << "no piece to run"; });
}

TEST(RunPieces, RethrowsAfterEveryStartedPieceHasEnded) {
  std::atomic<int> running{0};
  std::atomic<int> seen_after{-1};
  try {
    run_pieces(64, 8, [&](std::size_t i) {
      ++running;
      if (i == 5) {
        --running;
        throw std::runtime_error("piece 5");
      }
      std::this_thread::yield();
      --running;
    });
    FAIL() << "expected the piece's exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "piece 5");
    seen_after = running.load();
  }
  EXPECT_EQ(seen_after.load(), 0);
}

// Every pool thread taken by a caller that splits its own work: the helpers they ask for queue
// behind them, and the callers do their pieces themselves rather than wait for them.
TEST(RunPieces, CallersThatFillThePoolStillFinish) {
  constexpr std::size_t kCallers = 48;
  std::atomic<std::size_t> pieces{0};
  std::vector<std::future<void>> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    auto done = std::make_shared<std::promise<void>>();
    callers.push_back(done->get_future());
    boost::asio::post(blocking_pool(), [&pieces, done] {
      run_pieces(40, 8, [&](std::size_t) { ++pieces; });
      done->set_value();
    });
  }
  for (auto& f : callers) {
    ASSERT_EQ(f.wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
  }
  EXPECT_EQ(pieces.load(), kCallers * 40);
}

}  // namespace
}  // namespace dozez::runtime

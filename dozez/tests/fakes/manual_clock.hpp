#pragma once
// A clock that moves only when a test advances it. Sleepers wake as soon as the time they wait
// for is reached; a test can wait (in real time, bounded) until a given number of coroutines
// sleep on it, so that it advances only once the code under test has read the time.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "runtime/clock.hpp"
#include "runtime/wait_list.hpp"
#include "support/generous_wait.hpp"

namespace dozez::fakes {

class ManualClock final : public runtime::Clock {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  void advance(duration d);
  // Coroutines now inside sleep_until.
  std::size_t sleepers() const;
  // The earliest moment a coroutine sleeping here waits for; none while none sleeps.
  std::optional<time_point> next_deadline() const;
  // Blocks the calling thread until `count` coroutines sleep here; false after `limit`.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = dozez::testing::kGenerousWait) const;

 private:
  runtime::WaitList waiters_;  // its mutex guards now_
  time_point now_{std::chrono::hours(1)};
  // The deadline of each coroutine inside sleep_until. Shared with them: a runtime torn down after
  // the clock ends their sleeps after it is gone.
  struct Sleeping {
    std::mutex mutex;
    std::multiset<time_point> deadlines;
  };
  std::shared_ptr<Sleeping> sleeping_ = std::make_shared<Sleeping>();
};

}  // namespace dozez::fakes

#pragma once
// A clock that moves only when a test advances it. Sleepers wake as soon as the time they wait
// for is reached; a test can wait (in real time, bounded) until a given number of coroutines
// sleep on it, so that it advances only once the code under test has read the time.
#include <chrono>
#include <cstddef>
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
  runtime::WaitList waiters_;  // its mutex guards now_ and sleepers_
  time_point now_{std::chrono::hours(1)};
  std::size_t sleepers_ = 0;
  std::multiset<time_point> deadlines_;  // one per sleeper
};

}  // namespace dozez::fakes

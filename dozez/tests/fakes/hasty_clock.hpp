#pragma once
// A clock that runs with real time but whose sleeps pass at once, moving it on by what they would
// have waited: for code that measures how long real work takes and pauses between tries, so that
// a test sees true durations without waiting out the pauses.
#include <chrono>
#include <mutex>

#include "runtime/clock.hpp"

namespace dozez::fakes {

class HastyClock final : public runtime::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() + skipped_;
  }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now() + skipped_;
      if (deadline > now) skipped_ += deadline - now;
    }
    co_return;
  }

 private:
  mutable std::mutex mutex_;
  duration skipped_{0};
};

}  // namespace dozez::fakes

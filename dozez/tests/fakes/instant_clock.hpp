#pragma once
// A clock whose sleeps pass at once and move its time on, each one recorded: for code that
// pauses between tries, so that a test neither waits for real nor loses sight of the pauses.
#include <mutex>
#include <vector>

#include "runtime/clock.hpp"

namespace dozez::fakes {

class InstantClock final : public runtime::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(deadline > now_ ? deadline - now_ : duration::zero());
      if (deadline > now_) now_ = deadline;
    }
    co_return;
  }
  // The length of every sleep so far, in order.
  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_{std::chrono::hours(1)};
  std::vector<duration> sleeps_;
};

}  // namespace dozez::fakes

#include "fakes/manual_clock.hpp"

#include <mutex>
#include <thread>

namespace dozez::fakes {

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(waiters_.mutex());
  return now_;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  struct Count {
    ManualClock& c;
    std::multiset<time_point>::iterator at;
    Count(ManualClock& clock, time_point deadline) : c(clock) {
      std::lock_guard lock(c.waiters_.mutex());
      ++c.sleepers_;
      at = c.deadlines_.insert(deadline);
    }
    ~Count() {
      std::lock_guard lock(c.waiters_.mutex());
      --c.sleepers_;
      c.deadlines_.erase(at);
    }
  } count(*this, deadline);
  co_await waiters_.wait_until([this, deadline] { return now_ >= deadline; });
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(waiters_.mutex());
  now_ += d;
  waiters_.notify_all_locked();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(waiters_.mutex());
  return sleepers_;
}

std::optional<ManualClock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(waiters_.mutex());
  if (deadlines_.empty()) return std::nullopt;
  return *deadlines_.begin();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (sleepers() != count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dozez::fakes

/*
 * Time is a stored value that moves only through advance, which wakes the coroutines waiting on
 * the list to compare it with their deadlines. Each sleeper also enters its deadline in a shared
 * set under a second mutex. Test threads read that set to see who sleeps before they advance.
 */
#include "fakes/manual_clock.hpp"

#include <mutex>
#include <thread>

namespace dozez::fakes {

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(waiters_.mutex());
  return now_;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  // Enters the deadline before the wait and removes it when the coroutine frame ends, resumed or
  // destroyed. Erasing by iterator takes out one entry even when two sleepers share a deadline.
  struct Count {
    std::shared_ptr<Sleeping> sleeping;
    std::multiset<time_point>::iterator at;
    Count(std::shared_ptr<Sleeping> s, time_point deadline) : sleeping(std::move(s)) {
      std::lock_guard lock(sleeping->mutex);
      at = sleeping->deadlines.insert(deadline);
    }
    ~Count() {
      std::lock_guard lock(sleeping->mutex);
      sleeping->deadlines.erase(at);
    }
  } count(sleeping_, deadline);
  co_await waiters_.wait_until([this, deadline] { return now_ >= deadline; });
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(waiters_.mutex());
  now_ += d;
  waiters_.notify_all_locked();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(sleeping_->mutex);
  return sleeping_->deadlines.size();
}

std::optional<ManualClock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(sleeping_->mutex);
  if (sleeping_->deadlines.empty()) return std::nullopt;
  return *sleeping_->deadlines.begin();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The match is exact: more sleepers than count also run into the limit.
  while (sleepers() != count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dozez::fakes

#pragma once
// A lock that may be held across co_await: a waiting coroutine is parked, never a thread.
// Waiting honours cancellation, so `with_timeout(m.lock(), limit)` gives up cleanly.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "runtime/wait_list.hpp"

namespace dozez::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  WaitList waiters_;
  bool locked_ = false;  // under waiters_.mutex()
};

}  // namespace dozez::runtime

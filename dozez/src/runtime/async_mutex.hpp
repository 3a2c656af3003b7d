#pragma once
// A lock that may be held across co_await: a waiting coroutine is parked, never a thread.
// It is granted first come, first served: a release hands it straight to the oldest waiter, so
// a newcomer arriving at that moment queues behind everyone already waiting. Waiting honours
// cancellation, so `with_timeout(m.lock(), limit)` gives up cleanly and leaves the queue; a
// waiter handed the lock just as its time runs out keeps it (with_timeout keeps the result).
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
  // The lock when it is free and nobody waits; nothing otherwise.
  std::optional<Guard> try_lock();

 private:
  void unlock();
  WaitList waiters_;
  // Under waiters_.mutex(). Stays set while the lock passes from holder to waiter, so nobody
  // can slip in between.
  bool locked_ = false;
};

}  // namespace dozez::runtime

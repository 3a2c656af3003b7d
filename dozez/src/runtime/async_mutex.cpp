/*
 * Grants the lock by setting locked_ under the wait list's mutex, at once in try_lock() or in the
 * predicate lock() waits on; the Guard's end calls unlock().
 */
#include "runtime/async_mutex.hpp"

#include <mutex>

namespace dozez::runtime {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await waiters_.wait_turn([this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  });
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(waiters_.mutex());
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(waiters_.mutex());
  // Clearing locked_ when a waiter was notified would let a try_lock() take the lock too.
  if (!waiters_.notify_one_locked()) locked_ = false;
}

}  // namespace dozez::runtime

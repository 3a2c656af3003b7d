#pragma once
// Coroutines parked until a condition holds. The condition is checked under the list's mutex,
// which also guards the owner's data, so a wake-up between "not ready" and "parked" is never
// lost. A parked coroutine honours cancellation (with_timeout, a closed connection): it leaves
// the list and resumes with boost::system::system_error(operation_aborted).
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace dozez::runtime {

class WaitList {
 public:
  // For an owner that parks on two conditions over one state: the new list shares `with`'s mutex.
  struct SameMutexAs {
    const WaitList& with;
  };

  WaitList();
  explicit WaitList(SameMutexAs other);
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // The mutex guarding both the parked coroutines and the owner's state.
  std::mutex& mutex() const;

  // Returns once `ready()` answers true; it is called under mutex() and may take what it found
  // (an item, the lock). Parks in between and checks again after every wake-up.
  boost::asio::awaitable<void> wait_until(std::function<bool()> ready);

  // Returns at once when `take()` (called under mutex()) answers true; otherwise parks at the
  // back of the list until a notify hands it its turn, and returns without checking again: what
  // it waited for was handed over by the notifier. For owners that grant in arrival order.
  boost::asio::awaitable<void> wait_turn(std::function<bool()> take);

  // Wake parked coroutines, oldest first. The caller holds mutex(). A wait_until waiter checks
  // again; a wait_turn waiter has its turn. Whether a coroutine was woken.
  bool notify_one_locked();
  void notify_all_locked();

 private:
  struct Core;
  // Parks unless `ready()` holds: true when it held at once, false once woken.
  boost::asio::awaitable<bool> park_unless(std::function<bool()>& ready);

  std::shared_ptr<Core> core_;
};

}  // namespace dozez::runtime

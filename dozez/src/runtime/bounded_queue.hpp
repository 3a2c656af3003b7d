#pragma once
// A bounded multi-producer queue. Producers either wait for room (push, or push_blocking on a
// thread outside the runtime) or are told at once that it is full (try_push); a consumer waits
// for an item (pop). Once closed, pushes are refused and pop drains what is left, then answers
// nothing.
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "runtime/wait_list.hpp"

namespace dozez::runtime {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("a bounded queue needs room for an item");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when full or closed; the value is left untouched then.
  bool try_push(T&& value) {
    std::lock_guard lock(mutex());
    return push_locked(value);
  }
  bool try_push(const T& value) {
    T copy(value);
    return try_push(std::move(copy));
  }

  // Waits for room; false when the queue is closed.
  boost::asio::awaitable<bool> push(T value) {
    bool pushed = false;
    co_await not_full_.wait_until([&] {
      pushed = push_locked(value);
      return pushed || closed_;
    });
    co_return pushed;
  }

  // As push, for a thread of the blocking pool (never a thread of the runtime): waits on the
  // calling thread. False when the queue is closed or `stop` was triggered before there was room.
  bool push_blocking(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mutex());
    room_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
    return push_locked(value);
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex());
    return pop_locked();
  }

  // Waits for an item; nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    std::optional<T> out;
    co_await not_empty_.wait_until([&] {
      out = pop_locked();
      return out.has_value() || closed_;
    });
    co_return out;
  }

  void close() {
    std::lock_guard lock(mutex());
    closed_ = true;
    not_empty_.notify_all_locked();
    not_full_.notify_all_locked();
    room_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex());
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Both wait lists share one mutex, which guards the items too.
  std::mutex& mutex() const { return not_empty_.mutex(); }

  bool push_locked(T& value) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one_locked();
    return true;
  }

  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one_locked();
    room_.notify_one();
    return out;
  }

  const std::size_t capacity_;
  WaitList not_empty_;
  WaitList not_full_{WaitList::SameMutexAs{not_empty_}};
  std::condition_variable_any room_;  // threads in push_blocking
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace dozez::runtime

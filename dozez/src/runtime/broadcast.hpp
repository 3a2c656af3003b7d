#pragma once
// A broadcast channel: every subscriber sees every value sent after it subscribed, in order.
// The channel keeps the newest `capacity` values in a ring; a subscriber that falls further
// behind skips to the oldest value still kept and learns how many it missed. Senders never
// wait for a subscriber. A copy of a Broadcast is another sending handle of the same channel;
// once the last handle is gone, or any handle closes it, the channel is closed and next() drains
// what is kept, then answers nothing.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/wait_list.hpp"

namespace dozez::runtime {

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    WaitList waiters;  // its mutex guards everything below
    const std::size_t capacity;
    std::deque<T> ring;
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    std::uint64_t next_seq = 0;   // sequence number of the next value sent
    std::size_t subscribers = 0;
    std::size_t senders = 1;
    bool closed = false;  // by close(): nothing more is sent
    bool ended() const { return senders == 0 || closed; }
  };

 public:
  class Subscriber {
   public:
    Subscriber(Subscriber&& other) noexcept
        : state_(std::move(other.state_)), cursor_(other.cursor_), missed_(other.missed_) {}
    Subscriber& operator=(Subscriber&&) = delete;
    Subscriber(const Subscriber&) = delete;
    ~Subscriber() {
      if (!state_) return;
      std::lock_guard lock(state_->waiters.mutex());
      --state_->subscribers;
    }

    // The next value, or nothing when none is waiting.
    std::optional<T> try_recv() {
      std::lock_guard lock(state_->waiters.mutex());
      return take_locked();
    }

    // Waits for the next value.
    boost::asio::awaitable<T> recv() {
      std::optional<T> out;
      co_await state_->waiters.wait_until([this, &out] {
        out = take_locked();
        return out.has_value();
      });
      co_return std::move(*out);
    }

    // Waits for the next value; nothing once every sending handle is gone and nothing kept is
    // left to read.
    boost::asio::awaitable<std::optional<T>> next() {
      std::optional<T> out;
      co_await state_->waiters.wait_until([this, &out] {
        out = take_locked();
        return out.has_value() || state_->ended();
      });
      co_return out;
    }

    // How many values this subscriber skipped because it fell behind the ring.
    std::uint64_t missed() const { return missed_; }

   private:
    friend class Broadcast;
    explicit Subscriber(std::shared_ptr<State> state)
        : state_(std::move(state)), cursor_(state_->next_seq) {
      ++state_->subscribers;
    }

    std::optional<T> take_locked() {
      State& s = *state_;
      if (cursor_ < s.first_seq) {
        missed_ += s.first_seq - cursor_;
        cursor_ = s.first_seq;
      }
      if (cursor_ >= s.next_seq) return std::nullopt;
      return s.ring[static_cast<std::size_t>(cursor_++ - s.first_seq)];
    }

    std::shared_ptr<State> state_;
    std::uint64_t cursor_;
    std::uint64_t missed_ = 0;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {
    if (capacity == 0) throw std::invalid_argument("a broadcast channel needs room for a value");
  }
  Broadcast(const Broadcast& other) : state_(other.state_) {
    std::lock_guard lock(state_->waiters.mutex());
    ++state_->senders;
  }
  Broadcast(Broadcast&& other) noexcept : state_(std::move(other.state_)) {}
  Broadcast& operator=(Broadcast other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Broadcast() {
    if (!state_) return;
    std::lock_guard lock(state_->waiters.mutex());
    if (--state_->senders == 0) state_->waiters.notify_all_locked();
  }

  // Sends to every current subscriber; answers how many there are. Never waits. Once the channel
  // is closed nothing is sent (0).
  std::size_t send(T value) {
    State& s = *state_;
    std::lock_guard lock(s.waiters.mutex());
    if (s.closed) return 0;
    // Nobody could ever read it: later subscribers start after it.
    if (s.subscribers == 0) {
      s.ring.clear();
      s.first_seq = ++s.next_seq;
      return 0;
    }
    s.ring.push_back(std::move(value));
    ++s.next_seq;
    if (s.ring.size() > s.capacity) {
      s.ring.pop_front();
      ++s.first_seq;
    }
    s.waiters.notify_all_locked();
    return s.subscribers;
  }

  // Closes the channel for every handle: each subscriber reads what is kept, then nothing.
  void close() {
    std::lock_guard lock(state_->waiters.mutex());
    state_->closed = true;
    state_->waiters.notify_all_locked();
  }

  Subscriber subscribe() {
    std::lock_guard lock(state_->waiters.mutex());
    return Subscriber(state_);
  }

  std::size_t subscriber_count() const {
    std::lock_guard lock(state_->waiters.mutex());
    return state_->subscribers;
  }

  std::size_t capacity() const { return state_->capacity; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dozez::runtime

#pragma once
// Time as a service, so that behaviour that depends on it (keep-alives, pauses between cycles)
// can be driven by a test clock instead of real sleeps. The daemon uses steady_clock(); tests
// hand in a clock they advance by hand.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace dozez::runtime {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Returns once now() has reached `deadline` (at once when it already has). Honours
  // cancellation: ends with boost::system::system_error(operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// The monotonic system clock, one instance shared by everyone.
std::shared_ptr<Clock> steady_clock();

// Returns once `d` has passed on `clock`, counted from now.
inline boost::asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d) {
  return clock.sleep_until(clock.now() + d);
}

namespace detail {
// True when `op` finished; false when `deadline` came first on `clock`.
boost::asio::awaitable<bool> run_until(Clock& clock, boost::asio::awaitable<void> op,
                                       Clock::time_point deadline);

template <class T>
boost::asio::awaitable<void> keep_value(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// with_timeout on a clock of the caller's choice: the value of `op`, or nothing when `deadline`
// came first. The same rules hold: `op` must honour cancellation and is awaited until it has
// stopped; an operation that finishes just as the deadline comes keeps its result; its own
// exception is rethrown.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(Clock& clock, boost::asio::awaitable<T> op,
                                                       Clock::time_point deadline) {
  std::optional<T> out;
  co_await detail::run_until(clock, detail::keep_value(std::move(op), out), deadline);
  co_return out;
}

inline boost::asio::awaitable<bool> with_deadline(Clock& clock, boost::asio::awaitable<void> op,
                                                  Clock::time_point deadline) {
  return detail::run_until(clock, std::move(op), deadline);
}

}  // namespace dozez::runtime

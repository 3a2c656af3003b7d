#pragma once
// A deadline on one awaitable operation:
//   auto line = co_await with_timeout(read_line(stream), 10s);   // nothing when time ran out
// On expiry the operation is cancelled and awaited until it has stopped, so what it refers to
// may be destroyed afterwards. It must therefore honour cancellation (Asio sockets and timers,
// WaitList waits do; run_blocking does not). An operation that finishes just as time runs out
// keeps its result, so nothing it took (a queue item) is lost. Its own exception is rethrown.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace dozez::runtime {

namespace detail {
// True when `op` finished; false when the deadline came first.
boost::asio::awaitable<bool> run_with_deadline(boost::asio::awaitable<void> op,
                                               std::chrono::steady_clock::duration limit);

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
  std::optional<T> out;
  co_await detail::run_with_deadline(detail::keep_result(std::move(op), out), limit);
  co_return out;
}

// True when `op` finished in time.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration limit) {
  return detail::run_with_deadline(std::move(op), limit);
}

}  // namespace dozez::runtime

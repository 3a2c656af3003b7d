#pragma once
// Blocking work (key stretching, file copies, archive work, process queries, plain libcurl
// calls) runs on a pool of its own so that no I/O thread ever waits:
//   auto sealed = co_await run_blocking([&] { return seal(bundle); });
// The awaiting coroutine resumes on its own executor with the value, or with the exception the
// function threw. References captured by the function stay valid: the caller's frame waits.
//
// Shutting down while a job runs is safe: destroying the caller's context (a Runtime going
// away) first waits for its jobs still running, up to kBlockingShutdownGrace; a job that runs
// longer finishes alone and its result is dropped without touching the gone context or frame.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace dozez::runtime {

// The process-wide pool of blocking threads. It is never destroyed, so leaving the process
// never waits for a job still running there.
boost::asio::thread_pool& blocking_pool();

// The name each thread of the pool carries.
inline constexpr const char* kPoolThreadName = "dozez-blocking";

inline constexpr std::chrono::seconds kBlockingShutdownGrace{5};

namespace detail {
// Tests shorten the grace to see a job outlive its context.
void set_blocking_shutdown_grace(std::chrono::milliseconds grace);

boost::asio::awaitable<void> run_on_blocking_pool(std::function<void()> job);
}  // namespace detail

template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on_blocking_pool([&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await detail::run_on_blocking_pool([&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

}  // namespace dozez::runtime

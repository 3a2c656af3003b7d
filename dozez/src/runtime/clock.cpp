#include "runtime/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace dozez::runtime {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

asio::awaitable<bool> detail::run_until(Clock& clock, asio::awaitable<void> op, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Each side runs on a strand of its own, so a cancellation reaches it through that strand and
  // never while it is running on another thread.
  auto [order, op_error, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(asio::make_strand(ex), std::move(op), asio::deferred),
          asio::co_spawn(asio::make_strand(ex), clock.sleep_until(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 || !op_error) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;  // finished, perhaps just as the deadline came
  }
  // The sleep ended first. Ended by failing, it was cancelled with our caller: report the
  // operation's own failure rather than a deadline.
  if (sleep_error) std::rethrow_exception(op_error);
  co_return false;
}

}  // namespace dozez::runtime

#include "runtime/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace dozez::runtime {

namespace asio = boost::asio;

asio::awaitable<bool> detail::run_with_deadline(asio::awaitable<void> op,
                                                std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // The operation runs on a strand of its own: the cancellation reaches it through that strand,
  // never while it is running on another thread of a multi-threaded context.
  auto serial = asio::make_strand(ex);
  // wait_for_one: the first to finish, even by failing, cancels the other; the group then waits
  // for the other to stop.
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(serial, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 || !op_error) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;  // finished, perhaps just as the deadline came
  }
  // The timer stopped first. Cancelled rather than expired means our own caller was cancelled:
  // report the operation's failure, not a time-out.
  if (timer_error == asio::error::operation_aborted) std::rethrow_exception(op_error);
  co_return false;
}

}  // namespace dozez::runtime

#include "runtime/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace dozez::runtime {

namespace asio = boost::asio;

boost::asio::thread_pool& blocking_pool() {
  // Room for several slow jobs at once (a download next to two Argon2 runs) without starving.
  static auto* pool =
      new boost::asio::thread_pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

asio::awaitable<void> detail::run_on_blocking_pool(std::function<void()> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&job](auto handler) {
        auto home = asio::get_associated_executor(handler);
        // The caller's context stays busy while the job runs. The hold travels with the
        // completion and ends on the caller's own thread: once the completion is handed over,
        // the pool thread touches nothing of that context again.
        auto hold = asio::prefer(home, asio::execution::outstanding_work.tracked);
        asio::post(blocking_pool(), [&job, home, handler = std::move(handler),
                                     hold = std::move(hold)]() mutable {
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(home, [handler = std::move(handler), hold = std::move(hold), error]() mutable {
            std::move(handler)(error);
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace dozez::runtime

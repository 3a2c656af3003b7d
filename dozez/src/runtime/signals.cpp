#include "runtime/signals.hpp"

#include <csignal>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace dozez::runtime {

namespace {

boost::asio::awaitable<void> catch_signals(std::shared_ptr<boost::asio::signal_set> signals,
                                           std::function<void(int)> on_signal) {
  for (;;) {
    auto [ec, number] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the runtime is going away
    on_signal(number);
  }
}

}  // namespace

void on_stop_signals(const boost::asio::any_io_executor& executor, std::function<void(int)> on_signal) {
  // Registered here, before the first wait: a signal from now on is queued, never the default.
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
  spawn(executor, catch_signals(std::move(signals), std::move(on_signal)), "the stop signals");
}

}  // namespace dozez::runtime

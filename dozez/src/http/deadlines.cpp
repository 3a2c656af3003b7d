// How waits on a client end: the watchdog that closes a connection whose client missed its
// deadline, plain timed waits, and lingering close.

#include "http/server_impl.hpp"

#include "runtime/console.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>

namespace dozez::http {

using namespace asio::experimental::awaitable_operators;

namespace {

// How long a connection that is being closed with an unread request body keeps swallowing that
// body, so that the client reads our answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace

// Closes the socket once the deadline passes; wakes to wait again when it was moved.
asio::awaitable<void> Server::Impl::Connection::watch_deadline(std::shared_ptr<Connection> self) {
  for (;;) {
    error_code ec;
    co_await self->deadline.async_wait(ec_token(ec));
    if (self->closed) co_return;
    if (self->deadline_at <= Clock::now()) {
      self->close();
      co_return;
    }
    self->deadline.expires_at(self->deadline_at);
  }
}

asio::awaitable<void> Server::Impl::Connection::sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::min(d, Clock::duration(std::chrono::hours(24 * 365))));
  error_code ec;
  co_await timer.async_wait(ec_token(ec));
}

asio::awaitable<void> Server::Impl::Connection::drain() {
  std::array<char, 16 * 1024> sink;
  for (;;) {
    error_code ec;
    co_await socket.async_read_some(asio::buffer(sink), ec_token(ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> Server::Impl::Connection::linger() {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  try {
    co_await (drain() || sleep(kLingerTime));
  } catch (const std::exception& e) {
    console::failure(std::string("closing an HTTP connection failed: ") + e.what());
  }
}

}  // namespace dozez::http

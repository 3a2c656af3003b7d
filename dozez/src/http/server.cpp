/*
 * Passes the server's public calls on to shared state that posted tasks also hold, so that state
 * can outlive the Server object. listen() works on the acceptor directly and must succeed before
 * serve() or start(); stop() then closes the acceptor on its strand.
 */
#include "http/server_impl.hpp"

#include "platform/memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace dozez::http {

Server::Server(asio::io_context& ioc, std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(router), options)) {
  // Request bodies over the threshold then leave nothing behind once their request ends.
  platform::give_large_blocks_own_pages();
}

Server::~Server() { stop(); }

std::expected<std::uint16_t, std::string> Server::listen(std::string_view address, std::uint16_t port) {
  auto& acc = impl_->acceptor;
  error_code ec;
  // A repeated call starts afresh, as open() fails on an acceptor that is already open.
  if (acc.is_open()) acc.close(ec);
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint endpoint{ip, port};
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code keeps the first error for the message.
    error_code ignored;
    acc.close(ignored);
    return std::unexpected(ec.message());
  }
  const auto bound = acc.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  impl_->port = bound;
  return bound;
}

asio::awaitable<void> Server::serve() {
  auto impl = impl_;
  // The acceptor lives on its strand; stop() closes it from there.
  co_await asio::co_spawn(impl->strand, impl->accept_loop(), asio::use_awaitable);
}

void Server::start() {
  auto impl = impl_;
  asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
}

void Server::stop() {
  std::vector<std::shared_ptr<Impl::Connection>> open;
  {
    // The flag makes later calls, the destructor's included, return at once. Connections are only
    // collected under the lock and closed outside it.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& [id, weak] : impl_->connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    error_code ec;
    impl->acceptor.close(ec);
    // Wakes an accept loop that is waiting on either timer.
    impl->pause.cancel();
    impl->room.cancel();
  });
  // Each connection closes on its own executor; the captured pointer keeps it alive until then,
  // which may be after stop() has returned.
  for (auto& c : open) asio::post(c->socket.get_executor(), [c] { c->close(); });
}

std::uint16_t Server::port() const { return impl_->port.load(); }

}  // namespace dozez::http

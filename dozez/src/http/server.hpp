// The HTTP/1.1 server: one coroutine per connection with keep-alive, the loopback guard and the
// cross-origin layer in front of a Router. Beast stays inside server.cpp.
#pragma once

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace dozez::http {

struct ServerOptions {
  // Request line and header fields together; a longer header is answered 431.
  std::size_t header_limit = 16 * 1024;
};

class Server {
 public:
  Server(boost::asio::io_context& ioc, std::shared_ptr<const Router> router, ServerOptions options = {});
  // Stops serving; connections still open are closed on their own threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on address:port (port 0 picks a free one). Returns the bound port, or the
  // system's error text. May be called again after a failure; the caller decides about retries.
  std::expected<std::uint16_t, std::string> listen(std::string_view address, std::uint16_t port);

  // The accept loop. Needs a successful listen(); returns once stop() is called. A failed accept is
  // skipped: at once when only that connection failed, after one second otherwise.
  boost::asio::awaitable<void> serve();
  // Runs serve() as a detached task on the io_context.
  void start();
  // Closes the listener and every open connection. Safe from any thread, more than once.
  void stop();

  std::uint16_t port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dozez::http

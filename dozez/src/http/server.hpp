// The HTTP/1.1 server: one coroutine per connection with keep-alive, the loopback guard and the
// cross-origin layer in front of a Router. Beast stays inside the server's own files.
//
// Every wait on a client has a deadline, and the number of connections a cap, so that clients that
// hold connections open, trickle their bytes or stop reading never keep the owner's page from
// being served. A handler that fails fatally (runtime::FatalError: a poisoned lock, a service used
// before its init) ends its request: the connection closes without an answer, one line on standard
// error tells what failed and where, and the server goes on. A handler that fails for want of a
// descriptor or memory answers 503 with a sentence; any other failure answers 500. An answer that
// carries on_sent (http/message.hpp) is written only to a client still there, and then told
// whether all of it went out.
#pragma once

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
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
  // Open connections at most. Past it the connection idle the longest is closed to make room;
  // with none idle, new connections wait in the listen queue until one closes.
  std::size_t max_connections = 512;
  // A connection waiting this long for a request (a new one, or the next on a kept-alive one) is
  // closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // The request line and header fields must be complete this long after their first byte.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(5);
  // A body may pause this long between pieces, and once body_grace has passed it must have kept
  // up body_min_rate bytes per second on average: slow uploads that keep moving pass, trickles
  // do not. A connection that misses either is closed.
  std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds body_grace = std::chrono::seconds(30);
  std::size_t body_min_rate = 16 * 1024;
  // Each write of an answer (the whole of a plain answer, each piece of a stream) must be taken
  // by the client within this; a client that stops reading is dropped.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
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

  // The accept loop. Needs a successful listen(); returns once stop() is called, and otherwise
  // never: a failed accept is skipped, at once when only that connection failed, otherwise (out of
  // descriptors) after closing the connection idle the longest, or after one second when none is
  // idle; a connection that cannot be set up is dropped alone, with a console line.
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

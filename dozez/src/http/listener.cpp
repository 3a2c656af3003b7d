// The accept loop: connections taken in, spread over the lanes, and room made when the server is
// full or out of descriptors.

#include "http/server_impl.hpp"

#include "runtime/console.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <limits>

namespace dozez::http {

namespace {

constexpr auto kAcceptPause = std::chrono::seconds(1);
// Out of descriptors with an idle connection closed to make room: the pause before trying again.
constexpr auto kShortAcceptPause = std::chrono::milliseconds(10);
// How often a full server looks for room again when no closing connection told it.
constexpr auto kRoomRecheck = std::chrono::milliseconds(250);

// Accept errors that concern only the connection being accepted.
bool connection_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::network_down ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::no_protocol_option || ec == asio::error::operation_not_supported ||
         ec == asio::error::timed_out;
}

}  // namespace

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    error_code ec;
    // A descriptor is asked for only once a connection waits: out of descriptors, the system
    // refuses an accept whether one waits or not, and room is made only for one that does.
    co_await acceptor.async_wait(tcp::acceptor::wait_read, ec_token(ec));
    std::optional<tcp::socket> accepted;
    if (!ec) accepted.emplace(co_await acceptor.async_accept(next_connection_executor(), ec_token(ec)));
    if (is_stopped() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      if (!connection_error(ec)) co_await pause_after_failure();
      continue;
    }
    // Held here, unserved, until there is room; the connections after it wait in the queue.
    co_await make_room();
    // A connection that cannot be set up (out of memory, say) is dropped alone; the loop goes on
    // as after a failed accept.
    bool added = false;
    try {
      add_connection(std::move(*accepted));
      added = true;
    } catch (const std::exception& e) {
      console::failure(std::string("an HTTP connection could not be set up: ") + e.what());
    }
    if (!added) co_await pause_after_failure();
  }
}

// Returns once there is room for the connection just accepted. A full server closes the
// connection idle the longest; with none idle it waits for any to close.
asio::awaitable<void> Server::Impl::make_room() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopped || connections.size() < options.max_connections) co_return;
    }
    evict_oldest_idle();
    room.expires_after(kRoomRecheck);
    error_code ec;
    co_await room.async_wait(ec_token(ec));
  }
}

// Out of descriptors or memory: make room by closing an idle connection and try again soon, or
// give the system a moment instead of spinning.
asio::awaitable<void> Server::Impl::pause_after_failure() {
  pause.expires_after(evict_oldest_idle() ? Clock::duration(kShortAcceptPause) : Clock::duration(kAcceptPause));
  error_code ec;
  co_await pause.async_wait(ec_token(ec));
}

// Asks the connection that has waited longest for its next request to close. False when no
// connection is idle.
bool Server::Impl::evict_oldest_idle() {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mu);
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    for (const auto& [conn_id, weak] : connections) {
      auto c = weak.lock();
      if (!c) continue;
      const std::int64_t since = c->idle_since.load();
      if (since >= 0 && since < oldest) {
        oldest = since;
        victim = std::move(c);
      }
    }
  }
  if (!victim) return false;
  asio::post(victim->socket.get_executor(), [victim] { victim->evict_if_idle(); });
  return true;
}

void Server::Impl::wake_acceptor() {
  asio::post(strand, [self = shared_from_this()] { self->room.cancel(); });
}

void Server::Impl::add_connection(tcp::socket socket) {
  auto executor = socket.get_executor();
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), next_id++);
    connections.emplace(conn->id, conn);
  }
  asio::co_spawn(executor, [conn]() { return conn->run(); }, asio::detached);
}

void Server::Impl::remove_connection(std::uint64_t conn_id) {
  {
    std::lock_guard lock(mu);
    connections.erase(conn_id);
  }
  wake_acceptor();
}

}  // namespace dozez::http

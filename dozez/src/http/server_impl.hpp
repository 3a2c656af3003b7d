// Inside the HTTP server: the state behind Server, the connection each client gets and what the
// server's files share. Only the server's own files include it; Beast stays behind it.
//
// server.cpp holds the public class, listener.cpp accepts connections and makes room,
// exchange.cpp runs a connection's requests and sends whole answers, body_reader.cpp takes request
// bodies, stream_writer.cpp sends streamed answers, deadlines.cpp ends the waits on a client and
// lingers over a closing connection.
#pragma once

#include "http/server.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dozez::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Clock = std::chrono::steady_clock;

// Bytes asked of the socket by one read while waiting for a request.
inline constexpr std::size_t kReadPiece = 4096;
// After a request body this large the allocator's free memory goes back to the system, so that
// the daemon's size returns near its start once a burst of large bodies has passed.
inline constexpr std::size_t kReleaseAfterBytes = 1024 * 1024;

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
using BodyParser = bhttp::request_parser<bhttp::string_body>;

inline auto ec_token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

inline bool peer_left(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

// Fields the server writes itself from the answer's shape.
inline bool server_owned(std::string_view name) {
  return text::ascii_iequals(name, "Content-Length") || text::ascii_iequals(name, "Transfer-Encoding") || text::ascii_iequals(name, "Connection");
}

// One request on its way through the connection.
struct Exchange {
  Request req;
  unsigned version = 11;
  bool keep_alive = true;
  bool expects_continue = false;
  bool head = false;
  bool body_pending = false;   // body bytes may still be on the socket, unread
  std::size_t body_bytes = 0;  // how much body was read
  std::optional<std::string> cors_origin;
  Resolution route;

  // How console lines name the request: its method and route, never its query or body.
  std::string name() const {
    return req.method_text + " " + std::string(route.pattern.empty() ? std::string_view(req.path) : route.pattern);
  }
};

// What a step of serving a request leaves: go on to the next step, answer, or drop the
// connection without a word (the client has gone, or the handler failed fatally).
struct Outcome {
  enum class Kind { proceed, answer, drop };
  Kind kind = Kind::proceed;
  Response response;

  static Outcome proceed() { return {}; }
  static Outcome answer(Response r) { return {Kind::answer, std::move(r)}; }
  static Outcome drop() { return {Kind::drop, {}}; }
};

// The one line a fatal failure leaves: its own message first (a poisoned lock's begins with the
// lock's name), then the request or stream it ended.
void report_fatal(const runtime::FatalError& e, const std::string& where);

// Frees a large body, and hands freed memory back, on a blocking worker: unmapping megabytes
// stalls the thread that does it (and page faults elsewhere in the process meanwhile). The trim
// runs once however many bodies ask at the same moment.
void release_memory_soon(std::string body);

struct Server::Impl : std::enable_shared_from_this<Impl> {
  struct Connection;

  Impl(asio::io_context& io, std::shared_ptr<const Router> r, ServerOptions o)
      : ioc(io),
        lanes(runtime::lanes_of(io)),
        router(std::move(r)),
        options(o),
        strand(asio::make_strand(io)),
        acceptor(strand),
        pause(strand),
        room(strand) {}

  // Where the next connection runs: each lane in turn, where a lane is one thread's own context;
  // on a context that several threads run, a strand of its own.
  asio::any_io_executor next_connection_executor() {
    if (lanes.empty()) return asio::make_strand(ioc);
    return lanes[next_lane++ % lanes.size()]->get_executor();
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> make_room();
  asio::awaitable<void> pause_after_failure();
  bool evict_oldest_idle();
  void wake_acceptor();
  void add_connection(tcp::socket socket);
  void remove_connection(std::uint64_t id);
  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  asio::io_context& ioc;
  const std::vector<asio::io_context*> lanes;
  std::size_t next_lane = 0;  // on the strand
  std::shared_ptr<const Router> router;
  ServerOptions options;
  asio::strand<asio::io_context::executor_type> strand;  // owns the acceptor and its timers
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  asio::steady_timer room;  // a full server waits on it until a connection closes
  std::atomic<std::uint16_t> port{0};

  std::mutex mu;  // guards `stopped`, `next_id` and `connections`; taken only for a lookup or copy
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
};

// One client connection: requests one after another (keep-alive), all on the socket's executor (a
// lane, run by one thread, or a strand).
// One deadline at a time guards whatever the connection waits for from its client; when it
// passes, the socket is closed and that wait ends with an error. Each wait lifts its deadline when
// it ends, so none runs while a handler works: a request once read is answered, however long its
// handler takes.
struct Server::Impl::Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<Impl> s, tcp::socket sock, std::uint64_t i)
      : server(std::move(s)), socket(std::move(sock)), id(i), deadline(socket.get_executor(), Clock::time_point::max()) {}

  class Writer;
  // Holds the write deadline over one write.
  struct WriteDeadline {
    explicit WriteDeadline(Connection& c) : conn(c) { conn.arm(conn.server->options.write_timeout); }
    ~WriteDeadline() { conn.disarm(); }
    Connection& conn;
  };

  // Sends what the socket takes of `pieces` at once, without a round through the event loop (the
  // socket is non-blocking, so this never waits), so that a small answer or a piece of an event
  // stream leaves the moment it is written. True when nothing is left to send: all of it went, or
  // the write failed (`ec`). Otherwise `sent` says how much went, and send_rest sends the rest.
  template <class Buffers>
  bool send_now(const Buffers& pieces, std::size_t& sent, error_code& ec) {
    sent = socket.write_some(pieces, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return ec || sent == asio::buffer_size(pieces);
  }

  // What send_now left of `pieces`, awaited within the write deadline.
  template <class Buffers>
  asio::awaitable<void> send_rest(const Buffers& pieces, std::size_t sent, error_code& ec) {
    beast::buffers_suffix<Buffers> rest(pieces);
    rest.consume(sent);
    WriteDeadline guard(*this);
    co_await asio::async_write(socket, rest, ec_token(ec));
  }

  asio::awaitable<void> run();
  static asio::awaitable<void> watch_deadline(std::shared_ptr<Connection> self);
  asio::awaitable<bool> await_request();
  asio::awaitable<bool> read_header(HeaderParser& hp);
  // Serves one request whose header is in `hp`. Returns whether the connection stays open.
  asio::awaitable<bool> serve_one(HeaderParser& hp);
  Outcome refuse_framing(const HeaderParser& hp, Exchange& ex) const;
  Outcome decide(Exchange& ex) const;
  Outcome refuse_body(const HeaderParser& hp, const Exchange& ex) const;
  asio::awaitable<Outcome> take_body(HeaderParser& hp, Exchange& ex);
  asio::awaitable<error_code> read_body(BodyParser& bp, bool map_ahead);
  Clock::time_point body_deadline(Clock::time_point start, std::size_t received) const;
  asio::awaitable<Outcome> run_handler(Exchange& ex);
  // What sending an answer came to: whether all of it was written, and whether the connection
  // stays open for the next request.
  struct Sent {
    bool whole = false;
    bool keep = false;
  };
  asio::awaitable<Sent> write_answer(Response& res, const Exchange& ex);
  asio::awaitable<Sent> write_stream(Response& res, const Exchange& ex);
  // Whether the client has closed or reset its side: a write would still be taken by this end's
  // buffer, and read by nobody. Asks the socket now, without waiting.
  bool client_left();
  asio::awaitable<void> tell_sent(const SentFn& on_sent, bool written, const Exchange& ex);
  asio::awaitable<void> produce(const StreamFn& fn, Writer& writer, const std::string& name);
  asio::awaitable<void> watch_client(Writer& writer);
  asio::awaitable<void> linger();
  asio::awaitable<void> drain();
  asio::awaitable<void> sleep(Clock::duration d);

  // The timer is moved only to bring it forward; a later or no deadline is taken up by the
  // watchdog when the timer fires, so most requests never touch it.
  void arm(Clock::duration d) { arm_until(Clock::now() + d); }
  void arm_until(Clock::time_point t) {
    deadline_at = t;
    if (t < deadline.expiry()) deadline.expires_at(t);
  }
  void disarm() { deadline_at = Clock::time_point::max(); }

  // Closes a connection that is still waiting for its next request; a busy one is left alone and
  // the acceptor looks again.
  void evict_if_idle() {
    if (idle_since.load() >= 0)
      close();
    else
      server->wake_acceptor();
  }

  void close() {
    closed = true;
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    deadline.cancel();
  }

  std::shared_ptr<Impl> server;
  tcp::socket socket;
  std::uint64_t id;
  asio::steady_timer deadline;
  Clock::time_point deadline_at = Clock::time_point::max();  // what the client must meet, if anything
  bool closed = false;
  beast::flat_buffer buffer;
  std::string head;  // the head of the whole answer being sent
  // When the connection began waiting for its next request (steady clock, nanoseconds); -1 while
  // a request is under way. Read by the acceptor to pick a connection to close when full.
  std::atomic<std::int64_t> idle_since{-1};
};

}  // namespace dozez::http

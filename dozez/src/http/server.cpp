#include "http/server.hpp"

#include "http/security.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace dozez::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAcceptPause = std::chrono::seconds(1);
// How long a connection that is being closed with an unread request body keeps swallowing that
// body, so that the client reads our answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Bytes a streamed answer's connection buffers from a client that keeps sending meanwhile.
constexpr std::size_t kStreamReadAhead = 64 * 1024;

constexpr std::string_view kBodyLimitText = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kBodyReadPrefix = "Failed to buffer the request body: ";
constexpr std::string_view kNotJsonText = "Expected request with `Content-Type: application/json`";

auto ec_token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool peer_left(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

// Accept errors that concern only the connection being accepted.
bool connection_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::network_down ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == asio::error::no_protocol_option || ec == asio::error::operation_not_supported ||
         ec == asio::error::timed_out;
}

bool no_body_status(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// Fields the server writes itself from the answer's shape.
bool server_owned(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

bool safe_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// An answer whose header fields could split the response is a bug of ours; it never goes out.
void guard_fields(Response& res) {
  for (const auto& [name, value] : res.headers)
    if (!safe_field(name, value)) {
      res = Response::bare(500);
      return;
    }
  if (res.status < 200 || res.status > 999) res = Response::bare(500);
}

template <class Fields>
void copy_fields(const Headers& from, Fields& to) {
  for (const auto& [name, value] : from)
    if (!server_owned(name)) to.insert(name, value);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  struct Connection;

  Impl(asio::io_context& io, std::shared_ptr<const Router> r, ServerOptions o)
      : ioc(io), router(std::move(r)), options(o), strand(asio::make_strand(io)), acceptor(strand), pause(strand) {}

  asio::awaitable<void> accept_loop();
  void add_connection(tcp::socket socket);
  void remove_connection(std::uint64_t id);
  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  asio::io_context& ioc;
  std::shared_ptr<const Router> router;
  ServerOptions options;
  asio::strand<asio::io_context::executor_type> strand;  // owns the acceptor and the pause timer
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  std::atomic<std::uint16_t> port{0};

  std::mutex mu;  // guards `stopped`, `next_id` and `connections`; taken only for a lookup or copy
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
};

// One client connection: requests one after another (keep-alive), all on the socket's strand.
struct Server::Impl::Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<Impl> s, tcp::socket sock, std::uint64_t i)
      : server(std::move(s)), socket(std::move(sock)), id(i) {}

  class Writer;

  asio::awaitable<void> run();
  // Serves one request whose header is in `hp`. Returns whether the connection stays open.
  asio::awaitable<bool> serve_one(bhttp::request_parser<bhttp::empty_body>& hp);
  asio::awaitable<bool> write_answer(Response& res, bool head, unsigned version, bool keep_alive);
  asio::awaitable<bool> write_stream(Response& res, bool head, unsigned version, bool keep_alive);
  asio::awaitable<void> produce(const StreamFn& fn, Writer& writer);
  asio::awaitable<void> watch_client(Writer& writer);
  asio::awaitable<void> linger();
  asio::awaitable<void> drain();
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

  void close() {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  std::shared_ptr<Impl> server;
  tcp::socket socket;
  std::uint64_t id;
  beast::flat_buffer buffer;
};

class Server::Impl::Connection::Writer final : public StreamWriter {
 public:
  Writer(Connection& c, bool chunked, std::optional<std::uint64_t> length)
      : conn_(c), chunked_(chunked), remaining_(length) {}

  asio::awaitable<bool> write(std::string_view data) override {
    if (gone_ || failed_) co_return false;
    if (data.empty()) co_return true;  // an empty chunk would end the answer
    if (remaining_ && data.size() > *remaining_) {
      failed_ = true;  // more than the announced length: the answer is broken
      co_return false;
    }
    error_code ec;
    try {
      if (chunked_)
        co_await asio::async_write(conn_.socket, bhttp::make_chunk(asio::buffer(data)), ec_token(ec));
      else
        co_await asio::async_write(conn_.socket, asio::buffer(data), ec_token(ec));
    } catch (const boost::system::system_error&) {
      ec = asio::error::operation_aborted;  // cancelled before the write began
    }
    if (ec) {
      gone_ = true;
      co_return false;
    }
    if (remaining_) *remaining_ -= data.size();
    co_return true;
  }

  bool client_gone() const override { return gone_; }

  void mark_gone() { gone_ = true; }
  void mark_failed() { failed_ = true; }
  bool ok() const { return !gone_ && !failed_; }
  bool complete() const { return !remaining_ || *remaining_ == 0; }

 private:
  Connection& conn_;
  bool chunked_;
  std::optional<std::uint64_t> remaining_;
  bool gone_ = false;
  bool failed_ = false;
};

asio::awaitable<void> Server::Impl::Connection::run() {
  auto self = shared_from_this();
  try {
    for (;;) {
      bhttp::request_parser<bhttp::empty_body> hp;
      hp.header_limit(static_cast<std::uint32_t>(server->options.header_limit));
      // The route sets the limit once the header is known; Beast's own default must not apply.
      hp.body_limit(boost::none);
      error_code ec;
      co_await bhttp::async_read_header(socket, buffer, hp, ec_token(ec));
      if (ec) {
        if (!peer_left(ec)) {
          Response res = Response::bare(ec == bhttp::error::header_limit ? 431 : 400);
          co_await write_answer(res, false, 11, false);
          co_await linger();
        }
        break;
      }
      if (!co_await serve_one(hp)) break;
    }
  } catch (const std::exception&) {
    // A broken connection ends here; the others go on.
  }
  close();
  server->remove_connection(id);
}

asio::awaitable<bool> Server::Impl::Connection::serve_one(bhttp::request_parser<bhttp::empty_body>& hp) {
  Request req;
  unsigned version;
  bool keep_alive;
  bool expects_continue;
  {
    const auto& h = hp.get();
    req.method_text = std::string(h.method_string());
    req.method = method_from_name(req.method_text);
    req.target = std::string(h.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    version = h.version();
    keep_alive = h.keep_alive();
    const auto expect = h[bhttp::field::expect];
    expects_continue = iequals(std::string_view(expect.data(), expect.size()), "100-continue");
  }
  const bool head = req.method == Method::head;
  bool body_pending = !hp.is_done();

  Response res;
  std::optional<std::string> cors_origin;
  Resolution route;
  bool run_handler = false;

  if (auto refusal = refuse_foreign(req.headers, server->port.load())) {
    res = std::move(*refusal);
  } else if (is_preflight(req.method, req.headers)) {
    res = preflight_answer(req.headers);
  } else {
    if (auto origin = req.headers.get("Origin")) cors_origin = std::string(*origin);
    if (req.path.empty() || req.path.front() != '/') {
      res = Response::text(400, "Invalid URL: the request target is not a path");
    } else {
      route = server->router->resolve(req);
      if (route.answer)
        res = std::move(*route.answer);
      else
        run_handler = true;
    }
  }

  if (run_handler) {
    const auto content_type = req.headers.get("Content-Type");
    const auto length = hp.content_length();
    if (route.body == BodyInput::json && (!content_type || !is_json_media_type(*content_type))) {
      res = Response::text(415, std::string(kNotJsonText));
      run_handler = false;
    } else if (length && *length > route.body_limit) {
      res = Response::text(413, std::string(kBodyLimitText));
      run_handler = false;
    } else if (body_pending) {
      error_code ec;
      if (expects_continue && version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(kContinue), ec_token(ec));
        if (ec) co_return false;
      }
      bhttp::request_parser<bhttp::string_body> bp{std::move(hp)};
      bp.body_limit(route.body_limit);
      co_await bhttp::async_read(socket, buffer, bp, ec_token(ec));
      if (ec == bhttp::error::body_limit) {
        res = Response::text(413, std::string(kBodyLimitText));
        run_handler = false;
      } else if (ec) {
        if (peer_left(ec)) co_return false;
        res = Response::text(400, std::string(kBodyReadPrefix) + ec.message());
        run_handler = false;
      } else {
        body_pending = false;
        if (route.body != BodyInput::ignored) req.body = std::move(bp.get().body());
      }
    }
  }

  if (run_handler) {
    try {
      res = co_await (*route.handler)(req);
    } catch (...) {
      res = Response::bare(500);
    }
  }

  // An unread body would be taken for the next request: answer, then close.
  if (body_pending) keep_alive = false;
  guard_fields(res);
  if (cors_origin) add_cors_headers(res, *cors_origin);
  const bool keep = co_await write_answer(res, head, version, keep_alive);
  if (!keep && body_pending) co_await linger();
  co_return keep;
}

asio::awaitable<bool> Server::Impl::Connection::write_answer(Response& res, bool head, unsigned version,
                                                             bool keep_alive) {
  if (res.stream) co_return co_await write_stream(res, head, version, keep_alive);

  error_code ec;
  if (no_body_status(res.status)) res.body.clear();
  if (head) {
    bhttp::response<bhttp::empty_body> r;
    r.version(version);
    r.result(static_cast<unsigned>(res.status));
    copy_fields(res.headers, r);
    if (!no_body_status(res.status)) r.content_length(res.body.size());
    r.keep_alive(keep_alive);
    co_await bhttp::async_write(socket, r, ec_token(ec));
  } else {
    bhttp::response<bhttp::string_body> r;
    r.version(version);
    r.result(static_cast<unsigned>(res.status));
    copy_fields(res.headers, r);
    r.body() = std::move(res.body);
    r.prepare_payload();
    r.keep_alive(keep_alive);
    co_await bhttp::async_write(socket, r, ec_token(ec));
  }
  co_return !ec && keep_alive;
}

asio::awaitable<bool> Server::Impl::Connection::write_stream(Response& res, bool head, unsigned version,
                                                             bool keep_alive) {
  bhttp::response<bhttp::empty_body> r;
  r.version(version);
  r.result(static_cast<unsigned>(res.status));
  copy_fields(res.headers, r);
  const bool chunked = !res.stream_length && version >= 11;
  if (res.stream_length)
    r.content_length(*res.stream_length);
  else if (chunked)
    r.chunked(true);
  else
    keep_alive = false;  // an HTTP/1.0 client learns the end from the closed connection
  r.keep_alive(keep_alive);

  error_code ec;
  // Each piece goes out as soon as it is written (events must not wait for Nagle).
  socket.set_option(tcp::no_delay(true), ec);
  bhttp::response_serializer<bhttp::empty_body> sr{r};
  co_await bhttp::async_write_header(socket, sr, ec_token(ec));
  if (ec) co_return false;
  if (head) co_return keep_alive;

  Writer writer{*this, chunked, res.stream_length};
  const auto first = co_await (produce(res.stream, writer) || watch_client(writer));
  if (first.index() == 1) writer.mark_gone();
  if (!writer.ok() || !writer.complete()) co_return false;
  if (chunked) {
    co_await asio::async_write(socket, bhttp::make_chunk_last(), ec_token(ec));
    if (ec) co_return false;
  }
  co_return keep_alive;
}

asio::awaitable<void> Server::Impl::Connection::produce(const StreamFn& fn, Writer& writer) {
  try {
    co_await fn(writer);
  } catch (...) {
    // After the header nothing can be answered any more; closing without the end marker tells the
    // client the answer is incomplete.
    writer.mark_failed();
  }
}

// Runs beside a stream: a read that ends means the client has gone. Bytes that arrive meanwhile
// (a pipelined request) stay in the buffer for the next round.
asio::awaitable<void> Server::Impl::Connection::watch_client(Writer& writer) {
  for (;;) {
    if (buffer.size() >= kStreamReadAhead) {
      // The client is evidently alive; stop reading until the stream ends.
      co_await sleep(std::chrono::steady_clock::duration::max());
      co_return;
    }
    error_code ec;
    const std::size_t n = co_await socket.async_read_some(buffer.prepare(4096), ec_token(ec));
    if (ec) {
      // An aborted read means the stream ended first (or the server is stopping); the caller
      // tells the two apart by which side finished.
      if (ec != asio::error::operation_aborted) writer.mark_gone();
      co_return;
    }
    buffer.commit(n);
  }
}

asio::awaitable<void> Server::Impl::Connection::sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::min(d, std::chrono::steady_clock::duration(std::chrono::hours(24 * 365))));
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
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(ioc), ec_token(ec));
    if (is_stopped() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      if (!connection_error(ec)) {
        // Out of descriptors or memory: give the system a moment instead of spinning.
        pause.expires_after(kAcceptPause);
        error_code wait_ec;
        co_await pause.async_wait(ec_token(wait_ec));
      }
      continue;
    }
    add_connection(std::move(socket));
  }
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
  std::lock_guard lock(mu);
  connections.erase(conn_id);
}

Server::Server(asio::io_context& ioc, std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_shared<Impl>(ioc, std::move(router), options)) {}

Server::~Server() { stop(); }

std::expected<std::uint16_t, std::string> Server::listen(std::string_view address, std::uint16_t port) {
  auto& acc = impl_->acceptor;
  error_code ec;
  if (acc.is_open()) acc.close(ec);
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint endpoint{ip, port};
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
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
    impl->pause.cancel();
  });
  for (auto& c : open) asio::post(c->socket.get_executor(), [c] { c->close(); });
}

std::uint16_t Server::port() const { return impl_->port.load(); }

}  // namespace dozez::http

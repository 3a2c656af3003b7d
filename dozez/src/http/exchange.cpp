// A connection's request cycle: wait for a request, read its header, decide, take the body, run
// the handler and send the answer, and again while the connection is kept alive.

#include "http/server_impl.hpp"

#include "http/fields.hpp"
#include "http/security.hpp"
#include "runtime/console.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <poll.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <new>
#include <system_error>

namespace dozez::http {

namespace {

constexpr std::string_view kFramingText =
    "Failed to read the request: a Transfer-Encoding must end with chunked (HTTP/1.1 only)";

bool no_body_status(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// The status line and fields of a whole answer, laid out as Beast's serializer lays them: the
// handler's fields, then Content-Length, then Connection where the version needs it. Written over
// `head`, whose room is kept from one answer to the next.
void write_answer_head(std::string& head, const Response& res, unsigned version, bool keep_alive,
                       std::optional<std::size_t> length) {
  using namespace std::string_view_literals;
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.status)));
  const auto append_number = [&head](auto value) {
    char digits[24];
    head.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
  };
  head.clear();
  head += "HTTP/"sv;
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  append_number(res.status);
  head += ' ';
  head.append(reason.data(), reason.size());
  head += "\r\n"sv;
  for (const auto& [name, value] : res.headers) {
    if (server_owned(name)) continue;
    head += name;
    head += ": "sv;
    head += value;
    head += "\r\n"sv;
  }
  if (length) {
    head += "Content-Length: "sv;
    append_number(*length);
    head += "\r\n"sv;
  }
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n"sv;
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n"sv;
  head += "\r\n"sv;
}

Exchange take_header(const HeaderParser& hp) {
  Exchange ex;
  const auto& h = hp.get();
  ex.req.method_text = std::string(h.method_string());
  ex.req.method = method_from_name(ex.req.method_text);
  ex.req.target = std::string(h.target());
  const auto q = ex.req.target.find('?');
  ex.req.path = ex.req.target.substr(0, q);
  if (q != std::string::npos) ex.req.query = ex.req.target.substr(q + 1);
  for (const auto& f : h) ex.req.headers.add(std::string(f.name_string()), std::string(f.value()));
  ex.version = h.version();
  ex.keep_alive = h.keep_alive();
  const auto expect = h[bhttp::field::expect];
  ex.expects_continue = text::ascii_iequals(std::string_view(expect.data(), expect.size()), "100-continue");
  ex.head = ex.req.method == Method::head;
  ex.body_pending = !hp.is_done();
  return ex;
}

std::optional<std::string_view> lacked_for(int error_number) {
  if (error_number == EMFILE || error_number == ENFILE) return "file descriptors";
  if (error_number == ENOMEM || error_number == ENOBUFS) return "memory";
  return std::nullopt;
}

// The system resource a failure lacked, when it failed for want of one the daemon may well have
// again in a moment (descriptors, memory): the request was fine, the daemon was short.
std::optional<std::string_view> lacked_resource(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "memory";
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    const auto& c = s->code().category();
    if (c == std::generic_category() || c == std::system_category()) return lacked_for(s->code().value());
  }
  if (const auto* s = dynamic_cast<const boost::system::system_error*>(&e)) {
    const auto& c = s->code().category();
    if (c == boost::system::generic_category() || c == boost::system::system_category())
      return lacked_for(s->code().value());
  }
  return std::nullopt;
}

}  // namespace

void report_fatal(const runtime::FatalError& e, const std::string& where) {
  console::raw_line(console::Stream::Err, std::string(e.what()) + " (" + where + ")");
}

asio::awaitable<void> Server::Impl::Connection::run() {
  auto self = shared_from_this();
  // However the task ends, the socket closes and the connection gives up its seat: also when the
  // task is dropped unfinished, by a failure that escaped it (thrown where an operation starts,
  // outside the task's own catch) or by its runtime shutting down.
  struct Ending {
    Connection& conn;
    ~Ending() {
      conn.close();
      conn.server->remove_connection(conn.id);
    }
  } ending{*this};
  // Writes are tried at once and awaited only for what the socket cannot take yet.
  error_code nb;
  socket.non_blocking(true, nb);
  asio::co_spawn(socket.get_executor(), watch_deadline(self), asio::detached);
  try {
    for (;;) {
      if (!co_await await_request()) break;
      HeaderParser hp;
      hp.header_limit(static_cast<std::uint32_t>(server->options.header_limit));
      // The route sets the limit once the header is known; Beast's own default must not apply.
      hp.body_limit(boost::none);
      if (!co_await read_header(hp)) break;
      if (!co_await serve_one(hp)) break;
    }
  } catch (const std::exception& e) {
    // A broken connection ends here; the others go on.
    console::failure(std::string("an HTTP connection ended on an error: ") + e.what());
  }
}

// Waits for the first byte of the next request, within the idle deadline. False when the
// connection ends instead: the client left, the deadline passed, or a full server needed room.
// The idle deadline ends with that byte: the header has its own, and a request whose header came
// whole runs its handler under none.
asio::awaitable<bool> Server::Impl::Connection::await_request() {
  if (buffer.size() > 0) co_return true;  // pipelined
  const auto now = Clock::now();
  idle_since.store(now.time_since_epoch().count());
  arm_until(now + server->options.idle_timeout);
  error_code ec;
  const std::size_t n = co_await socket.async_read_some(buffer.prepare(kReadPiece), ec_token(ec));
  idle_since.store(-1);
  disarm();
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// Reads the request line and header fields within the header deadline, counted from their first
// byte. A malformed or oversized header is answered 400 or 431 and the connection closed; one
// that is too slow is only closed.
asio::awaitable<bool> Server::Impl::Connection::read_header(HeaderParser& hp) {
  error_code ec;
  // A header already whole in the buffer (it mostly comes in one piece) is taken at once, without
  // a round through the event loop; Beast takes a header only whole, so a part stays for the read.
  buffer.consume(hp.put(buffer.data(), ec));
  if (ec == bhttp::error::need_more) {
    ec = {};
    arm(server->options.header_timeout);
    co_await bhttp::async_read_header(socket, buffer, hp, ec_token(ec));
    disarm();
  }
  if (!ec) co_return true;
  if (!peer_left(ec)) {
    Exchange ex;
    ex.keep_alive = false;
    Response res = Response::bare(ec == bhttp::error::header_limit ? 431 : 400);
    co_await write_answer(res, ex);
    co_await linger();
  }
  co_return false;
}

asio::awaitable<bool> Server::Impl::Connection::serve_one(HeaderParser& hp) {
  Exchange ex = take_header(hp);
  Outcome step = refuse_framing(hp, ex);
  if (step.kind == Outcome::Kind::proceed) step = decide(ex);
  if (step.kind == Outcome::Kind::proceed) step = refuse_body(hp, ex);
  if (step.kind == Outcome::Kind::proceed && ex.body_pending) step = co_await take_body(hp, ex);
  if (step.kind == Outcome::Kind::proceed) step = co_await run_handler(ex);
  if (step.kind == Outcome::Kind::drop) co_return false;
  Response& res = step.response;
  // An unread body would be taken for the next request: answer, then close.
  if (ex.body_pending) ex.keep_alive = false;
  guard_fields(res);
  if (ex.cors_origin) add_cors_headers(res, *ex.cors_origin);
  // An answer that must reach its client goes to none that has left: nothing of it is written.
  const bool gone = res.on_sent && client_left();
  const Sent sent = gone ? Sent{} : co_await write_answer(res, ex);
  if (res.on_sent) co_await tell_sent(res.on_sent, sent.whole, ex);
  if (!sent.keep && ex.body_pending && !gone) co_await linger();
  if (ex.body_bytes >= kReleaseAfterBytes) release_memory_soon(std::move(ex.req.body));
  co_return sent.keep;
}

// A Transfer-Encoding that does not end in chunked gives the body no end that could be found,
// and the parser would take the request as bodiless: whatever follows would be served as the
// next request. Such a request is refused and the connection closed.
Outcome Server::Impl::Connection::refuse_framing(const HeaderParser& hp, Exchange& ex) const {
  if (!ex.req.headers.has("Transfer-Encoding")) return Outcome::proceed();
  if (ex.version >= 11 && hp.chunked() && text::ascii_iequals(last_transfer_coding(ex.req.headers), "chunked"))
    return Outcome::proceed();
  ex.body_pending = true;
  return Outcome::answer(Response::text(400, std::string(kFramingText)));
}

// The loopback guard, a preflight, a target that is no path and the router's own answers (405,
// 404) answer here; otherwise the route's handler is to run.
Outcome Server::Impl::Connection::decide(Exchange& ex) const {
  if (auto refusal = refuse_foreign(ex.req.headers, server->port.load())) return Outcome::answer(std::move(*refusal));
  if (is_preflight(ex.req.method, ex.req.headers)) return Outcome::answer(preflight_answer(ex.req.headers));
  if (auto origin = ex.req.headers.get("Origin")) ex.cors_origin = std::string(*origin);
  if (ex.req.path.empty() || ex.req.path.front() != '/')
    return Outcome::answer(Response::text(400, "Invalid URL: the request target is not a path"));
  ex.route = server->router->resolve(ex.req);
  if (ex.route.answer) return Outcome::answer(std::move(*ex.route.answer));
  return Outcome::proceed();
}

// Runs the route's handler. A fatal failure ends the request without an answer; a handler short
// of descriptors or memory answers 503 (the next request may well pass); any other failure
// answers 500. Each leaves one line on standard error.
asio::awaitable<Outcome> Server::Impl::Connection::run_handler(Exchange& ex) {
  bool fatal = false;
  std::optional<std::string_view> lacked;
  try {
    co_return Outcome::answer(co_await (*ex.route.handler)(ex.req));
  } catch (const runtime::FatalError& e) {
    report_fatal(e, ex.name());
    fatal = true;
  } catch (const std::exception& e) {
    console::failure(ex.name() + " failed: " + e.what());
    lacked = lacked_resource(e);
  } catch (...) {
    console::failure(ex.name() + " failed on an unknown error");
  }
  if (fatal) co_return Outcome::drop();
  if (lacked)
    co_return Outcome::answer(
        Response::text(503, "The daemon is out of " + std::string(*lacked) + " just now; try again in a moment"));
  co_return Outcome::answer(Response::bare(500));
}

asio::awaitable<Server::Impl::Connection::Sent> Server::Impl::Connection::write_answer(Response& res,
                                                                                     const Exchange& ex) {
  if (res.stream) co_return co_await write_stream(res, ex);

  if (no_body_status(res.status)) res.body.clear();
  const std::optional<std::size_t> length =
      no_body_status(res.status) ? std::nullopt : std::optional<std::size_t>(res.body.size());
  write_answer_head(head, res, ex.version, ex.keep_alive, length);
  // Head and body leave in one gathered write.
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(res.body)};
  if (ex.head) pieces[1] = {};
  error_code ec;
  std::size_t sent = 0;
  if (!send_now(pieces, sent, ec)) co_await send_rest(pieces, sent, ec);
  co_return Sent{!ec, !ec && ex.keep_alive};
}

bool Server::Impl::Connection::client_left() {
  if (closed) return true;
  // A close shows as the end of the client's stream (POLLRDHUP), even behind bytes it sent
  // first; a reset as an error or a hang-up.
  pollfd peer{socket.native_handle(), POLLRDHUP, 0};
  if (::poll(&peer, 1, 0) < 0) return false;
  return (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

asio::awaitable<void> Server::Impl::Connection::tell_sent(const SentFn& on_sent, bool written, const Exchange& ex) {
  try {
    co_await on_sent(written);
  } catch (const runtime::FatalError& e) {
    report_fatal(e, ex.name());
  } catch (const std::exception& e) {
    console::failure(ex.name() + " failed after its answer: " + e.what());
  } catch (...) {
    console::failure(ex.name() + " failed after its answer on an unknown error");
  }
}

}  // namespace dozez::http

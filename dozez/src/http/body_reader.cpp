// Request bodies: refused early for their type or declared length, read within the body deadlines,
// a large one into room mapped in ahead of its bytes, and its memory given back afterwards.

#include "http/server_impl.hpp"

#include "platform/memory.hpp"
#include "runtime/blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>

namespace dozez::http {

namespace {

// Room for body bytes asked of the socket by one read.
constexpr std::size_t kBodyReadPiece = 64 * 1024;
// How much of a large body's room is mapped in at a time: one huge page.
constexpr std::size_t kMapInStep = 2 * 1024 * 1024;

constexpr std::string_view kBodyLimitText = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kBodyReadPrefix = "Failed to buffer the request body: ";
constexpr std::string_view kNotJsonText = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Maps in the pages of a large body's room from `mapped` on, one step ahead of the bytes, on a
// blocking worker: a fresh page costs a fault on its first touch, which on a virtual machine
// costs more than the bytes it takes, and on huge pages (where the system has them) one fault
// serves 512 pages but may stall while the kernel compacts memory. Gives how far the room is
// mapped in now.
asio::awaitable<std::size_t> map_in_ahead(std::string& body, std::size_t mapped) {
  const std::size_t room = body.capacity();
  const std::size_t from = std::max(mapped, body.size());
  const std::size_t to = std::min(room, from + kMapInStep);
  co_await runtime::run_blocking([&body, mapped, from, to, room] {
    // The bytes read so far stay; the rest of the room is not the body's yet.
    const std::size_t kept = body.size();
    body.resize_and_overwrite(to, [&](char* data, std::size_t) {
      if (mapped == 0) platform::prefer_huge_pages(data, room + 1);
      platform::map_in(data + from, to - from);
      return kept;
    });
  });
  co_return to;
}

}  // namespace

void release_memory_soon(std::string body) {
  static std::atomic<bool> pending{false};
  const bool trim = !pending.exchange(true);
  asio::post(runtime::blocking_pool(), [body = std::move(body), trim]() mutable {
    std::string().swap(body);
    if (!trim) return;
    pending = false;
    platform::release_free_memory();
  });
}

// A request whose handler is to run is refused at once for its content type or declared body
// length, before any byte of its body is read.
Outcome Server::Impl::Connection::refuse_body(const HeaderParser& hp, const Exchange& ex) const {
  const auto content_type = ex.req.headers.get("Content-Type");
  if (ex.route.body == BodyInput::json && (!content_type || !is_json_media_type(*content_type)))
    return Outcome::answer(Response::text(415, std::string(kNotJsonText)));
  if (const auto length = hp.content_length(); length && *length > ex.route.body_limit)
    return Outcome::answer(Response::text(413, std::string(kBodyLimitText)));
  return Outcome::proceed();
}

// The body of a request that passed refuse_body, read (within the body deadlines) into the
// request.
asio::awaitable<Outcome> Server::Impl::Connection::take_body(HeaderParser& hp, Exchange& ex) {

  if (ex.expects_continue && ex.version >= 11) {
    error_code ec;
    {
      WriteDeadline guard(*this);
      co_await asio::async_write(socket, asio::buffer(kContinue), ec_token(ec));
    }
    if (ec) co_return Outcome::drop();
  }
  const auto length = hp.content_length();
  const bool large = length && !hp.chunked() && *length >= kReleaseAfterBytes;
  BodyParser bp{std::move(hp)};
  bp.body_limit(ex.route.body_limit);
  // Room for the whole body, whose pages read_body maps in ahead of the bytes; Beast reserves no
  // more than the declared length, which this already holds.
  if (large) bp.get().body().reserve(platform::huge_page_block(static_cast<std::size_t>(*length) + 1) - 1);
  const error_code ec = co_await read_body(bp, large);
  std::string body = std::move(bp.get().body());
  if (ec == bhttp::error::body_limit) co_return Outcome::answer(Response::text(413, std::string(kBodyLimitText)));
  if (ec && peer_left(ec)) co_return Outcome::drop();
  if (ec) co_return Outcome::answer(Response::text(400, std::string(kBodyReadPrefix) + ec.message()));
  ex.body_pending = false;
  ex.body_bytes = body.size();
  if (ex.route.body != BodyInput::ignored) ex.req.body = std::move(body);
  co_return Outcome::proceed();
}

// The latest moment the next piece of a body must arrive by, `received` bytes into it.
Clock::time_point Server::Impl::Connection::body_deadline(Clock::time_point start, std::size_t received) const {
  const ServerOptions& o = server->options;
  auto until = Clock::now() + o.body_idle_timeout;
  if (o.body_min_rate > 0) {
    const auto earned = std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(received) * 1e9 / static_cast<double>(o.body_min_rate)));
    until = std::min(until, start + o.body_grace + earned);
  }
  return until;
}

// Reads the body piece by piece. Each piece must come within the body's idle deadline, and past
// the grace the body must have kept up the minimum rate. `map_ahead`: the body's string has room
// for all of it, whose pages are mapped in ahead of the bytes as they come.
asio::awaitable<error_code> Server::Impl::Connection::read_body(BodyParser& bp, bool map_ahead) {
  const auto start = Clock::now();
  error_code ec;
  // Beast reads at most as much as the buffer has room for, up to 64 KiB.
  buffer.reserve(buffer.size() + kBodyReadPiece);
  std::string& body = bp.get().body();
  std::size_t mapped = 0;
  while (!bp.is_done()) {
    arm_until(body_deadline(start, body.size()));
    if (map_ahead && mapped < body.capacity() && body.size() + buffer.size() + kBodyReadPiece > mapped) {
      // Nothing is mapped in for a client that declares a large body and sends none of it.
      if (buffer.size() == 0) co_await socket.async_wait(tcp::socket::wait_read, ec_token(ec));
      if (ec) break;
      mapped = co_await map_in_ahead(body, mapped);
    }
    co_await bhttp::async_read_some(socket, buffer, bp, ec_token(ec));
    if (ec) break;
  }
  disarm();
  co_return ec;
}

}  // namespace dozez::http

#include "http_server.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "text/text.hpp"

namespace dozez::fakes {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
// Awaits with this give the error as a value instead of throwing, so a cut connection is an
// ordinary branch.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

namespace {

// One accepted connection; the timer serves every wait so that stop() can cut it short.
struct Connection {
  // The timer takes its executor from the member socket, so `socket` must stay declared before
  // `timer`.
  explicit Connection(tcp::socket s, std::size_t n) : socket(std::move(s)), timer(socket.get_executor()), id(n) {}
  tcp::socket socket;
  net::steady_timer timer;
  std::size_t id;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

Reply Reply::streamed(std::vector<Part> parts, End end, std::string content_type) {
  Reply r;
  // answer() knows a stream by its parts: with none, the reply goes out as a plain response that
  // is not chunked.
  r.parts = std::move(parts);
  r.end = end;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::hang() {
  Reply r;
  r.never_answer = true;
  return r;
}

Reply Reply::close() {
  Reply r;
  r.close_at_once = true;
  return r;
}

struct HttpServer::Impl {
  net::io_context ioc{1};
  // Keeps the thread running while nothing is awaited (the port not listening); let go by stop().
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  unsigned short port = 0;
  bool stopped = false;
  // Touched on the server thread only: the port is bound but does not listen (listening(false)).
  bool refusing = false;
  // Set on the server thread when stop() closes everything: a coroutine that was between two
  // waits at that moment (a write just completing) must not start waiting afresh.
  bool closing = false;

  std::set<std::shared_ptr<Connection>> live;  // touched on the server thread only
  std::atomic<std::size_t> accepted{0};

  mutable std::mutex mutex;  // guards the handlers and the records
  std::map<std::string, Handler, std::less<>> handlers;
  Handler fallback;
  std::vector<RecordedRequest> records;

  Reply dispatch(const RecordedRequest& request) {
    Handler handler;
    {
      // Recorded before the handler runs, so a request whose handler throws or whose answer never
      // comes is still counted. The handler is copied out and called after the lock is released,
      // so it may itself call on() or requests().
      std::lock_guard lock(mutex);
      records.push_back(request);
      if (auto it = handlers.find(request.path); it != handlers.end()) {
        handler = it->second;
      } else {
        handler = fallback;
      }
    }
    if (!handler) return Reply::text(404, "no handler for " + request.path);
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Reply::text(500, std::string("fake handler threw: ") + e.what());
    }
  }

  // False when the wait was cut short (the server is stopping).
  net::awaitable<bool> wait(Connection& c, Millis delay) {
    if (closing) co_return false;
    if (delay.count() <= 0) co_return true;
    c.timer.expires_after(delay);
    auto [ec] = co_await c.timer.async_wait(use_tuple);
    co_return !ec;
  }

  net::awaitable<void> wait_forever(Connection& c) {
    if (closing) co_return;
    c.timer.expires_at(net::steady_timer::time_point::max());
    co_await c.timer.async_wait(use_tuple);
  }

  // Sends one reply; false when the connection must end afterwards.
  net::awaitable<bool> answer(Connection& c, const Reply& reply, bool keep_alive, bool head_only) {
    if (reply.close_at_once) co_return false;
    if (reply.never_answer) {
      co_await wait_forever(c);
      co_return false;
    }
    if (!co_await wait(c, reply.head_delay)) co_return false;
    if (reply.poll) {
      for (;;) {
        // The reply that poll gives is played out in full, with its own delay, stream or further
        // poll. poll runs on the server thread, so while it blocks no other connection is served.
        if (auto ready = reply.poll()) co_return co_await answer(c, *ready, keep_alive, head_only);
        if (!co_await wait(c, reply.poll_every)) co_return false;
      }
    }

    if (reply.parts.empty()) {
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [n, v] : reply.headers) res.insert(n, v);
      res.body() = reply.body;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      http::response_serializer<http::string_body> sr{res};
      // A HEAD answer keeps the Content-Length of the body it leaves out.
      if (head_only) {
        auto [ec, n] = co_await http::async_write_header(c.socket, sr, use_tuple);
        co_return !ec && keep_alive;
      }
      auto [ec, n] = co_await http::async_write(c.socket, sr, use_tuple);
      co_return !ec && keep_alive;
    }

    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [n, v] : reply.headers) res.insert(n, v);
    res.keep_alive(keep_alive);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    if (auto [ec, n] = co_await http::async_write_header(c.socket, sr, use_tuple); ec) co_return false;
    for (const auto& part : reply.parts) {
      if (!co_await wait(c, part.delay)) co_return false;
      // The delay above still counts. An empty chunk must not be sent, since a chunk of size zero
      // ends a chunked body.
      if (part.data.empty()) continue;
      if (auto [ec, n] = co_await net::async_write(c.socket, http::make_chunk(net::buffer(part.data)), use_tuple); ec) {
        co_return false;
      }
    }
    switch (reply.end) {
      case Reply::End::finish: {
        auto [ec, n] = co_await net::async_write(c.socket, http::make_chunk_last(), use_tuple);
        co_return !ec && keep_alive;
      }
      case Reply::End::hang:
        co_await wait_forever(c);
        co_return false;
      // Closing without the last chunk shows the client that the body was cut short.
      case Reply::End::drop:
        co_return false;
    }
    co_return false;
  }

  // Holds the connection by shared_ptr, so it lives until this coroutine ends even when stop() or
  // listening() closes its socket.
  net::awaitable<void> serve(std::shared_ptr<Connection> c) {
    // Kept across requests because a read may already take in bytes of the next one; the parser is
    // new for each.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 64 MiB; a longer body fails the read and ends the connection.
      parser.body_limit(std::uint64_t{64} << 20);
      auto [ec, n] = co_await http::async_read(c->socket, buffer, parser, use_tuple);
      if (ec) break;
      const auto& req = parser.get();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      // "/a?b=1" gives "/a"; with no question mark find() gives npos and substr() takes the whole
      // target.
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      rec.connection = c->id;

      const Reply reply = dispatch(rec);
      if (!co_await answer(*c, reply, req.keep_alive(), req.method() == http::verb::head)) break;
    }
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    live.erase(c);
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        // While refusing, the acceptor is a new open socket that does not listen, so is_open()
        // alone would not end the loop.
        if (!acceptor.is_open() || refusing) co_return;
        continue;
      }
      socket.set_option(tcp::no_delay(true));
      auto c = std::make_shared<Connection>(std::move(socket), ++accepted);
      live.insert(c);
      net::co_spawn(ioc, serve(c), net::detached);
    }
  }
};

HttpServer::HttpServer() : HttpServer(0) {}

HttpServer::HttpServer(unsigned short port) : impl_(std::make_shared<Impl>()) {
  auto& impl = *impl_;
  const tcp::endpoint endpoint{net::ip::make_address("127.0.0.1"), port};
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  // With port 0 the system has picked a free port, so the real one is read back here. The socket
  // listens before the thread starts, so clients may connect as soon as the constructor returns.
  impl.port = impl.acceptor.local_endpoint().port();
  net::co_spawn(impl.ioc, impl.accept_loop(), net::detached);
  impl.thread = std::thread([&impl] { impl.ioc.run(); });
}

HttpServer::~HttpServer() { stop(); }

// Closes the port and cuts the open connections, or opens it again under the same number; asking
// for the state it is already in does nothing. The change runs on the server thread and other
// callers wait for it, so call this only while the server runs.
void HttpServer::listening(bool on) {
  auto& impl = *impl_;
  const auto change = [&impl, on] {
    boost::system::error_code ignored;
    if (!on && !impl.refusing) {
      impl.refusing = true;
      // A socket bound to the port that does not listen: connections to it are refused. Bound
      // as soon as the listener has closed, on this thread, so no other program takes the port.
      const tcp::endpoint endpoint{net::ip::make_address("127.0.0.1"), impl.port};
      tcp::acceptor holder{impl.ioc};
      holder.open(endpoint.protocol(), ignored);
      holder.set_option(tcp::acceptor::reuse_address(true), ignored);
      impl.acceptor.close(ignored);
      for (const auto& c : impl.live) {
        // Closing and cancelling only queue the coroutines' wake-ups, so `live` does not change
        // during this loop.
        c->socket.close(ignored);
        c->timer.cancel();
      }
      holder.bind(endpoint, ignored);
      impl.acceptor = std::move(holder);
    } else if (on && impl.refusing) {
      // Cleared before the new accept loop starts, since that loop ends on any accept error while
      // it is set.
      impl.refusing = false;
      impl.acceptor.listen(net::socket_base::max_listen_connections, ignored);
      net::co_spawn(impl.ioc, impl.accept_loop(), net::detached);
    }
  };
  // A handler of this server (a scripted node's hook) changes it in place.
  if (std::this_thread::get_id() == impl.thread.get_id()) {
    change();
    return;
  }
  std::promise<void> done;
  net::post(impl.ioc, [&] {
    change();
    done.set_value();
  });
  done.get_future().wait();
}

// Sets `closing` first, so that coroutines start no new wait, then drops the work guard and closes
// everything; run() returns once the last coroutine has ended. A second call returns at once. A
// handler must not call this, as the server thread cannot join itself.
void HttpServer::stop() {
  auto& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  net::post(impl.ioc, [&impl] {
    impl.closing = true;
    impl.work.reset();
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    for (const auto& c : impl.live) {
      c->socket.close(ignored);
      c->timer.cancel();
    }
  });
  if (impl.thread.joinable()) impl.thread.join();
}

unsigned short HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void HttpServer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::move(path)] = std::move(handler);
}

void HttpServer::on_any(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<RecordedRequest> HttpServer::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving entries out of it leaves the records whole.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

std::size_t HttpServer::connections_accepted() const { return impl_->accepted.load(); }

}  // namespace dozez::fakes

// Same-folder include: the fakes library exports its include path to its users only.
#include "fake_electrum.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace dozez::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace {
// With as_tuple each awaited operation hands back its error code as a value instead of throwing,
// so a lost connection ends a session through an ordinary co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// State shared by the thread that runs io and the threads that call the public methods. Members
// are destroyed in reverse order, so io, declared first, outlives the acceptor that refers to it.
struct FakeElectrum::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards the four members below. It is released before a script runs and before any co_await, so
  // a slow session does not block the public methods.
  mutable std::mutex mutex;
  std::map<std::string, Script> scripts;
  std::vector<Step> greeting;
  std::vector<std::string> received;
  std::size_t accepted = 0;

  // A scripted method is looked up first, so a test can replace even the handshake. A request
  // without a string "method" is looked up under the empty name: a script registered for "" gets
  // it, otherwise a non-object such as null gets no answer at all and an object gets error -32601.
  std::vector<Step> steps_for(const json& request) {
    Script script;
    {
      std::lock_guard lock(mutex);
      const auto method = request.is_object() && request.contains("method") &&
                                  request["method"].is_string()
                              ? request["method"].get<std::string>()
                              : std::string();
      // The script is copied out and called after the lock is released, so it may itself call
      // script() or lines() without deadlocking on the non-recursive mutex.
      if (auto it = scripts.find(method); it != scripts.end()) script = it->second;
      else if (method == "server.version")
        return {line(reply(request, json::array({"Fulcrum 1.9.8", "1.5"})))};
      else if (!request.is_object())
        return {};
      else
        return {line(error_reply(request, {{"code", -32601}, {"message", "unknown method"}}))};
    }
    return script(request);
  }

  // False once the session is to end.
  asio::awaitable<bool> perform(tcp::socket& socket, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Kind::Send: {
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.bytes), kTuple);
          if (ec) co_return false;
          break;
        }
        case Step::Kind::Pause: {
          // The wait suspends this session only; others keep running on the same thread.
          asio::steady_timer timer(io, step.pause);
          co_await timer.async_wait(kTuple);
          break;
        }
        case Step::Kind::Close: {
          // Errors are ignored because the peer may already have gone. Returning false ends the
          // session, so steps listed after a Close do not run.
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return false;
        }
      }
    }
    co_return true;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    std::vector<Step> hello;
    {
      std::lock_guard lock(mutex);
      // The copy is taken when the session starts, so a later on_connect() affects new connections
      // only.
      hello = greeting;
    }
    if (!co_await perform(socket, hello)) co_return;
    std::string buffer;
    for (;;) {
      // A read may bring in more than one line. n counts up to and including the first line feed:
      // with "{}\n[1]\n" it is 3, text becomes "{}", and "[1]\n" stays in the buffer, where the
      // next pass finds it without waiting for the socket.
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                     kTuple);
      if (ec) co_return;
      std::string text = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      {
        // Recorded before the answer is sent, so a client that has its reply can already find the
        // request in lines().
        std::lock_guard lock(mutex);
        received.push_back(text);
      }
      // The false argument turns parse errors into a discarded value instead of an exception; it
      // then becomes null, the form scripts expect for a line that is not JSON.
      json request = json::parse(text, nullptr, false);
      if (request.is_discarded()) request = nullptr;
      // Named first: GCC 12 mishandles temporaries that live across a co_await.
      const std::vector<Step> steps = steps_for(request);
      // All steps finish before the next line is read, so requests on one connection are answered
      // in order and a pause delays those behind it.
      if (!co_await perform(socket, steps)) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      // Each session is a separate coroutine, so a client that is paused or silent does not keep
      // others from being accepted.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

// dump() escapes line feeds inside strings, so the one appended here is the only one and the value
// stays a single frame.
FakeElectrum::Step FakeElectrum::line(const json& value) {
  return Step{Step::Kind::Send, value.dump() + "\n", {}};
}
FakeElectrum::Step FakeElectrum::raw(std::string bytes) {
  return Step{Step::Kind::Send, std::move(bytes), {}};
}
FakeElectrum::Step FakeElectrum::pause(std::chrono::milliseconds how_long) {
  return Step{Step::Kind::Pause, {}, how_long};
}
FakeElectrum::Step FakeElectrum::close() { return Step{Step::Kind::Close, {}, {}}; }

json FakeElectrum::reply(const json& request, const json& result) {
  json out = json::object();
  // The id is echoed with whatever type it had; a request that is no object or has no id gets
  // null.
  out["id"] = request.is_object() && request.contains("id") ? request["id"] : json();
  out["jsonrpc"] = "2.0";
  out["result"] = result;
  return out;
}

json FakeElectrum::error_reply(const json& request, const json& error) {
  json out = json::object();
  out["id"] = request.is_object() && request.contains("id") ? request["id"] : json();
  out["jsonrpc"] = "2.0";
  out["error"] = error;
  return out;
}

// The socket is listening before the thread starts, so port() is valid and clients can connect as
// soon as the constructor returns. Port 0 lets the kernel choose a free port.
FakeElectrum::FakeElectrum() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(where.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // A small receive window (inherited by every accepted connection) so that a session that
  // stops reading makes its client's writes wait soon, whatever the system's defaults.
  impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  impl_->acceptor.bind(where);
  impl_->acceptor.listen();
  // Spawned before run() is called: run() returns once it has no work, and the pending accept is
  // what keeps it going.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeElectrum::~FakeElectrum() {
  // stop() makes run() return without waiting for open sessions or pauses; join() then ensures
  // that no coroutine is still executing when the state is released.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeElectrum::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeElectrum::address() const { return "127.0.0.1:" + std::to_string(port()); }

// Replaces any earlier script for the method, from the next request on; a request that has already
// copied the old one finishes with it.
void FakeElectrum::script(const std::string& method, Script steps) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[method] = std::move(steps);
}

void FakeElectrum::answer(const std::string& method, json result) {
  // The result is fixed here, but the reply is built per request so that it carries that request's
  // id.
  script(method, [result = std::move(result)](const json& request) {
    return std::vector<Step>{line(reply(request, result))};
  });
}

void FakeElectrum::on_connect(std::vector<Step> steps) {
  std::lock_guard lock(impl_->mutex);
  impl_->greeting = std::move(steps);
}

std::vector<std::string> FakeElectrum::lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t FakeElectrum::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

namespace {

// Port and address are stored in network byte order; port 0 asks bind() for a free port.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("getsockname failed");
  return ntohs(addr.sin_port);
}

}  // namespace

FullListener::FullListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = bound_port(listen_fd_);
  // With a backlog of 0 the queue holds one connection; this one fills it, and the kernel then
  // drops further connection requests instead of refusing them.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  auto target = loopback(port_);
  // The kernel completes the handshake without an accept(), so this blocking connect returns and
  // its connection stays queued for as long as filler_fd_ is open.
  if (filler_fd_ < 0 ||
      ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    throw std::runtime_error("cannot fill the listener's queue");
}

FullListener::~FullListener() {
  if (filler_fd_ >= 0) ::close(filler_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FullListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string refused_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind 127.0.0.1");
  // The port must be read while the socket is still open. listen() is never called, so nothing can
  // connect to it in the meantime.
  const std::uint16_t port = bound_port(fd);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace dozez::fakes

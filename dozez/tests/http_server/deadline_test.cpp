// Deadlines on every wait for a client and the cap on connections: what an idle, trickling or
// non-reading client costs the server, and that the owner's own requests go on being answered.
// The deadlines are shortened to a few hundred milliseconds; the real ones are seconds.
#include "test_support.hpp"

#include "support/busy_machine.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>

namespace dozez::http::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

ServerOptions quick_options() {
  ServerOptions o;
  o.idle_timeout = 300ms;
  o.header_timeout = 300ms;
  o.body_idle_timeout = 300ms;
  o.body_grace = 600ms;
  o.body_min_rate = 1000;
  o.write_timeout = 300ms;
  return o;
}

std::chrono::milliseconds since(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
}

// Raw sockets sharing one context, for tests that hold many connections at once.
class Sockets {
 public:
  explicit Sockets(std::uint16_t port) : endpoint_(asio::ip::make_address("127.0.0.1"), port) {}

  tcp::socket& open() {
    auto& s = sockets_.emplace_back(ioc_);
    s.connect(endpoint_);
    return s;
  }

  // Writes `bytes` one piece at a time, `gap` apart, until all are out or the server has closed
  // the connection; how long after the first piece the failure came, or nothing.
  static std::optional<std::chrono::milliseconds> trickle(tcp::socket& s, const std::string& bytes, std::size_t piece,
                                                          std::chrono::milliseconds gap) {
    const auto t0 = SteadyClock::now();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(bytes.substr(at, piece)), ec);
      if (ec) return since(t0);
      std::this_thread::sleep_for(gap);
    }
    return std::nullopt;
  }

  std::vector<tcp::socket>& all() { return sockets_; }

 private:
  asio::io_context ioc_;
  tcp::endpoint endpoint_;
  std::vector<tcp::socket> sockets_;
};

class Deadlines : public ServerFixture {
 protected:
  void start(ServerOptions options = quick_options()) {
    auto r = std::make_shared<Router>();
    r->get("/v1/ping", sync_handler([this](Request&) {
      ++handled;
      return Response::text(200, "pong");
    }));
    r->post("/v1/upload", sync_handler([this](Request& req) {
      ++handled;
      return Response::text(200, std::to_string(req.body.size()));
    }), {.body = BodyInput::raw});
    r->get("/v1/big", sync_handler([this](Request&) {
      ++handled;
      return Response::text(200, std::string(kBigAnswer, 'b'));
    }));
    // Works for kSlowHandler before it answers, as a model's answer or a node's may take.
    r->get("/v1/slow", [this](Request&) -> asio::awaitable<Response> {
      asio::steady_timer wait(co_await asio::this_coro::executor, kSlowHandler);
      co_await wait.async_wait(asio::use_awaitable);
      ++handled;
      co_return Response::text(200, "done");
    });
    serve(r, options);
  }

  std::string header_of(const std::string& method, const std::string& target, std::size_t length) const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  static constexpr std::size_t kBigAnswer = 64 * 1024 * 1024;
  // Longer than the idle and header deadlines of quick_options() together.
  static constexpr std::chrono::milliseconds kSlowHandler{800};
  std::atomic<int> handled{0};
};

TEST_F(Deadlines, IdleConnectionsCloseAfterTheIdleDeadlineButBusyOnesStay) {
  start();
  // A connection that never sends a byte.
  Client silent = connect();
  auto t0 = SteadyClock::now();
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_GE(since(t0), 250ms);

  // A kept-alive connection after its answer.
  Client kept = connect();
  EXPECT_EQ(kept.request("GET", "/v1/ping").status, 200);
  t0 = SteadyClock::now();
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_GE(since(t0), 250ms);

  // Requests coming more often than the deadline keep a connection open for as long as they come.
  Client busy = connect();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(busy.request("GET", "/v1/ping").status, 200);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(handled.load(), 9);
}

// No deadline of the connection runs while a handler works: whenever its request came, however
// long the handler takes, the answer goes out on the connection that asked.
TEST_F(Deadlines, HandlerOutlastingTheIdleAndHeaderDeadlinesIsAnswered) {
  start();
  struct Case {
    const char* name;
    std::function<void(Client&)> ask;  // sends the slow request (and whatever comes before it)
    int answers_before;                // answers to read ahead of the slow one
  };
  const Case cases[] = {
      {"at once on a fresh connection", [](Client& c) { c.send(c.build("GET", "/v1/slow")); }, 0},
      {"late in a kept-alive connection's idle time",
       [](Client& c) {
         EXPECT_EQ(c.request("GET", "/v1/ping").status, 200);
         std::this_thread::sleep_for(220ms);
         c.send(c.build("GET", "/v1/slow"));
       },
       0},
      {"pipelined behind another request",
       [](Client& c) { c.send(c.build("GET", "/v1/ping") + c.build("GET", "/v1/slow")); }, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = connect();
    k.ask(c);
    for (int i = 0; i < k.answers_before; ++i) EXPECT_EQ(c.read().status, 200);
    const Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    if (r.status != 200) continue;
    // The connection stays usable, and its idle deadline counts again from the answer.
    EXPECT_EQ(c.request("GET", "/v1/ping").status, 200);
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(Deadlines, TrickledHeaderIsCutOffAtTheHeaderDeadline) {
  start();
  Sockets sockets(port_);
  const std::string header = header_of("GET", "/v1/ping", 0);
  // One byte every 50 ms would take some 3 s; the header deadline is 300 ms from its first byte.
  const auto cut = Sockets::trickle(sockets.open(), header, 1, 50ms);
  ASSERT_TRUE(cut.has_value()) << "the whole header went through";
  EXPECT_GE(*cut, 250ms);
  EXPECT_LT(*cut, 2000ms);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(Deadlines, SlowButMovingBodyIsReadWhileTricklesAndStallsAreCutOff) {
  start();
  Sockets sockets(port_);
  // 3000 bytes at 3000 bytes a second: slower than any deadline alone, but it keeps moving.
  {
    Client c = connect();
    c.send(header_of("POST", "/v1/upload", 3000));
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      c.send(std::string(300, 'u'));
    }
    const Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "3000");
  }
  // Ten bytes a second is below the minimum rate once the grace has passed.
  {
    tcp::socket& s = sockets.open();
    asio::write(s, asio::buffer(header_of("POST", "/v1/upload", 1000)));
    const auto cut = Sockets::trickle(s, std::string(1000, 't'), 1, 100ms);
    ASSERT_TRUE(cut.has_value());
    EXPECT_GE(*cut, 500ms);
    EXPECT_LT(*cut, 2500ms);
  }
  // A body that stops for longer than the idle deadline.
  {
    Client c = connect();
    c.send(header_of("POST", "/v1/upload", 1000) + std::string(10, 's'));
    const auto t0 = SteadyClock::now();
    std::string rest;
    EXPECT_TRUE(c.closed_by_server(&rest));
    EXPECT_GE(since(t0), 250ms);
    EXPECT_EQ(rest, "");
  }
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(Deadlines, ClientThatStopsReadingAnAnswerIsDropped) {
  start();
  tcp::socket s(ioc_);
  s.open(tcp::v4());
  // A small window: the server's writes stall soon after the client stops reading.
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(s, asio::buffer(header_of("GET", "/v1/big", 0)));
  std::this_thread::sleep_for(1500ms);
  // Now read what is there: the server has given up and closed long before the answer was out.
  std::size_t got = 0;
  boost::system::error_code ec;
  std::array<char, 65536> chunk;
  while (!ec) got += s.read_some(asio::buffer(chunk), ec);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_LT(got, kBigAnswer / 2) << ec.message();
}

TEST_F(Deadlines, FullServerClosesTheLongestIdleConnectionToMakeRoom) {
  ServerOptions o;
  o.max_connections = 3;
  start(o);
  Client a = connect();
  std::this_thread::sleep_for(20ms);
  Client b = connect();
  std::this_thread::sleep_for(20ms);
  Client c = connect();
  std::this_thread::sleep_for(20ms);
  // `a` has just been used, so `b` is the one idle the longest.
  EXPECT_EQ(a.request("GET", "/v1/ping").status, 200);
  Client d = connect();
  EXPECT_EQ(d.request("GET", "/v1/ping").status, 200);
  EXPECT_TRUE(b.closed_by_server());
  EXPECT_EQ(a.request("GET", "/v1/ping").status, 200);
  EXPECT_EQ(c.request("GET", "/v1/ping").status, 200);
}

TEST_F(Deadlines, FullServerWithNoIdleConnectionMakesNewOnesWait) {
  ServerOptions o = quick_options();
  o.max_connections = 2;
  o.header_timeout = 500ms;
  start(o);
  // Two connections in the middle of their headers: busy, not idle.
  Sockets sockets(port_);
  for (int i = 0; i < 2; ++i) asio::write(sockets.open(), asio::buffer(std::string("GET /v1/ping HTTP/1.1\r\n")));
  std::this_thread::sleep_for(50ms);
  const auto t0 = SteadyClock::now();
  Client waiting = connect();
  const Reply r = waiting.request("GET", "/v1/ping");
  EXPECT_EQ(r.status, 200);
  // Served once a header deadline made room, not before.
  EXPECT_GE(since(t0), 300ms);
}

// Raises the soft limit on open descriptors so that one process can hold both ends of some
// thousand connections. False when the hard limit does not allow it.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The owner's page keeps working while a hostile or broken client holds a thousand idle
// connections and fifty more that trickle their headers: with the default cap (the idle ones
// make room) and with a cap above them all (every one held at once).
class HeldConnections : public Deadlines, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(HeldConnections, RequestIsAnsweredWithinAQuarterSecondBesideAThousandIdleAndFiftyTrickling) {
  if (!allow_descriptors(4096)) GTEST_SKIP() << "cannot raise the descriptor limit to 4096";
  ServerOptions o;
  o.max_connections = GetParam();
  start(o);
  const dozez::testing::Slowdown slowdown;
  Sockets sockets(port_);
  for (int i = 0; i < 1000; ++i) sockets.open();
  std::vector<tcp::socket*> tricklers;
  for (int i = 0; i < 50; ++i) tricklers.push_back(&sockets.open());
  std::atomic<bool> stop{false};
  // A header that never ends, a byte every 20 ms for as long as the test runs, however slow this
  // machine makes it: none of them is a request to handle.
  std::thread trickle([&] {
    const std::string header =
        "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Trickle: ";
    for (std::size_t at = 0; !stop; ++at) {
      const char next = at < header.size() ? header[at] : 't';
      for (auto* s : tricklers) {
        boost::system::error_code ec;
        asio::write(*s, asio::buffer(&next, 1), ec);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 5; ++i) {
    const auto t0 = SteadyClock::now();
    Client c = connect();
    const Reply r = c.request("GET", "/v1/ping");
    slowest = std::max(slowest, since(t0));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "pong");
  }
  stop = true;
  trickle.join();
  // A quarter of a second on an idle machine, as many times that as a busy one makes a thread
  // slower: a request crosses three threads (the client's, the server's I/O thread, its handler),
  // each slowed by the load, while the faults this guards against hold it for the header deadline
  // (5 s) or until an idle connection is closed.
  EXPECT_LT(slowest, slowdown.scaled(250ms)) << "this machine runs a thread " << slowdown.factor() << " times slower";
  EXPECT_EQ(handled.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Caps, HeldConnections, ::testing::Values(ServerOptions{}.max_connections, std::size_t{1500}));

}  // namespace
}  // namespace dozez::http::test

// GET /v1/events over real loopback sockets with the real server: the answer, byte-exact frames,
// keep-alives on an injected clock, lag, the connection count and the ways a stream ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/events.hpp"
#include "events/samples.hpp"
#include "fakes/manual_clock.hpp"
#include "http/server.hpp"
#include "support/generous_wait.hpp"

namespace dozez::api {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using dozez::testing::kGenerousWait;
using world::WorldEvent;
using world::events::ChatToken;

std::string frame(const std::string& json) { return "data: " + json + "\n\n"; }

// A browser's side of one stream: sends the request, reads the header, then gathers the
// chunked body as it arrives.
class StreamClient {
 public:
  explicit StreamClient(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt)
      : port_(port), socket_(ioc_) {
    socket_.open(tcp::v4());
    // A small window makes a client that does not read stall the server's writes quickly.
    if (receive_buffer) socket_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    parser_.body_limit(boost::none);
    parser_.on_chunk_body(chunk_cb_);
  }

  // Sends the request and waits for the answer's header.
  bool open(const std::string& method = "GET") {
    const std::string raw =
        method + " /v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    asio::write(socket_, asio::buffer(raw));
    if (method == "HEAD") parser_.skip(true);
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (!parser_.is_header_done()) {
      if (error_ || !parse_or_read(until)) return false;
    }
    return true;
  }

  const bhttp::response<bhttp::string_body>& header() const { return parser_.get(); }
  std::string field(bhttp::field f) const { return std::string(parser_.get()[f]); }

  // Reads until `ready(body)` holds. False on a time-out or when the body ends first.
  bool read_until(const std::function<bool(const std::string&)>& ready,
                  std::chrono::milliseconds limit = kGenerousWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready(body_)) {
      if (parser_.is_done() || error_ || !parse_or_read(until)) return false;
    }
    return true;
  }

  bool read_at_least(std::size_t bytes, std::chrono::milliseconds limit = kGenerousWait) {
    return read_until([bytes](const std::string& b) { return b.size() >= bytes; }, limit);
  }

  // True when no byte arrives within `d` (real time: used only to show that nothing comes).
  bool quiet_for(std::chrono::milliseconds d) {
    const std::size_t before = body_.size();
    read_until([](const std::string&) { return false; }, d);
    return body_.size() == before && !error_ && !parser_.is_done();
  }

  // Reads until the body ends. True with `complete` set when it ended with the final chunk,
  // true with `complete` clear when the server closed the connection without it.
  bool read_to_end(bool& complete, std::chrono::milliseconds limit = kGenerousWait) {
    read_until([](const std::string&) { return false; }, limit);
    complete = parser_.is_done();
    return complete || error_.has_value();
  }

  std::string take_body() { return std::exchange(body_, {}); }
  const std::string& body() const { return body_; }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // Feeds what is buffered to the parser, or reads more from the socket when it needs more.
  // Raw socket reads are cut off by the time limit without losing a byte; a cancelled parser
  // read could leave the parser and the buffer out of step.
  bool parse_or_read(std::chrono::steady_clock::time_point until) {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != bhttp::error::need_more) error_ = ec;
      if (used > 0 || error_) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    boost::system::error_code ec;
    std::size_t n = 0;
    bool done = false;
    socket_.async_read_some(buffer_.prepare(64 * 1024), [&](boost::system::error_code e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    const bool in_time = run(done, left);
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      boost::system::error_code end;
      parser_.put_eof(end);
      error_ = end ? end : ec;
    } else if (ec && ec != asio::error::operation_aborted) {
      error_ = ec;
    }
    return in_time || n > 0;
  }

  bool run(bool& done, std::chrono::milliseconds limit) {
    ioc_.restart();
    ioc_.run_for(limit);
    if (done) return true;
    socket_.cancel();
    ioc_.restart();
    ioc_.run();
    return false;
  }

  std::uint16_t port_;
  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::string_body> parser_;
  std::string body_;
  std::optional<boost::system::error_code> error_;
  std::function<std::size_t(std::uint64_t, boost::string_view, boost::system::error_code&)> chunk_cb_ =
      [this](std::uint64_t, boost::string_view data, boost::system::error_code&) {
        body_.append(data.data(), data.size());
        return data.size();
      };
};

class EventStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<http::Router>();
    add_event_stream(
        *router,
        [this] {
          std::lock_guard lock(sender_mu_);
          auto receiver = sender_->subscribe();
          if (on_subscribe_) on_subscribe_(*sender_);
          return receiver;
        },
        counter_, EventStreamOptions{clock_});
    server_ = std::make_unique<http::Server>(ioc_, router, server_options_);
    auto bound = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    port_ = *bound;
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    server_->stop();
    guard_.reset();
    auto finished = std::async(std::launch::async, [this] {
      for (auto& t : threads_) t.join();
    });
    if (finished.wait_for(kGenerousWait) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not wind down";
      ioc_.stop();
    }
    finished.wait();
  }

  void publish(WorldEvent e) {
    std::lock_guard lock(sender_mu_);
    sender_->send(std::move(e));
  }

  // Waits (bounded) until `n` streams are subscribed to the channel.
  bool subscribers_reach(std::size_t n) {
    return eventually([&] {
      std::lock_guard lock(sender_mu_);
      return sender_->subscriber_count() == n;
    });
  }

  bool count_reaches(std::uint64_t n, std::chrono::milliseconds limit = kGenerousWait) {
    return eventually([&] { return counter_->open.load() == n; }, limit);
  }

  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kGenerousWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // An open stream with its receiver subscribed and its keep-alive timer set.
  std::unique_ptr<StreamClient> open_stream(std::size_t streams_after = 1) {
    auto c = std::make_unique<StreamClient>(port_);
    EXPECT_TRUE(c->open());
    EXPECT_TRUE(subscribers_reach(streams_after));
    EXPECT_TRUE(clock_->wait_for_sleepers(streams_after));
    return c;
  }

  http::ServerOptions server_options_;
  std::mutex sender_mu_;
  std::optional<world::EventSender> sender_{std::in_place, world::kEventCapacity};
  std::function<void(world::EventSender&)> on_subscribe_;
  UiConnections counter_ = std::make_shared<runtime::OpenCount>();
  std::shared_ptr<fakes::ManualClock> clock_ = std::make_shared<fakes::ManualClock>();

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

TEST_F(EventStream, AnswersAnOpenEventStreamAndCountsItBeforeAnyFrame) {
  StreamClient c(port_);
  ASSERT_TRUE(c.open());
  EXPECT_EQ(c.header().result_int(), 200u);
  EXPECT_EQ(c.field(bhttp::field::content_type), "text/event-stream");
  EXPECT_EQ(c.field(bhttp::field::cache_control), "no-cache");
  EXPECT_TRUE(c.header().chunked());
  EXPECT_EQ(counter_->open.load(), 1u);
  EXPECT_TRUE(c.quiet_for(100ms));
  EXPECT_EQ(c.body(), "");
}

TEST_F(EventStream, WritesEveryKindAsOneByteExactFrame) {
  auto c = open_stream();
  std::string expected;
  for (const auto& s : world::test::samples()) {
    publish(s.event);
    expected += frame(s.json);
  }
  ASSERT_TRUE(c->read_at_least(expected.size()));
  EXPECT_EQ(c->body(), expected);
}

TEST_F(EventStream, KeepAliveFollowsFifteenSecondsOfSilence) {
  auto c = open_stream();
  clock_->advance(14s + 999ms);
  EXPECT_TRUE(c->quiet_for(50ms));
  clock_->advance(1ms);
  ASSERT_TRUE(c->read_at_least(3));
  EXPECT_EQ(c->take_body(), ":\n\n");

  // Another every 15 seconds while nothing happens.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(15s);
  ASSERT_TRUE(c->read_at_least(3));
  EXPECT_EQ(c->take_body(), ":\n\n");

  // An event restarts the timer: the next keep-alive is due 15 seconds after it.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(10s);
  const WorldEvent e = world::events::ReflectionUpdate{"v1"};
  publish(e);
  ASSERT_TRUE(c->read_at_least(frame(e.to_json()).size()));
  EXPECT_EQ(c->take_body(), frame(e.to_json()));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(10s);
  EXPECT_TRUE(c->quiet_for(50ms));
  clock_->advance(5s);
  ASSERT_TRUE(c->read_at_least(3));
  EXPECT_EQ(c->take_body(), ":\n\n");
}

TEST_F(EventStream, DeliversOnlyWhatIsPublishedAfterSubscribing) {
  publish(ChatToken{"v1", "m1", "before"});
  auto c = open_stream();
  const WorldEvent after = ChatToken{"v1", "m1", "after"};
  publish(after);
  ASSERT_TRUE(c->read_at_least(frame(after.to_json()).size()));
  EXPECT_EQ(c->body(), frame(after.to_json()));
}

// Frames of ChatToken events whose message id is "m<index>", as their indexes.
std::vector<int> indexes(const std::string& body) {
  std::vector<int> out;
  const std::string key = R"("messageId":"m)";
  for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + 1))
    out.push_back(std::stoi(body.substr(at + key.size(), 12)));
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST_F(EventStream, ReceiverSixHundredBehindSkipsTheOldest88AndStaysOpen) {
  // The burst lands between the subscription and the stream's first read.
  on_subscribe_ = [](world::EventSender& s) {
    for (int i = 0; i < 600; ++i) s.send(ChatToken{"v1", "m" + std::to_string(i), "x"});
  };
  auto c = open_stream();
  ASSERT_TRUE(c->read_until([](const std::string& b) { return b.find(R"("m599")") != std::string::npos; }));
  EXPECT_EQ(indexes(c->body()), range(88, 600));
  EXPECT_EQ(c->body().find(":\n\n"), std::string::npos);  // the skip writes nothing

  const WorldEvent next = ChatToken{"v1", "m600", "x"};
  c->take_body();
  publish(next);
  ASSERT_TRUE(c->read_at_least(frame(next.to_json()).size()));
  EXPECT_EQ(c->body(), frame(next.to_json()));
}

TEST_F(EventStream, StalledClientGetsTheNewest512InOrderAndNeverHoldsThePublisher) {
  StreamClient c(port_, 64 * 1024);
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(subscribers_reach(1));
  // 64 KiB per event: the socket buffers fill long before the 600 are out, so the stream sits
  // in a write while the publisher goes on.
  const std::string big(64 * 1024, 'z');
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) publish(ChatToken{"v1", "m" + std::to_string(i), big});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Only the newest bytes are searched: the body grows to some 32 MiB.
  ASSERT_TRUE(c.read_until(
      [](const std::string& b) { return b.find(R"("m599")", b.size() < 128 * 1024 ? 0 : b.size() - 128 * 1024) != std::string::npos; },
      30s));
  const std::vector<int> got = indexes(c.body());
  ASSERT_LT(got.size(), 600u) << "the client never fell behind";
  ASSERT_GE(got.size(), 512u);
  // Whatever went out before it fell behind (it may fall behind more than once while the
  // publisher is still going), in order, then the newest 512 in order.
  const std::vector<int> tail(got.end() - 512, got.end());
  EXPECT_EQ(tail, range(88, 600));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

TEST_F(EventStream, CountFollowsOpenStreamsAndFallsPromptlyWhenAClientLeaves) {
  auto first = open_stream(1);
  auto second = open_stream(2);
  EXPECT_EQ(counter_->open.load(), 2u);
  EXPECT_EQ(counter_->opened.load(), 2u);

  // The keep-alive clock never moves: the count must not wait for a write to fail.
  first->close();
  EXPECT_TRUE(count_reaches(1)) << counter_->open.load();
  EXPECT_TRUE(subscribers_reach(1));
  second->close();
  EXPECT_TRUE(count_reaches(0)) << counter_->open.load();
  EXPECT_TRUE(subscribers_reach(0));

  // HEAD counts while it is answered and gives the count back with the header.
  StreamClient head(port_);
  ASSERT_TRUE(head.open("HEAD"));
  EXPECT_EQ(head.field(bhttp::field::content_type), "text/event-stream");
  EXPECT_TRUE(count_reaches(0));
  // Every stream ever opened stays counted as opened.
  EXPECT_EQ(counter_->opened.load(), 3u);
}

// A browser closing its stream is how streams end: nothing on the console.
TEST_F(EventStream, AClientThatClosesItsStreamLeavesNoFailureLine) {
  ::testing::internal::CaptureStderr();
  auto c = open_stream();
  c->close();
  const bool gone = count_reaches(0) && subscribers_reach(0);
  std::this_thread::sleep_for(200ms);  // time for a line the server might still print
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(gone);
  EXPECT_EQ(printed, "");
}

TEST_F(EventStream, ClosedChannelEndsTheBodyCleanly) {
  auto c = open_stream();
  {
    std::lock_guard lock(sender_mu_);
    sender_.reset();  // the last sending handle
  }
  bool complete = false;
  ASSERT_TRUE(c->read_to_end(complete));
  EXPECT_TRUE(complete);
  EXPECT_TRUE(count_reaches(0));
}

TEST_F(EventStream, EventWithoutJsonFormEndsTheStreamAndTheNextStreamWorks) {
  auto c = open_stream();
  const WorldEvent good = ChatToken{"v1", "m1", "fine"};
  publish(good);
  publish(ChatToken{"v1", "m2", "broken \xC3"});
  bool complete = true;
  ASSERT_TRUE(c->read_to_end(complete));
  EXPECT_FALSE(complete) << "the answer must not look finished";
  EXPECT_EQ(c->body(), frame(good.to_json()));
  EXPECT_TRUE(count_reaches(0));

  auto again = open_stream();
  publish(good);
  ASSERT_TRUE(again->read_at_least(frame(good.to_json()).size()));
  EXPECT_EQ(again->body(), frame(good.to_json()));
}

// A browser that stops reading (a frozen tab) is dropped once a write has waited out the write
// deadline: its subscriber goes, and the count falls, though the publisher never paused.
class StalledStream : public EventStream {
 protected:
  // Long enough that the reader that keeps up is never caught by it on a loaded machine.
  StalledStream() { server_options_.write_timeout = 3s; }
};

TEST_F(StalledStream, ClientThatStopsReadingIsDroppedAndUncounted) {
  StreamClient stalled(port_, 4096);
  ASSERT_TRUE(stalled.open());
  auto reading = open_stream(2);
  ASSERT_TRUE(count_reaches(2));
  // Events keep coming; the stalled client's socket buffers fill and its writes stop moving.
  const std::string big(64 * 1024, 'z');
  const auto t0 = std::chrono::steady_clock::now();
  bool dropped = false;
  for (int i = 0; !dropped && std::chrono::steady_clock::now() - t0 < 30s; ++i) {
    publish(ChatToken{"v1", "m" + std::to_string(i), big});
    reading->quiet_for(20ms);  // reads whatever comes meanwhile
    reading->take_body();
    dropped = counter_->open.load() == 1;
  }
  EXPECT_TRUE(dropped) << counter_->open.load();
  EXPECT_TRUE(subscribers_reach(1));
  // The reader that kept up is still served.
  reading->take_body();
  const WorldEvent last = ChatToken{"v1", "last", "x"};
  publish(last);
  ASSERT_TRUE(reading->read_until([&](const std::string& b) { return b.find(R"("last")") != std::string::npos; }));
  EXPECT_EQ(counter_->open.load(), 1u);
}

}  // namespace
}  // namespace dozez::api

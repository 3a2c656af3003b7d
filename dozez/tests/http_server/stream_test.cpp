// Streamed answers: flushed per write, chunked or of known length, cancelled when the client goes.
#include "test_support.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace dozez::http::test {
namespace {

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Checks answers that a coroutine writes piece by piece, mostly on the raw bytes, since chunk
// framing, a missing end marker and the close are what matter. SetUp registers producers that wait
// on a gate or a timer, fall short, throw or cut the answer. What the timer producer saw at its
// end travels back through this struct: a destructor fills it and sets the `ended` promise, whose
// future the test took before sending its request. A promise takes one value, so /v1/forever can
// be requested once per fixture.
struct ProducerEnd {
  bool client_gone = false;
  bool timer_expired = false;
};

class Streams : public ServerFixture {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    r->get("/v1/events", sync_handler([this](Request&) {
      return Response::event_stream([this](StreamWriter& w) -> asio::awaitable<void> {
        // Counted inside the producer, not in the handler, so a HEAD request can be seen to run
        // the one without the other.
        ++produced;
        co_await w.write("data: one\n\n");
        co_await gate.async_receive(asio::use_awaitable);
        co_await w.write("data: two\n\n");
      });
    }));
    r->get("/v1/forever", sync_handler([this](Request&) {
      return Response::event_stream([this](StreamWriter& w) -> asio::awaitable<void> {
        ProducerEnd end;
        // Reports from its destructor because a cancelled wait throws: the code after it is
        // skipped, but locals are still destroyed, however the coroutine ends.
        struct Report {
          Streams* t;
          StreamWriter& w;
          ProducerEnd& e;
          ~Report() {
            e.client_gone = w.client_gone();
            t->ended.set_value(e);
          }
        } report{this, w, end};
        co_await w.write(": hello\n\n");
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);  // ends only by cancellation
        end.timer_expired = true;
      });
    }));
    r->get("/v1/sized", sync_handler([this](Request&) {
      return Response::streamed(
          200, "application/octet-stream",
          [this](StreamWriter& w) -> asio::awaitable<void> {
            ++produced;
            co_await w.write("01234");
            // An empty write must add nothing: 5 + 0 + 5 bytes make up the 10 announced.
            co_await w.write("");
            co_await w.write("56789");
          },
          10);
    }));
    r->get("/v1/short", sync_handler([](Request&) {
      return Response::streamed(
          200, "application/octet-stream",
          [](StreamWriter& w) -> asio::awaitable<void> { co_await w.write("0123"); }, 10);
    }));
    r->get("/v1/failing", sync_handler([](Request&) {
      return Response::streamed(200, "text/plain; charset=utf-8", [](StreamWriter& w) -> asio::awaitable<void> {
        co_await w.write("part");
        throw std::runtime_error("model went away");
      });
    }));
    r->get("/v1/cut", sync_handler([](Request&) {
      return Response::streamed(200, "application/x-ndjson", [](StreamWriter& w) -> asio::awaitable<void> {
        co_await w.write("{}\n");
        // After the cut a write returns false instead of throwing, so the producer can run to its
        // end.
        w.cut();
        EXPECT_FALSE(co_await w.write("after"));
      });
    }));
    r->get("/v1/plain", sync_handler([](Request&) { return Response::text(200, "plain"); }));
    serve(r);
  }

  // Room for one message, so the test may open the gate before the producer has reached its wait;
  // the message is kept until then.
  Gate gate{ioc_, 1};
  std::atomic<int> produced{0};
  std::promise<ProducerEnd> ended;
};

TEST_F(Streams, EventStreamFlushesEachWriteAndKeepsTheConnection) {
  Client c = connect();
  c.send(c.build("GET", "/v1/events"));
  const std::string header = c.read_until("\r\n\r\n");
  EXPECT_NE(header.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(header.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(header.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(header.find("Transfer-Encoding: chunked"), std::string::npos);
  // The first event arrives while the producer still waits: nothing is held back.
  EXPECT_NE(c.read_until("data: one\n\n\r\n").find("data: one"), std::string::npos);
  // A request sent meanwhile waits its turn and is not lost.
  c.send(c.build("GET", "/v1/plain"));
  ASSERT_TRUE(gate.try_send(boost::system::error_code{}));
  // Reads up to the chunk of size 0 that ends the stream, which leaves the second answer for the
  // next read.
  const std::string rest = c.read_until("0\r\n\r\n");
  EXPECT_NE(rest.find("data: two\n\n"), std::string::npos);
  const Reply next = c.read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "plain");
}

TEST_F(Streams, ClientLeavingCancelsTheProducerPromptly) {
  auto fut = ended.get_future();
  Client c = connect();
  c.send(c.build("GET", "/v1/forever"));
  // The first write must have arrived before the client leaves; otherwise the producer might not
  // be running yet.
  c.read_until(": hello\n\n\r\n");
  c.close();
  // The wait is bounded, so a cancellation that never comes fails the test instead of hanging it.
  ASSERT_EQ(fut.wait_for(dozez::testing::kGenerousWait), std::future_status::ready);
  const ProducerEnd end = fut.get();
  EXPECT_TRUE(end.client_gone);
  EXPECT_FALSE(end.timer_expired);
}

// A client that closes its stream ends it as it may: no failure line. A producer that fails
// keeps its line.
TEST_F(Streams, OnlyAFailingProducerLeavesAConsoleLine) {
  auto fut = ended.get_future();
  ::testing::internal::CaptureStderr();
  Client c = connect();
  c.send(c.build("GET", "/v1/forever"));
  c.read_until(": hello\n\n\r\n");
  c.close();
  // Kept in a variable and checked at the end: an ASSERT returning here would leave standard error
  // captured.
  const bool ended_in_time = fut.wait_for(dozez::testing::kGenerousWait) == std::future_status::ready;
  Client d = connect();
  d.send(d.build("GET", "/v1/failing"));
  const bool failing_closed = d.closed_by_server();
  // The text must match exactly, so the client that left earlier has added no line of its own.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dozez: GET /v1/failing failed while streaming: model went away\n");
  EXPECT_TRUE(ended_in_time);
  EXPECT_TRUE(failing_closed);
}

// A stop of the server is a normal end of its streams too: no failure line.
TEST_F(Streams, StopEndsOpenStreams) {
  auto fut = ended.get_future();
  ::testing::internal::CaptureStderr();
  Client c = connect();
  c.send(c.build("GET", "/v1/forever"));
  c.read_until(": hello\n\n\r\n");
  server_->stop();
  EXPECT_TRUE(c.closed_by_server());
  const bool ended_in_time = fut.wait_for(dozez::testing::kGenerousWait) == std::future_status::ready;
  // The captured text is read only after the wind-down, so a failure line written on the way would
  // be in it.
  EXPECT_TRUE(wind_down());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(ended_in_time);
  EXPECT_FALSE(fut.get().timer_expired);
}

TEST_F(Streams, KnownLengthStreamIsSentWithContentLength) {
  Client c = connect();
  const Reply r = c.request("GET", "/v1/sized");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "10");
  EXPECT_FALSE(r.has("transfer-encoding"));
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(c.request("GET", "/v1/plain").body, "plain");
}

TEST_F(Streams, StreamShorterThanAnnouncedClosesTheConnection) {
  Client c = connect();
  c.send(c.build("GET", "/v1/short"));
  std::string rest;
  EXPECT_TRUE(c.closed_by_server(&rest));
  EXPECT_NE(rest.find("Content-Length: 10"), std::string::npos);
  // Ten bytes were announced and four came. The connection cannot be used again, as the client
  // would take the next answer for the missing six.
  EXPECT_TRUE(rest.ends_with("\r\n\r\n0123")) << rest;
}

TEST_F(Streams, FailingProducerLeavesTheAnswerUnterminated) {
  Client c = connect();
  c.send(c.build("GET", "/v1/failing"));
  std::string rest;
  EXPECT_TRUE(c.closed_by_server(&rest));
  EXPECT_NE(rest.find("4\r\npart\r\n"), std::string::npos);
  // Without the last chunk the client can tell that the answer is incomplete, though its status
  // was 200.
  EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos);
}

TEST_F(Streams, ACutAnswerEndsWithoutItsEndMarkerOrAnyLaterWrite) {
  Client c = connect();
  c.send(c.build("GET", "/v1/cut"));
  std::string rest;
  EXPECT_TRUE(c.closed_by_server(&rest));
  // The answer stops right after the 3-byte chunk: neither "after" nor the closing chunk follows.
  EXPECT_TRUE(rest.ends_with("\r\n\r\n3\r\n{}\n\r\n")) << rest;
}

TEST_F(Streams, HeadOnAStreamRouteSendsTheHeaderOnly) {
  Client c = connect();
  const Reply chunked = c.request("HEAD", "/v1/events");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.header("content-type"), "text/event-stream");
  EXPECT_TRUE(chunked.body.empty());
  const Reply sized = c.request("HEAD", "/v1/sized");
  EXPECT_EQ(sized.header("content-length"), "10");
  EXPECT_TRUE(sized.body.empty());
  // Both handlers supplied their headers, but no producer started; the one for events would have
  // waited at the gate.
  EXPECT_EQ(produced.load(), 0);
  // Nothing of a body followed either header.
  EXPECT_EQ(c.request("GET", "/v1/plain").body, "plain");
}

TEST_F(Streams, Http10ClientGetsTheRawStreamAndAClose) {
  Client c = connect();
  c.send("GET /v1/sized HTTP/1.0\r\nHost: " + c.host() + "\r\n\r\n");
  std::string rest;
  EXPECT_TRUE(c.closed_by_server(&rest));
  // HTTP/1.0 has no chunked coding, so the bytes come unframed and the close marks their end.
  EXPECT_TRUE(rest.ends_with("\r\n\r\n0123456789")) << rest;
  Client d = connect();
  d.send("GET /v1/failing HTTP/1.0\r\nHost: " + d.host() + "\r\n\r\n");
  EXPECT_TRUE(d.closed_by_server(&rest));
  EXPECT_TRUE(rest.ends_with("\r\n\r\npart")) << rest;
  EXPECT_EQ(rest.find("Transfer-Encoding"), std::string::npos);
}

}  // namespace
}  // namespace dozez::http::test

// An answer that must know whether it reached its client: told true once all of it was written,
// and false, with nothing written, when the client had closed or reset its connection first.
#include "test_support.hpp"

#include "support/eventually.hpp"
#include "support/loopback.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace dozez::http::test {
namespace {

class AnswerSent : public ServerFixture {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    r->get("/v1/told", sync_handler([this](Request&) { return told(Response::text(200, "the words")); }));
    r->get("/v1/told/stream", sync_handler([this](Request&) {
      return told(Response::streamed(200, "text/plain", [](StreamWriter& w) -> asio::awaitable<void> {
        co_await w.write("the ");
        co_await w.write("words");
      }));
    }));
    // Answers only once the test lets it: its client may have gone by then.
    r->get("/v1/told/later", [this](Request&) -> asio::awaitable<Response> {
      started = true;
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (const auto until = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
           !let_go && std::chrono::steady_clock::now() < until;) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return told(Response::text(200, "the words"));
    });
    // What the answers before it were told, in order.
    r->get("/v1/told/so-far", sync_handler([this](Request&) {
      std::string out;
      for (const bool w : results()) out += w ? "written " : "not written ";
      return Response::text(200, out);
    }));
    serve(r);
  }

  // The answer, with a note of whether it went out taken a moment after it did: the connection
  // waits for that before its next request.
  Response told(Response answer) {
    answer.on_sent = [this](bool written) -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
      std::lock_guard lock(mutex);
      told_.push_back(written);
      changed.notify_all();
    };
    return answer;
  }

  std::vector<bool> results() {
    std::lock_guard lock(mutex);
    return told_;
  }
  bool wait_told(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, dozez::testing::kGenerousWait, [&] { return told_.size() >= count; });
  }

  std::atomic<bool> started{false};
  std::atomic<bool> let_go{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> told_;
};

TEST_F(AnswerSent, WrittenWholeItIsToldSoBeforeTheNextRequestIsServed) {
  Client c = connect();
  const Reply plain = c.request("GET", "/v1/told");
  EXPECT_EQ(plain.body, "the words");
  const Reply streamed = c.request("GET", "/v1/told/stream");
  EXPECT_EQ(streamed.body, "the words");
  EXPECT_EQ(c.request("GET", "/v1/told/so-far").body, "written written ");
}

TEST_F(AnswerSent, AClientGoneBeforeTheAnswerGetsNothingAndItIsToldSo) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    started = false;
    let_go = false;
    const std::size_t before = results().size();
    dozez::testing::RawClient client(port_);
    ASSERT_TRUE(client.connected());
    const std::string request = "GET /v1/told/later HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    ASSERT_TRUE(dozez::testing::eventually([&] { return started.load(); }));
    client.leave(reset);
    let_go = true;
    ASSERT_TRUE(wait_told(before + 1));
    EXPECT_FALSE(results().back());
  }
  // The server goes on.
  EXPECT_EQ(connect().request("GET", "/v1/told").body, "the words");
}

}  // namespace
}  // namespace dozez::http::test

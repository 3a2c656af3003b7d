// The bind with its retries, counted and timed through an injected pause, and against a real
// socket held on an ephemeral port.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "http/server.hpp"
#include "startup/serving.hpp"

namespace dozez::startup::test {
namespace {

using namespace std::chrono_literals;

TEST(BindWithRetries, FortyRetries150msApartThenTheLastError) {
  struct Case {
    int succeeds_at;  // 0: never
    int attempts;
    std::size_t pauses;
  };
  for (const Case& k : {Case{1, 1, 0}, Case{3, 3, 2}, Case{41, 41, 40}, Case{0, 41, 40}}) {
    int attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    auto result = bind_with_retries(
        [&]() -> std::expected<void, std::string> {
          ++attempts;
          if (attempts == k.succeeds_at) return {};
          return std::unexpected("refused #" + std::to_string(attempts));
        },
        kBindRetries, kBindPause, [&](std::chrono::milliseconds p) { pauses.push_back(p); });
    EXPECT_EQ(attempts, k.attempts) << k.succeeds_at;
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(k.pauses, 150ms)) << k.succeeds_at;
    if (k.succeeds_at == 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "refused #41");  // the last failure's text
    } else {
      EXPECT_TRUE(result) << k.succeeds_at;
    }
  }
}

TEST(BindWithRetries, TheDaemonsFixedValues) {
  EXPECT_EQ(listen_text(), "127.0.0.1:8787");
  EXPECT_EQ(banner("127.0.0.1:8787", "ui/dist"), "dozez 2.0.0-beta.11 \xE2\x80\x94 http://127.0.0.1:8787 (ui: ui/dist)");
  EXPECT_EQ(bind_failure_text("127.0.0.1:8787", "Address already in use"),
            "cannot bind 127.0.0.1:8787: Address already in use (already running?)");
}

TEST(BindWithRetries, AServerGetsThePortOnceItsHolderLetsGo) {
  // A port held as another program would hold it.
  auto holder = PortHolder::take(0);
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->port();

  boost::asio::io_context ioc;
  http::Server server(ioc, std::make_shared<http::Router>());
  std::vector<std::string> errors;
  int pauses = 0;
  auto result = bind_with_retries(
      [&]() -> std::expected<void, std::string> {
        auto bound = server.listen(kListenAddress, port);
        if (!bound) {
          errors.push_back(bound.error());
          return std::unexpected(bound.error());
        }
        EXPECT_EQ(*bound, port);
        return {};
      },
      kBindRetries, kBindPause, [&](std::chrono::milliseconds) {
        if (++pauses == 3) holder->release();
      });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(errors, std::vector<std::string>(3, "Address already in use"));
  EXPECT_EQ(server.port(), port);
}

// Serving ends only with the process. An accept loop that ends anyway, by an error or by
// returning, leaves its reason on standard error and a failed exit status.
TEST(ServeToTheEnd, AnEndOfServingIsStatus1WithItsReason) {
  struct Case {
    std::function<void()> serve;
    std::string line;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("std::future_error: Broken promise"); },
       "dozez: server error: std::future_error: Broken promise\n"},
      {[] {}, "dozez: server error: serving ended\n"},
  };
  for (const Case& k : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(serve_to_the_end(k.serve), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line);
  }
}

}  // namespace
}  // namespace dozez::startup::test

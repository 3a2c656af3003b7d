// A server short of descriptors, or whose handler failed beyond its own catch, goes on serving:
// a handler that cannot get a descriptor answers 503, the accept loop waits for one, and the
// connections spread over the runtime's lanes as before once descriptors are back.
#include "test_support.hpp"

#include "http/static_files.hpp"
#include "runtime/runtime.hpp"
#include "support/descriptor_limit.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <stdexcept>

namespace dozez::http::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> stderr_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) lines.push_back(text.substr(at, lf - at));
  return lines;
}

// The daemon's own server: on a runtime's lanes, each connection on the next lane.
class OnLanes : public ::testing::Test {
 protected:
  void serve(std::shared_ptr<Router> router, ServerOptions options = {}) {
    server_.emplace(rt_.context(), std::move(router), options);
    auto bound = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    port_ = *bound;
    server_->start();
  }

  void TearDown() override { server_.reset(); }

  runtime::Runtime rt_{4};
  std::optional<Server> server_;
  std::uint16_t port_ = 0;
};

// A folder listed as a handler would list one, and served as the UI's files: each needs a
// descriptor.
std::shared_ptr<Router> listing_router(const std::filesystem::path& folder) {
  auto r = std::make_shared<Router>();
  r->set_fallback(static_files(folder));
  r->get("/v1/ping", sync_handler([](Request&) { return Response::text(200, "pong"); }));
  r->get("/v1/list", sync_handler([folder](Request&) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return Response::text(200, std::to_string(n));
  }));
  return r;
}

TEST_F(OnLanes, OutOfDescriptorsAHandlerAnswers503AndTheServerServesOnOnceTheyAreBack) {
  dozez::testing::TempDir folder;
  dozez::testing::write_text(folder / "page.html", "<p>page</p>");
  serve(listing_router(folder.path()));
  // Every socket the test uses is made while there are descriptors.
  Client first(port_, Client::Later{}), second(port_, Client::Later{}), third(port_, Client::Later{});
  ::testing::internal::CaptureStderr();

  dozez::testing::DescriptorLimit limit;
  ASSERT_TRUE(limit.leave_free(1));
  first.connect();  // the server takes the last descriptor for it
  const Reply refused = first.request("GET", "/v1/list");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "The daemon is out of file descriptors just now; try again in a moment");
  // Not a missing file: a file the daemon cannot open just now.
  EXPECT_EQ(first.request("GET", "/page.html").status, 503);
  EXPECT_EQ(first.request("GET", "/v1/ping").status, 200);
  // None is left for the next connection: the server makes room by closing the one idle the
  // longest, and serves it on the next lane.
  second.connect();
  EXPECT_EQ(second.request("GET", "/v1/ping").status, 200);
  EXPECT_TRUE(first.closed_by_server());

  limit.restore();
  const std::string err = ::testing::internal::GetCapturedStderr();
  third.connect();
  const Reply listed = third.request("GET", "/v1/list");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "1");
  EXPECT_EQ(second.request("GET", "/page.html").body, "<p>page</p>");
  const auto lines = stderr_lines(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_TRUE(lines[0].starts_with("dozez: GET /v1/list failed: ")) << err;
  EXPECT_TRUE(lines[1].starts_with("dozez: GET /page.html failed: cannot open ")) << err;
  for (const auto& line : lines) EXPECT_NE(line.find("Too many open files"), std::string::npos) << line;
}

// A failure that escapes a handler's task (thrown where an operation starts, outside the task's
// own try) drops that connection unanswered; the seat it held is free again.
TEST_F(OnLanes, AConnectionDroppedByAnEscapedFailureFreesItsSeat) {
  auto r = std::make_shared<Router>();
  r->get("/v1/ping", sync_handler([](Request&) { return Response::text(200, "pong"); }));
  r->get("/v1/escape", [](Request&) -> boost::asio::awaitable<Response> {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [](auto&&) { throw std::runtime_error("lost outside the task"); }, boost::asio::use_awaitable);
    co_return Response::text(200, "unreachable");
  });
  ServerOptions o;
  o.max_connections = 1;
  serve(r, o);
  ::testing::internal::CaptureStderr();
  {
    Client c(port_);
    c.send(c.build("GET", "/v1/escape"));
    EXPECT_TRUE(c.closed_by_server());
  }
  Client next(port_);
  EXPECT_EQ(next.request("GET", "/v1/ping").status, 200);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderr_lines(err), std::vector<std::string>{"dozez: a runtime handler failed: lost outside the task"});
}

}  // namespace
}  // namespace dozez::http::test

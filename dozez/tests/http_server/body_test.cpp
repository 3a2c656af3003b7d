// Large bodies over real sockets: however the client cuts its writes, the route sees the same
// bytes, and a damaged body is refused exactly where reading the bytes in place refuses it.
#include "test_support.hpp"

#include "api/body.hpp"
#include "api/requests.hpp"

#include <algorithm>
#include <cstddef>

namespace dozez::http::test {
namespace {

constexpr std::size_t kBodyBytes = 10 * 1000 * 1000;

// {"model":"m","items":[{"id":0,"name":"item-0"}, ...]}: the reader walks all of it.
std::string big_json() {
  std::string body = R"({"model":"m","items":[)";
  for (std::size_t i = 0; body.size() < kBodyBytes; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"item-)" + std::to_string(i) + R"("})";
  }
  return body + "]}";
}

std::string answer_for(std::string_view body) {
  auto read = api::read_body<api::PullReq>(body);
  return read ? "model " + read->model + " of " + std::to_string(body.size()) : read.error().message;
}

class BodyReading : public ServerFixture {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    r->post("/v1/read", sync_handler([](Request& req) {
      auto read = api::read_body<api::PullReq>(req.body);
      if (!read) return read.error().response();
      return Response::text(200, answer_for(req.body));
    }), {.body = BodyInput::json});
    r->limit_bodies(16u * 1024 * 1024);
    serve(r);
  }

  // Sends the request in writes of `piece` bytes; the first `small` bytes one at a time.
  Reply post_in_pieces(Client& c, const std::string& body, std::size_t piece, std::size_t small = 0) {
    const std::string raw = c.build("POST", "/v1/read", {{"Content-Type", "application/json"}}, body);
    std::size_t at = 0;
    while (at < raw.size()) {
      const std::size_t n = std::min(at < small ? std::size_t{1} : piece, raw.size() - at);
      asio::write(c.socket(), asio::buffer(raw.data() + at, n));
      at += n;
    }
    return c.read();
  }
};

TEST_F(BodyReading, TheSameAnswerHoweverTheWritesAreCut) {
  const std::string body = big_json();
  const std::string expected = "model m of " + std::to_string(body.size());
  ASSERT_EQ(answer_for(body), expected);
  const struct {
    const char* name;
    std::size_t piece;
    std::size_t small;
  } cases[] = {
      {"one write", std::string::npos, 0},
      // Every byte alone through the header and well into the body, then the rest at once.
      {"1-byte writes", std::string::npos, 200 * 1000},
      {"4 KiB writes", 4096, 0},
      {"1 MiB writes", 1024 * 1024, 0},
  };
  Client c = connect();  // one keep-alive connection for all: each body must end where it should
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const Reply r = post_in_pieces(c, body, cs.piece, cs.small);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
  }
}

TEST_F(BodyReading, ABodyBrokenAtItsLastByteIsRefusedWhereItBreaks) {
  std::string body = big_json();
  body.back() = ',';
  const std::string expected = answer_for(body);
  ASSERT_TRUE(expected.starts_with(api::kParseRefusal)) << expected;
  ASSERT_NE(expected.find("column " + std::to_string(body.size())), std::string::npos) << expected;
  Client c = connect();
  for (const std::size_t piece : {std::string::npos, std::size_t{64 * 1024}}) {
    const Reply r = post_in_pieces(c, body, piece);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, expected);
  }
}

TEST_F(BodyReading, AClientLeavingBeforeTheLastByteGetsNoAnswer) {
  const std::string body = big_json();
  Client c = connect();
  std::string raw = c.build("POST", "/v1/read", {{"Content-Type", "application/json"}}, body);
  raw.pop_back();
  c.send(raw);
  c.socket().shutdown(tcp::socket::shutdown_send);
  std::string rest;
  EXPECT_TRUE(c.closed_by_server(&rest));
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace dozez::http::test

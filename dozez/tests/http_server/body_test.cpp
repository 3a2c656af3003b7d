// Large bodies over real sockets: however the client cuts its writes, the route sees the same
// bytes, and a damaged body is refused exactly where reading the bytes in place refuses it.
#include "test_support.hpp"

#include "api/body.hpp"
#include "api/requests.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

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
    // The size and an FNV-1a digest of the bytes as the route received them.
    r->post("/v1/raw", sync_handler([](Request& req) {
      return Response::text(200, std::to_string(req.body.size()) + " " + std::to_string(digest(req.body)));
    }), {.body = BodyInput::raw});
    r->limit_bodies(16u * 1024 * 1024);
    serve(r);
  }

  static std::uint64_t digest(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
  }

  // Sends the request in writes of `piece` bytes; the first `small` bytes one at a time.
  Reply post_in_pieces(Client& c, const std::string& body, std::size_t piece, std::size_t small = 0,
                       const std::string& target = "/v1/read") {
    const std::string raw = c.build("POST", target, {{"Content-Type", "application/json"}}, body);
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

// A large body's room is mapped in ahead of its bytes as they come; none of that may touch a byte
// already read, at any size around the steps and in any cut of the writes.
TEST_F(BodyReading, LargeBodiesArriveByteForByte) {
  constexpr std::size_t kMiB = 1024 * 1024;
  Client c = connect();
  for (const std::size_t size : {kMiB - 1, kMiB, 2 * kMiB - 1, 2 * kMiB + 1, 4 * kMiB + 65537, 16 * kMiB}) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
    const std::string expected = std::to_string(size) + " " + std::to_string(digest(body));
    for (const std::size_t piece : {std::string::npos, std::size_t{64 * 1024}, std::size_t{3 * kMiB + 1}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in writes of " + std::to_string(piece));
      const Reply r = post_in_pieces(c, body, piece, 0, "/v1/raw");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, expected);
    }
  }
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Clients that declare the largest body a route takes and send none of it cost no memory for it:
// otherwise a few hundred idle connections would hold gigabytes.
TEST_F(BodyReading, ADeclaredBodyThatNeverComesTakesNoMemory) {
  constexpr int kClients = 16;
  constexpr std::size_t kDeclared = 16u * 1024 * 1024;
  const std::size_t before = resident_bytes();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->send("POST /v1/raw HTTP/1.1\r\nHost: " + clients.back()->host() +
                         "\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n");
  }
  // Time for the server to take every header and wait for the bodies.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t grown = resident_bytes() - std::min(resident_bytes(), before);
  EXPECT_LT(grown, kClients * kDeclared / 8) << grown / 1024 << " KiB more resident";
}

}  // namespace
}  // namespace dozez::http::test

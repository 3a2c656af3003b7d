#include "http_client/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes/http_server.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "text/text.hpp"

namespace dozez::http_client {
namespace {

using dozez::testing::ScopedEnv;
using fakes::HttpServer;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpServer server;
  Client client;

  ClientRequest get(std::string_view path) {
    ClientRequest r;
    r.url = server.url(path);
    return r;
  }
};

TEST_F(HttpClientTest, GetCarriesHeadersBothWays) {
  server.on("/hello", [](const RecordedRequest&) {
    Reply r = Reply::text(201, "hi there");
    r.headers.emplace_back("X-Answer", "42");
    return r;
  });
  ClientRequest req = get("/hello?x=1");
  req.headers.push_back({"X-Probe", "abc"});
  req.headers.push_back({"X-Empty", ""});

  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hi there");
  EXPECT_EQ(res->header("x-answer"), "42");
  EXPECT_EQ(res->header("content-type"), "text/plain");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hello?x=1");
  EXPECT_EQ(seen[0].header("x-probe"), "abc");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  EXPECT_EQ(seen[0].header("user-agent"), "dozez/2.0.0");
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST_F(HttpClientTest, MethodsAndJsonBodies) {
  server.on_any([](const RecordedRequest& r) { return Reply::text(200, r.method + " " + r.body); });

  ClientRequest post = get("/rpc");
  post.method = "POST";
  set_json_body(post, nlohmann::json{{"b", 1}, {"a", "x\xff"}});
  auto res = client.send(post);
  ASSERT_TRUE(res) << res.error().message;
  // Keys sorted, ill-formed UTF-8 replaced rather than throwing.
  EXPECT_EQ(res->body, "POST {\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
  EXPECT_EQ(server.requests().back().header("content-type"), "application/json");

  ClientRequest empty_post = get("/rpc");
  empty_post.method = "POST";
  res = client.send(empty_post);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST ");

  ClientRequest put = get("/rpc");
  put.method = "PUT";
  put.body = "data";
  res = client.send(put);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "PUT data");

  ClientRequest del = get("/rpc");
  del.method = "DELETE";
  res = client.send(del);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "DELETE ");

  ClientRequest head = get("/rpc");
  head.method = "HEAD";
  res = client.send(head);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST_F(HttpClientTest, ByteRanges) {
  const std::string content = "0123456789abcdef";
  server.on("/file", [&](const RecordedRequest& r) {
    const auto range = r.header("range");
    if (!range) return Reply::text(200, content);
    const auto spec = range->substr(std::string_view("bytes=").size());
    const auto dash = spec.find('-');
    const auto first = std::stoul(spec.substr(0, dash));
    const auto last = dash + 1 < spec.size() ? std::stoul(spec.substr(dash + 1)) : content.size() - 1;
    Reply reply = Reply::text(206, content.substr(first, last - first + 1));
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/16");
    return reply;
  });

  struct Case {
    ByteRange range;
    std::string header;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{5, std::nullopt}, "bytes=5-", "56789abcdef"},
      {{2, 9}, "bytes=2-9", "23456789"},
      {{0, 0}, "bytes=0-0", "0"},
  };
  for (const auto& c : cases) {
    ClientRequest req = get("/file");
    req.range = c.range;
    auto res = client.send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(server.requests().back().header("range"), c.header);
  }
  auto whole = client.send(get("/file"));
  ASSERT_TRUE(whole);
  EXPECT_FALSE(server.requests().back().header("range"));
}

TEST_F(HttpClientTest, LoopbackCallsIgnoreProxyVariables) {
  server.on("/x", [](const RecordedRequest&) { return Reply::text(200, "direct"); });
  HttpServer proxy;  // answers anything with "proxied", so a detour would show
  proxy.on_any([](const RecordedRequest&) { return Reply::text(200, "proxied"); });

  const ScopedEnv http_proxy("http_proxy", proxy.url());
  const ScopedEnv all_proxy("all_proxy", proxy.url());
  const ScopedEnv no_proxy("no_proxy", std::nullopt);
  const ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    ClientRequest req;
    req.url = "http://" + host + ":" + std::to_string(server.port()) + "/x";
    auto res = client.send(req);
    ASSERT_TRUE(res) << host << ": " << res.error().message;
    EXPECT_EQ(res->body, "direct") << host;
  }
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(Utf8Test, RepairReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      // The Unicode Standard's example: a F1 80 80 E1 80 C2 b 80 c 80 BF d.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\x80", r + r},                 // overlong NUL
      {"\xED\xA0\x80", r + r + r},         // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"end\xE2\x82", "end" + r},          // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::repair_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST_F(HttpClientTest, LinesArriveWholeEvenWhenChunksSplitCharacters) {
  // "é" is C3 A9 and the emoji F0 9F 98 80: both are cut between chunks here.
  server.on("/stream", [](const RecordedRequest&) {
    return Reply::streamed({{0ms, "data: h\xC3"},
                            {20ms, "\xA9llo\r\n"},
                            {0ms, "\n"},
                            {20ms, "smile \xF0\x9F"},
                            {20ms, "\x98"},
                            {0ms, "\x80 done\nbad \xFF byte\ntail without end"}});
  });

  for (const bool tail : {true, false}) {
    std::vector<std::string> lines;
    ClientRequest req = get("/stream");
    req.deliver_unterminated_line = tail;
    req.on_line = [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    };
    auto res = client.send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    std::vector<std::string> expected = {"data: h\xC3\xA9llo", "", "smile \xF0\x9F\x98\x80 done",
                                         "bad \xEF\xBF\xBD byte"};
    if (tail) expected.push_back("tail without end");
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(HttpClientTest, RawChunksFollowTheHead) {
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.on("/dl", [&](const RecordedRequest&) {
    return Reply::streamed({{0ms, big.substr(0, 70000)}, {10ms, big.substr(70000)}}, Reply::End::finish,
                           "application/octet-stream");
  });

  std::vector<std::string> events;
  std::string received;
  ClientRequest req = get("/dl");
  req.on_head = [&](const ClientResponse& head) {
    events.push_back("head " + std::to_string(head.status) + " " +
                     std::string(head.header("content-type").value_or("")));
    return true;
  };
  req.on_data = [&](std::string_view bytes) {
    if (received.empty()) events.push_back("data");
    received.append(bytes);
    return true;
  };
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_THAT(events, ElementsAre("head 200 application/octet-stream", "data"));
  EXPECT_EQ(received, big);
  EXPECT_TRUE(res->body.empty());
}

TEST_F(HttpClientTest, ErrorStatusBodiesAreCollectedNotStreamed) {
  server.on("/fail", [](const RecordedRequest&) { return Reply::text(401, "line one\nline two\n"); });
  int lines = 0;
  ClientRequest req = get("/fail");
  req.on_line = [&](std::string_view) { return ++lines, true; };
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 401);
  EXPECT_FALSE(res->ok());
  EXPECT_EQ(res->body, "line one\nline two\n");
  EXPECT_EQ(lines, 0);
}

TEST_F(HttpClientTest, CallbackCanCancel) {
  server.on("/stream", [](const RecordedRequest&) {
    return Reply::streamed({{0ms, "one\ntwo\nthree\n"}}, Reply::End::hang);
  });
  std::vector<std::string> lines;
  ClientRequest req = get("/stream");
  req.on_line = [&](std::string_view line) {
    lines.emplace_back(line);
    return lines.size() < 2;
  };
  const auto start = Clock::now();
  auto res = client.send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(res.error().status, 200);
  EXPECT_THAT(lines, ElementsAre("one", "two"));
  EXPECT_LT(Clock::now() - start, 5s);

  // on_head can refuse too, before any body byte.
  server.on("/refuse", [](const RecordedRequest&) { return Reply::text(200, "body"); });
  ClientRequest refuse = get("/refuse");
  bool data_seen = false;
  refuse.on_head = [](const ClientResponse&) { return false; };
  refuse.on_data = [&](std::string_view) { return data_seen = true; };
  res = client.send(refuse);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::cancelled);
  EXPECT_FALSE(data_seen);
}

TEST_F(HttpClientTest, StopTokenEndsAHungRequest) {
  server.on("/hang", [](const RecordedRequest&) { return Reply::hang(); });
  std::stop_source stop;
  ClientRequest req = get("/hang");
  req.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto res = client.send(req);
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::cancelled);
  EXPECT_LT(Clock::now() - start, 900ms);  // woken at once, not at the next periodic check
}

TEST_F(HttpClientTest, TimeLimits) {
  server.on("/hang", [](const RecordedRequest&) { return Reply::hang(); });
  server.on("/slow-head", [](const RecordedRequest&) {
    Reply r = Reply::text(200, "late");
    r.head_delay = 400ms;
    return r;
  });
  server.on("/trickle", [](const RecordedRequest&) {
    std::vector<Reply::Part> parts;
    for (int i = 0; i < 40; ++i) parts.push_back({50ms, "tick\n"});
    return Reply::streamed(std::move(parts));
  });
  server.on("/stall", [](const RecordedRequest&) {
    return Reply::streamed({{0ms, "first\n"}}, Reply::End::hang);
  });

  struct Case {
    std::string name;
    std::string path;
    std::function<void(ClientRequest&)> limit;
    ErrorKind kind;
    std::string message;
    long status;
  };
  const std::vector<Case> cases = {
      {"head", "/hang", [](ClientRequest& r) { r.head_timeout = 200ms; }, ErrorKind::head_timeout, "no answer within 200ms", 0},
      {"total before head", "/hang", [](ClientRequest& r) { r.total_timeout = 200ms; }, ErrorKind::total_timeout,
       "timed out after 200ms", 0},
      {"total while streaming", "/trickle", [](ClientRequest& r) { r.total_timeout = 300ms; r.idle_timeout = 1s; },
       ErrorKind::total_timeout, "timed out after 300ms", 200},
      {"idle", "/stall", [](ClientRequest& r) { r.idle_timeout = 250ms; }, ErrorKind::idle_timeout, "no data for 250ms", 200},
  };
  for (const auto& c : cases) {
    ClientRequest req = get(c.path);
    c.limit(req);
    int lines = 0;
    req.on_line = [&](std::string_view) { return ++lines, true; };
    const auto start = Clock::now();
    auto res = client.send(req);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().kind, c.kind) << c.name << ": " << res.error().message;
    EXPECT_EQ(res.error().message, c.message) << c.name;
    EXPECT_EQ(res.error().status, c.status) << c.name;
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_LT(took, 3s) << c.name;
    if (c.path == "/stall") {
      EXPECT_EQ(lines, 1);
    }
  }

  // A limit on the request replaces the client's default; zero switches it off.
  Client strict(ClientOptions{Timeouts{.head = 100ms}});
  auto late = strict.send(get("/slow-head"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::head_timeout);
  ClientRequest relaxed = get("/slow-head");
  relaxed.head_timeout = 0ms;
  auto ok = strict.send(relaxed);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "late");
}

TEST_F(HttpClientTest, TimeInCallbacksIsNotSilence) {
  server.on("/two", [](const RecordedRequest&) { return Reply::streamed({{0ms, "a\n"}, {0ms, "b\n"}}); });
  std::vector<std::string> lines;
  ClientRequest req = get("/two");
  req.idle_timeout = 150ms;
  req.on_line = [&](std::string_view line) {
    lines.emplace_back(line);
    std::this_thread::sleep_for(400ms);  // a slow consumer, e.g. waiting for room in a queue
    return true;
  };
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_THAT(lines, ElementsAre("a", "b"));
}

TEST_F(HttpClientTest, TransportFailuresAreTold) {
  server.on("/close", [](const RecordedRequest&) { return Reply::close(); });
  server.on("/drop", [](const RecordedRequest&) {
    return Reply::streamed({{0ms, "partial\n"}}, Reply::End::drop);
  });
  server.on("/big", [](const RecordedRequest&) { return Reply::text(200, std::string(11, 'x')); });

  auto closed = client.send(get("/close"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::no_response);
  EXPECT_FALSE(closed.error().message.empty());

  ClientRequest drop = get("/drop");
  drop.on_line = [](std::string_view) { return true; };
  auto dropped = client.send(drop);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, ErrorKind::broken);
  EXPECT_EQ(dropped.error().status, 200);

  ClientRequest big = get("/big");
  big.max_body_bytes = 10;
  auto too_big = client.send(big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, ErrorKind::too_large);
  EXPECT_EQ(too_big.error().message, "reply larger than 10 bytes");
  big.max_body_bytes = 11;
  EXPECT_TRUE(client.send(big));

  ClientRequest bad_url;
  bad_url.url = "not a url";
  auto bad = client.send(bad_url);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::bad_request);

  ClientRequest injected = get("/close");
  injected.headers.push_back({"X-Evil", "a\r\nX-Other: b"});
  const auto before = server.request_count();
  auto refused = client.send(injected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::bad_request);
  EXPECT_EQ(server.request_count(), before);

  const auto port = server.port();
  server.stop();
  ClientRequest nobody;
  nobody.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto refused_conn = client.send(nobody);
  ASSERT_FALSE(refused_conn);
  EXPECT_EQ(refused_conn.error().kind, ErrorKind::connect);
}

// A listener whose backlog is full: the kernel leaves further handshakes unanswered, which is
// what a connect time-out looks like without leaving loopback.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("cannot fill");
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(listener_);
  }
  unsigned short port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  unsigned short port_ = 0;
};

TEST_F(HttpClientTest, PeerCheckSeesEveryConnectionIncludingRedirects) {
  HttpServer other;
  other.on("/inside", [](const RecordedRequest&) { return Reply::text(200, "inside"); });
  server.on("/page", [](const RecordedRequest&) { return Reply::text(200, "page"); });
  server.on("/hop", [&](const RecordedRequest&) {
    Reply r = Reply::text(302, "");
    r.headers.emplace_back("Location", other.url("/inside"));
    return r;
  });

  std::vector<std::pair<std::string, unsigned short>> seen;
  ClientRequest req = get("/page");
  req.follow_redirects = true;
  req.allow_peer = [&](std::string_view ip, unsigned short port) {
    seen.emplace_back(std::string(ip), port);
    return port == server.port();
  };
  auto ok = client.send(req);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "page");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("127.0.0.1"), server.port()));

  req.url = server.url("/hop");
  auto refused = client.send(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::peer_refused);
  EXPECT_EQ(refused.error().message, "refusing to connect to 127.0.0.1");
  EXPECT_EQ(other.request_count(), 0u);

  req.url = "http://[::1]:" + std::to_string(other.port()) + "/inside";
  auto v6 = client.send(req);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().kind, ErrorKind::peer_refused);
  EXPECT_EQ(v6.error().message, "refusing to connect to ::1");
}

TEST_F(HttpClientTest, ConnectTimeLimit) {
  FullBacklog backlog;
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(backlog.port()) + "/";
  req.connect_timeout = 200ms;
  const auto start = Clock::now();
  auto res = client.send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::connect);
  EXPECT_EQ(res.error().message, "connect timed out after 200ms");
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(HttpClientTest, ErrorTextsCarryNoSecrets) {
  server.on("/hang", [](const RecordedRequest&) { return Reply::hang(); });
  HttpServer gone;
  const auto closed_port = std::to_string(gone.port());
  gone.stop();

  const std::vector<std::string> secrets = {"pw-in-url-1", "api-key-2", "bearer-token-3", "basic-pass-4"};
  const auto dress = [&](std::string url) {
    ClientRequest r;
    r.url = std::move(url);
    r.headers.push_back({"x-api-key", "api-key-2"});
    r.headers.push_back({"Authorization", "Bearer bearer-token-3"});
    r.basic_auth = BasicAuth{"user", "basic-pass-4"};
    r.head_timeout = 150ms;
    return r;
  };
  const std::vector<ClientRequest> failing = {
      dress("http://alice:pw-in-url-1@127.0.0.1:" + closed_port + "/"),
      dress("http://alice:pw-in-url-1@127.0.0.1:" + std::to_string(server.port()) + "/hang"),
      dress("http://alice:pw-in-url-1@127.0.0.1:notaport/"),
  };
  for (const auto& req : failing) {
    auto res = client.send(req);
    ASSERT_FALSE(res);
    for (const auto& s : secrets) EXPECT_THAT(res.error().message, Not(HasSubstr(s))) << req.url;
  }

  // Texts the caller names are hidden too, wherever they turn up.
  ClientRequest named;
  named.url = "http://127.0.0.1:" + closed_port + "/";
  named.secrets = {"127.0.0.1"};
  auto res = client.send(named);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message, Not(HasSubstr("127.0.0.1")));
}

TEST_F(HttpClientTest, BasicAuthIsSent) {
  server.on("/a", [](const RecordedRequest& r) { return Reply::text(200, r.header("authorization").value_or("none")); });
  ClientRequest req = get("/a");
  req.basic_auth = BasicAuth{"user", "pa:ss"};
  auto res = client.send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "Basic dXNlcjpwYTpzcw==");
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAsked) {
  server.on("/old", [](const RecordedRequest&) {
    Reply r = Reply::text(302, "moved");
    r.headers.emplace_back("Location", "/new");
    return r;
  });
  server.on("/new", [](const RecordedRequest&) { return Reply::text(200, "here"); });

  std::vector<long> heads;
  ClientRequest req = get("/old");
  req.on_head = [&](const ClientResponse& h) { return heads.push_back(h.status), true; };
  auto res = client.send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header("location"), "/new");

  heads.clear();
  req.follow_redirects = true;
  res = client.send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "here");
  EXPECT_THAT(heads, ElementsAre(200));  // only the final answer's head
}

TEST_F(HttpClientTest, ConnectionsAreReusedAndSharedSafely) {
  server.on("/n", [](const RecordedRequest& r) { return Reply::text(200, r.body); });
  for (int i = 0; i < 3; ++i) {
    ClientRequest req = get("/n");
    req.method = "POST";
    req.body = std::to_string(i);
    auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, std::to_string(i));
  }
  EXPECT_EQ(server.connections_accepted(), 1u);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ClientRequest req = get("/n");
        req.method = "POST";
        req.body = std::to_string(t * 100 + i);
        auto res = client.send(req);
        if (res && res->body == req.body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 60);
}

TEST_F(HttpClientTest, CallbackExceptionsPropagateAndTheClientStaysUsable) {
  server.on("/lines", [](const RecordedRequest&) { return Reply::streamed({{0ms, "x\n"}}, Reply::End::hang); });
  server.on("/ok", [](const RecordedRequest&) { return Reply::text(200, "fine"); });
  ClientRequest req = get("/lines");
  req.on_line = [](std::string_view) -> bool { throw std::runtime_error("consumer failed"); };
  EXPECT_THROW((void)client.send(req), std::runtime_error);
  auto res = client.send(get("/ok"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "fine");
}

// send_async runs the exchange on the calling coroutine's thread: its answers and failures are
// those of send, and a handler that waits holds the peer back instead of losing lines.
class AsyncSendTest : public HttpClientTest {
 protected:
  runtime::Runtime rt{1};

  struct Outcome {
    std::expected<ClientResponse, Error> result;
    std::vector<std::string> lines;
  };

  Outcome send_async(ClientRequest req, std::function<bool(const std::string&)> keep = nullptr,
                     std::chrono::milliseconds pause = 0ms) {
    Outcome out;
    out.result = fakes::run_for(rt, [&]() -> boost::asio::awaitable<std::expected<ClientResponse, Error>> {
      co_return co_await client.send_async(req, [&](std::string line) -> boost::asio::awaitable<bool> {
        if (pause > 0ms) {
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, pause);
          co_await t.async_wait(boost::asio::use_awaitable);
        }
        out.lines.push_back(line);
        co_return !keep || keep(line);
      });
    }());
    return out;
  }
};

TEST_F(AsyncSendTest, LinesAndAnswersAreThoseOfSend) {
  server.on("/stream", [](const RecordedRequest&) {
    return Reply::streamed({{0ms, "data: h\xC3"}, {20ms, "\xA9llo\r\n"}, {0ms, "\n"}, {20ms, "x \xFF\ntail"}});
  });
  server.on("/fail", [](const RecordedRequest&) { return Reply::text(401, "line one\nline two\n"); });
  auto streamed = send_async(get("/stream"));
  ASSERT_TRUE(streamed.result) << streamed.result.error().message;
  EXPECT_EQ(streamed.result->status, 200);
  EXPECT_THAT(streamed.lines, ElementsAre("data: h\xC3\xA9llo", "", "x \xEF\xBF\xBD", "tail"));
  // An error status is collected whole, as by send.
  auto failed = send_async(get("/fail"));
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(failed.result->status, 401);
  EXPECT_EQ(failed.result->body, "line one\nline two\n");
  EXPECT_TRUE(failed.lines.empty());
}

TEST_F(AsyncSendTest, FailuresAndLimitsAreThoseOfSend) {
  server.on("/hang", [](const RecordedRequest&) { return Reply::hang(); });
  server.on("/stall", [](const RecordedRequest&) { return Reply::streamed({{0ms, "first\n"}}, Reply::End::hang); });
  server.on("/lines", [](const RecordedRequest&) {
    return Reply::streamed({{0ms, "one\ntwo\nthree\n"}}, Reply::End::hang);
  });
  testing::LoopbackSocket closed(/*listening=*/false);
  struct Case {
    std::string name;
    ClientRequest request;
    std::function<bool(const std::string&)> keep;
    ErrorKind kind;
    std::string message;
  };
  ClientRequest head = get("/hang");
  head.head_timeout = 200ms;
  ClientRequest idle = get("/stall");
  idle.idle_timeout = 250ms;
  ClientRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";
  ClientRequest tls;
  tls.url = "https://127.0.0.1:1/x";
  const std::vector<Case> cases = {
      {"head", head, nullptr, ErrorKind::head_timeout, "no answer within 200ms"},
      {"idle", idle, nullptr, ErrorKind::idle_timeout, "no data for 250ms"},
      {"cancelled by the handler", get("/lines"), [](const std::string& l) { return l != "two"; }, ErrorKind::cancelled,
       "request cancelled"},
      {"refused", refused, nullptr, ErrorKind::connect, ""},
      {"https", tls, nullptr, ErrorKind::bad_request, ""},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto out = send_async(c.request, c.keep);
    ASSERT_FALSE(out.result) << c.name;
    EXPECT_EQ(out.result.error().kind, c.kind) << c.name << ": " << out.result.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(out.result.error().message, c.message) << c.name;
    }
    EXPECT_LT(Clock::now() - start, 3s) << c.name;
  }
}

TEST_F(AsyncSendTest, AWaitingHandlerIsNoSilenceAndLosesNothing) {
  std::vector<Reply::Part> parts;
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    parts.push_back({0ms, "line " + std::to_string(i) + "\n"});
    expected.push_back("line " + std::to_string(i));
  }
  server.on("/burst", [&](const RecordedRequest&) { return Reply::streamed(parts); });
  ClientRequest req = get("/burst");
  req.idle_timeout = 100ms;
  // Fifty lines come at once; the handler takes 20 ms each, far past the silence limit in all.
  auto out = send_async(req, nullptr, 20ms);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(out.lines, expected);
}

TEST_F(AsyncSendTest, CancellingTheCallerEndsTheExchange) {
  server.on("/hang", [](const RecordedRequest&) { return Reply::streamed({{0ms, "first\n"}}, Reply::End::hang); });
  const auto start = Clock::now();
  auto out = fakes::run_for(rt, runtime::with_timeout(
                                    [&]() -> boost::asio::awaitable<bool> {
                                      auto r = co_await client.send_async(
                                          get("/hang"), [](std::string) -> boost::asio::awaitable<bool> { co_return true; });
                                      co_return r.has_value();
                                    }(),
                                    200ms));
  EXPECT_FALSE(out.value_or(false));  // ended by the cancellation, without an answer
  EXPECT_LT(Clock::now() - start, 2s);
  // The client goes on serving.
  server.on("/ok", [](const RecordedRequest&) { return Reply::text(200, "fine"); });
  auto ok = send_async(get("/ok"));
  ASSERT_TRUE(ok.result) << ok.result.error().message;
  EXPECT_THAT(ok.lines, ElementsAre("fine"));
}

TEST_F(AsyncSendTest, BothRoadsShareTheClientsConnections) {
  server.on("/ok", [](const RecordedRequest&) { return Reply::text(200, "fine"); });
  // A pooled transfer the event loop drove serves a blocking call after it, and the other way
  // round, over the connection kept from the call before.
  for (int round = 0; round < 3; ++round) {
    auto async = send_async(get("/ok"));
    ASSERT_TRUE(async.result) << round << ": " << async.result.error().message;
    EXPECT_THAT(async.lines, ElementsAre("fine"));
    auto blocking = client.send(get("/ok"));
    ASSERT_TRUE(blocking) << round << ": " << blocking.error().message;
    EXPECT_EQ(blocking->body, "fine");
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// CPU time of the whole process so far.
std::chrono::nanoseconds process_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A silent peer (a model before its first token) is waited for, not polled: the loop sleeps
// until the socket or a time wakes it. When a kept connection turns out dead and libcurl
// retries on a fresh one, the new socket may take the old one's number within one step; the
// dead connection must not stay watched in its place.
TEST_F(AsyncSendTest, ASilentPeerCostsNoCpu) {
  const auto late = [](const RecordedRequest&) { return Reply::streamed({{1500ms, "first\n"}, {0ms, "second\n"}}); };
  server.on("/ok", [](const RecordedRequest&) { return Reply::text(200, "fine"); });
  server.on("/late", late);
  std::atomic<int> retry_calls{0};
  server.on("/retry", [&](const RecordedRequest& r) { return ++retry_calls == 1 ? Reply::close() : late(r); });
  for (const std::string path : {"/late", "/retry"}) {
    // A kept connection for the retry to find.
    ASSERT_TRUE(send_async(get("/ok")).result);
    const auto cpu_before = process_cpu_time();
    const auto start = Clock::now();
    auto out = send_async(get(path));
    const auto waited = Clock::now() - start;
    const auto cpu = process_cpu_time() - cpu_before;
    ASSERT_TRUE(out.result) << path << ": " << out.result.error().message;
    EXPECT_THAT(out.lines, ElementsAre("first", "second")) << path;
    EXPECT_GE(waited, 1400ms) << path;
    EXPECT_LT(waited, 1800ms) << path;  // the answer is taken when it comes, not at a later check
    EXPECT_LT(cpu, waited * 3 / 10) << path << ": " << std::chrono::duration<double>(cpu).count() << " s of CPU in "
                                    << std::chrono::duration<double>(waited).count() << " s";
  }
  EXPECT_EQ(retry_calls.load(), 2);
}

TEST(HttpJsonTest, ParseErrorsReadPlainly) {
  auto empty = parse_json("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
            "'{', or a literal");
  // The library quotes the bytes it stopped at; an ill-formed one must not reach the text.
  auto bad_byte = parse_json("{\"result\"\xff}");
  ASSERT_FALSE(bad_byte);
  EXPECT_TRUE(dozez::text::is_valid_utf8(bad_byte.error())) << bad_byte.error();
  EXPECT_NE(bad_byte.error().find("\xEF\xBF\xBD"), std::string::npos) << bad_byte.error();
  // Nesting is bounded: writing back a value a hundred thousand levels deep overflows the stack.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(512)));
  auto deep = parse_json(R"({"error":)" + nested(100000) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "value nests deeper than 512 levels");
  auto ok = parse_json(R"({"a":[1,2]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
  EXPECT_EQ(describe_duration(30s), "30s");
  EXPECT_EQ(describe_duration(1500ms), "1500ms");
}

}  // namespace
}  // namespace dozez::http_client

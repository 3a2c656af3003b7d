// The server over real sockets: keep-alive, HEAD, 405, body limits, the loopback guard and CORS.
#include "test_support.hpp"

#include "runtime/fatal.hpp"
#include "runtime/named_mutex.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace dozez::http::test {
namespace {

// Drives a running server through real client connections and checks both the bytes that come back
// and what became of the connection. SetUp builds one router whose handlers act as probes: they
// echo the request, report how much body they were given, wait, throw, or return a header that
// must not go out. Tests send requests through Client, well formed or as raw text, then look at
// the reply, the close or the captured standard error. The handled counter links the two sides:
// some handlers raise it, so a test can tell that a refusal came before any of those ran.
class HttpServer : public ServerFixture {
 protected:
  void SetUp() override {
    auto r = std::make_shared<Router>();
    // Method, parameter and query are joined with fixed separators: /v1/echo/v1?n=1 gives "GET v1
    // ?n=1", and a request without a query still ends in " ?".
    r->get("/v1/echo/{id}", sync_handler([this](Request& req) {
      ++handled;
      return Response::text(200, req.method_text + " " + std::string(req.param("id")) + " ?" + req.query);
    }));
    r->get("/v1/vault", sync_handler([this](Request&) {
      ++handled;
      Response res = Response::json(200, R"({"state":"setup"})");
      res.headers.set("X-Vault", "yes");
      return res;
    }));
    // Gives the path a second method, so that Allow has more than GET and HEAD to list and a
    // preflight for PUT can be granted. It does not raise handled.
    r->put("/v1/vault", sync_handler([](Request&) { return Response::bare(202); }));
    // Reports the bytes the handler was given, not the Content-Length that was sent. One handler
    // serves four routes, so any difference between their answers comes from the route options
    // alone.
    auto size = sync_handler([this](Request& req) {
      ++handled;
      return Response::text(200, std::to_string(req.body.size()));
    });
    r->post("/v1/small", size, {.body_limit = 1000, .body = BodyInput::raw});
    r->post("/v1/big", size, {.body_limit = 2 * 1024 * 1024, .body = BodyInput::raw});
    r->post("/v1/json", size, {.body_limit = 1000, .body = BodyInput::json});
    // Without a body kind the handler sees an empty body and answers 0, yet the limit still holds:
    // 1001 bytes sent here get a 413.
    r->post("/v1/ignore", size, {.body_limit = 1000});
    // Suspends for 5 ms and reads req only afterwards, so the request has to stay alive across the
    // wait.
    r->post("/v1/async", [](Request& req) -> asio::awaitable<Response> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
      co_return Response::text(200, "later " + req.body);
    }, {.body = BodyInput::raw});
    r->get("/v1/throw", sync_handler([](Request&) -> Response { throw std::runtime_error("boom"); }));
    // The guard lives until the answer is built. Once the lock is poisoned, lock() does not return
    // and the request ends as a fatal failure.
    r->get("/v1/locked/{id}", sync_handler([this](Request&) -> Response {
      auto value = lock_.lock();
      return Response::text(200, std::to_string(*value));
    }));
    r->post("/v1/fatal", sync_handler([](Request&) -> Response {
      throw runtime::FatalError("sidecar::init must run at boot");
    }), {.body = BodyInput::raw});
    // Written out as it stands, this value would end its own line and start a Set-Cookie field.
    r->get("/v1/bad-header", sync_handler([](Request&) {
      Response res = Response::bare(200);
      res.headers.set("X-Split", "a\r\nSet-Cookie: x=1");
      return res;
    }));
    r->limit_bodies(16u * 1024 * 1024);
    // Takes the paths that no route matches and checks the method itself. A known path with a
    // wrong method does not come here: its Allow is made from the routes, as the PUT listed for
    // /v1/vault shows.
    r->set_fallback(sync_handler([](Request& req) {
      if (req.method != Method::get && req.method != Method::head) {
        Response res = Response::bare(405);
        res.headers.set("Allow", "GET, HEAD");
        return res;
      }
      return Response::text(404, "static " + req.path);
    }));
    // Comes last, so that the routes, the body limit and the fallback are all set when the router
    // is handed over.
    serve(r);
  }

  // Poisoned by a holder that fails while holding it.
  void poison_lock() {
    // The guard must still be in scope at the throw: unwinding destroys it while the exception is
    // in flight, and that is what poisons the lock.
    try {
      auto held = lock_.lock();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    // A failed ASSERT leaves only this helper; the calling test would go on.
    ASSERT_TRUE(lock_.poisoned());
  }

  // Atomic because handlers raise it while the server runs and the test reads it from its own
  // thread. Each test has a fresh fixture, so it starts at 0.
  std::atomic<int> handled{0};
  // The name given here begins the failure line that the fatal test expects. A poisoned lock does
  // not carry over, since each test has its own fixture.
  runtime::NamedMutex<int> lock_{"sample lock", 7};
};

// Splits at newlines and drops them. "a\nb\n" and "a\nb" both give {a, b}, an empty line in the
// middle is kept as an empty string, and empty text gives no lines. Comparing the whole result
// with a one-element vector therefore also proves that nothing else was printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

TEST_F(HttpServer, KeepAliveServesRequestsInTurnOnOneConnection) {
  Client c = connect();
  // The id and the query change each round, so an answer left over from an earlier request would
  // not match: the last round must give "GET v2 ?n=2".
  for (int i = 0; i < 3; ++i) {
    const Reply r = c.request("GET", "/v1/echo/v" + std::to_string(i) + "?n=" + std::to_string(i));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET v" + std::to_string(i) + " ?n=" + std::to_string(i));
    EXPECT_TRUE(r.keep_alive);
  }
  // Pipelined: both requests in one write, answers in order.
  c.send(c.build("GET", "/v1/echo/a") + c.build("POST", "/v1/async", {}, "x"));
  EXPECT_EQ(c.read().body, "GET a ?");
  EXPECT_EQ(c.read().body, "later x");
  // Connection: close is honoured.
  const Reply last = c.request("GET", "/v1/echo/z", {{"Connection", "close"}});
  EXPECT_EQ(last.status, 200);
  EXPECT_FALSE(last.keep_alive);
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(HttpServer, ConnectionsAreServedConcurrently) {
  // A handler waiting on a timer must not hold up another connection.
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  // Four clients send 20 requests each and count only answers that carry their own number, hence
  // 80 below. The index is captured by value because the loop goes on changing it while the
  // threads run.
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      Client c = connect();
      for (int k = 0; k < 20; ++k)
        if (c.request("POST", "/v1/async", {}, std::to_string(i)).body == "later " + std::to_string(i)) ++ok;
    });
  // The threads use ok by reference, so they must all be finished before it is read or goes out of
  // scope.
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST_F(HttpServer, HeadSendsTheHeaderOfGetWithoutBody) {
  Client c = connect();
  const Reply get = c.request("GET", "/v1/vault");
  const Reply head = c.request("HEAD", "/v1/vault");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length GET would send, 17 bytes for this JSON, although no body follows.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.header("x-vault"), "yes");
  EXPECT_TRUE(head.body.empty());
  // Had any body byte followed the HEAD header, this answer would not parse.
  const Reply again = c.request("GET", "/v1/echo/after");
  EXPECT_EQ(again.body, "GET after ?");
}

TEST_F(HttpServer, WrongMethodOnKnownPathIs405WithAllow) {
  Client c = connect();
  const Reply del = c.request("DELETE", "/v1/vault");
  EXPECT_EQ(del.status, 405);
  // HEAD is listed though SetUp never registers it: it comes with GET.
  EXPECT_EQ(del.header("allow"), "GET, HEAD, PUT");
  EXPECT_TRUE(del.body.empty());
  // A refused request's body is never read, so that connection closes after the answer.
  Client d = connect();
  const Reply post = d.request("POST", "/v1/echo/x", {}, "ignored");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  EXPECT_FALSE(post.keep_alive);
  // Nonstandard methods are matched too.
  const Reply odd = c.request("PROPFIND", "/v1/vault");
  EXPECT_EQ(odd.status, 405);
  // This connection is still usable after two 405 answers, since neither of its refused requests
  // had a body.
  EXPECT_EQ(c.request("GET", "/v1/echo/y").status, 200);
  // Only the GET just above reached a counting handler; the three 405 answers ran none.
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(HttpServer, UnknownPathsGoToTheFallback) {
  Client c = connect();
  const Reply miss = c.request("GET", "/v1/no/such/route");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, "static /v1/no/such/route");
  EXPECT_EQ(c.request("GET", "/v1/vault/").status, 404);  // no trailing-slash folding
  // No route matches this path, so the 405 comes from the fallback's own method check.
  const Reply post = c.request("POST", "/index.html", {}, "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST_F(HttpServer, EachRouteHasItsOwnBodyLimit) {
  const std::string mib(1024 * 1024, 'x');
  struct Case {
    std::string path;
    std::size_t size;
    int status;
  };
  // The limit is inclusive: exactly 1000 bytes pass and 1001 do not, and likewise 2 MiB and 2 MiB
  // plus one byte.
  const std::vector<Case> cases = {
      {"/v1/small", 1000, 200},
      {"/v1/small", 1001, 413},
      // Beyond Beast's 1 MiB default: the route's 2 MiB applies.
      {"/v1/big", mib.size() + mib.size() / 2, 200},
      {"/v1/big", 2 * mib.size(), 200},
      {"/v1/big", 2 * mib.size() + 1, 413},
      {"/v1/ignore", 1000, 200},
      {"/v1/ignore", 1001, 413},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path + " " + std::to_string(cs.size));
    // Each case needs its own connection, because a 413 closes the one it was sent on.
    Client c = connect();
    const Reply r = c.request("POST", cs.path, {}, std::string(cs.size, 'b'));
    EXPECT_EQ(r.status, cs.status);
    if (cs.status == 413) {
      EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.keep_alive);
    } else {
      EXPECT_EQ(r.body, cs.path == "/v1/ignore" ? "0" : std::to_string(cs.size));
    }
  }
  // Four of the seven cases expect 200; the three that were too large must not have reached the
  // handler.
  EXPECT_EQ(handled.load(), 4);
}

TEST_F(HttpServer, ChunkedBodyIsHeldToTheLimitAsItArrives) {
  // Cuts the body into chunks of at most 100 bytes. Chunk sizes are written in hexadecimal, so a
  // full chunk starts with "64", and the chunk of size 0 ends the body.
  auto chunked = [](std::size_t total) {
    std::string body;
    for (std::size_t sent = 0; sent < total; sent += 100) {
      const std::size_t n = std::min<std::size_t>(100, total - sent);
      char len[16];
      std::snprintf(len, sizeof len, "%zx", n);
      body += std::string(len) + "\r\n" + std::string(n, 'c') + "\r\n";
    }
    return body + "0\r\n\r\n";
  };
  {
    Client c = connect();
    c.send(c.build("POST", "/v1/small", {{"Transfer-Encoding", "chunked"}}) + chunked(1000));
    const Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1000");
  }
  {
    Client c = connect();
    // No length is announced, so the excess shows only by counting: ten chunks make the 1000 bytes
    // still allowed, and the eleventh goes over.
    c.send(c.build("POST", "/v1/small", {{"Transfer-Encoding", "chunked"}}) + chunked(1100));
    const Reply r = c.read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
}

TEST_F(HttpServer, BadChunkedBodyIs400AndTheHandlerDoesNotRun) {
  Client c = connect();
  // The header is sound and the route is known; the failure comes only in the body, where "zz" is
  // no hexadecimal chunk size.
  c.send(c.build("POST", "/v1/small", {{"Transfer-Encoding", "chunked"}}) + "zz\r\nabc\r\n0\r\n\r\n");
  const Reply r = c.read();
  EXPECT_EQ(r.status, 400);
  // The 413 answer begins with the same words, so the status is what tells the two apart.
  EXPECT_TRUE(r.body.starts_with("Failed to buffer the request body: ")) << r.body;
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServer, JsonRoutesCheckTheContentTypeBeforeTheBody) {
  const std::string big(5000, 'j');
  struct Case {
    std::optional<std::string> type;
    std::string body;
    int status;
  };
  // The two 5000-byte cases differ only in their content type, and both are over the limit of
  // 1000. That one gets 415 and the other 413 shows which check comes first.
  const std::vector<Case> cases = {
      {"application/json", "{}", 200},
      {"application/json; charset=utf-8", "{}", 200},
      {"application/merge-patch+json", "{}", 200},
      {"text/plain", "{}", 415},
      {std::nullopt, "{}", 415},
      // The content type is refused before the size is looked at.
      {"text/plain", big, 415},
      {"application/json", big, 413},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.type.value_or("(none)") + " " + std::to_string(cs.body.size()));
    Client c = connect();
    std::vector<std::pair<std::string, std::string>> headers;
    // With no type in the case, the header is left out altogether rather than sent empty.
    if (cs.type) headers.emplace_back("Content-Type", *cs.type);
    const Reply r = c.request("POST", "/v1/json", headers, cs.body);
    EXPECT_EQ(r.status, cs.status);
    if (cs.status == 415) {
      EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
    }
  }
}

TEST_F(HttpServer, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  Client c = connect();
  // Written by hand so that the header goes out alone; the three body bytes follow only after the
  // interim answer has been read.
  c.send("POST /v1/small HTTP/1.1\r\nHost: " + c.host() +
         "\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_EQ(c.read().body, "3");

  // Too large: refused at once, no 100 Continue.
  Client d = connect();
  // The announced 5000 is already over the route's 1000, so the final answer has to come without
  // one byte of the body being sent.
  d.send("POST /v1/small HTTP/1.1\r\nHost: " + d.host() +
         "\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  const Reply r = d.read();
  EXPECT_EQ(r.status, 413);
}

TEST_F(HttpServer, FailingHandlerAnswers500AndTheConnectionGoesOn) {
  Client c = connect();
  ::testing::internal::CaptureStderr();
  const Reply r = c.request("GET", "/v1/throw");
  // The exception's text goes to standard error only; the client gets a bare 500.
  EXPECT_EQ(lines_of(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"dozez: GET /v1/throw failed: boom"});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(c.request("GET", "/v1/echo/ok").status, 200);
  // A header value that would split the answer never goes out.
  const Reply split = c.request("GET", "/v1/bad-header");
  // The whole answer is replaced: the handler's 200 is gone, and so is the X-Split header itself.
  EXPECT_EQ(split.status, 500);
  EXPECT_FALSE(split.has("set-cookie"));
  EXPECT_FALSE(split.has("x-split"));
}

// A fatal failure ends its request: no answer, the connection closed, one line on standard error
// that begins with the failure's own message and names the route; the server goes on serving.
TEST_F(HttpServer, FatalFailureClosesWithoutAnswerLeavesOneLineAndServingGoesOn) {
  // Must come first: the locked route fails only once an earlier holder has failed.
  poison_lock();
  struct Case {
    std::string request_line;
    std::string body;
    std::string line;
  };
  // The expected line names the route pattern, /v1/locked/{id}, and so holds neither the id "abc"
  // nor the query of the actual request. The body of the second case must not show up either.
  const std::vector<Case> cases = {
      {"GET /v1/locked/abc?secret=1", "",
       "sample lock is poisoned: an earlier holder failed while holding it (GET /v1/locked/{id})"},
      {"POST /v1/fatal", "hunter2", "sidecar::init must run at boot (POST /v1/fatal)"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.request_line);
    Client c = connect();
    const auto space = cs.request_line.find(' ');
    ::testing::internal::CaptureStderr();
    // An empty body in the table means a request without any body, not one with a body of length
    // zero.
    c.send(c.build(cs.request_line.substr(0, space), cs.request_line.substr(space + 1), {},
                   cs.body.empty() ? std::nullopt : std::optional<std::string>(cs.body)));
    std::string rest;
    // Waits for the close and gathers whatever came before it. The captured text is taken only
    // after that, when the request has ended.
    EXPECT_TRUE(c.closed_by_server(&rest));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rest, "") << "no answer at all";
    EXPECT_EQ(lines_of(err), std::vector<std::string>{cs.line});
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
    // The next request is served, and the lock stays poisoned.
    EXPECT_EQ(connect().request("GET", "/v1/echo/next").status, 200);
  }
  Client again = connect();
  ::testing::internal::CaptureStderr();
  again.send(again.build("GET", "/v1/locked/x"));
  EXPECT_TRUE(again.closed_by_server());
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("sample lock "));
}

// A body framed by any final coding but chunked has no end the server could find: the request
// is refused and the connection closed, so its bytes are never read as a request of their own.
TEST_F(HttpServer, TransferEncodingThatDoesNotEndInChunkedIs400AndCloses) {
  // Each inner vector is one request, each string in it one header field. "xchunked" and
  // "chunked;q=1" resemble the accepted word without being it, and in {"chunked", "gzip"} the
  // right coding is present but not last.
  const std::vector<std::vector<std::string>> codings = {
      {"chunked, identity"}, {"gzip"}, {"xchunked"}, {"chunked;q=1"}, {""}, {"chunked", "gzip"}, {"identity"},
  };
  for (const auto& fields : codings) {
    SCOPED_TRACE(fields.front() + (fields.size() > 1 ? ", " + fields.back() : ""));
    Client c = connect();
    std::string raw = "POST /v1/small HTTP/1.1\r\nHost: " + c.host() + "\r\n";
    for (const auto& f : fields) raw += "Transfer-Encoding: " + f + "\r\n";
    // A complete request stands where the body would be. Were it read as the next request, a
    // second status line would turn up in rest after the 400.
    const std::string smuggled = c.build("GET", "/v1/echo/smuggled");
    raw += "\r\n" + smuggled;
    c.send(raw);
    const Reply r = c.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.keep_alive);
    std::string rest;
    EXPECT_TRUE(c.closed_by_server(&rest));
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
  }
  // HTTP/1.0 knows no Transfer-Encoding.
  Client old = connect();
  old.send("POST /v1/small HTTP/1.0\r\nHost: " + old.host() + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(old.read().status, 400);
  EXPECT_TRUE(old.closed_by_server());
  // Checked before the sound requests below, which do raise the counter.
  EXPECT_EQ(handled.load(), 0);

  // The sound forms are served: a plain chunked body, and chunked as the last of two codings
  // split over two fields (the body arrives coded; the route gets it as it is).
  for (const std::string& fields : {std::string("Transfer-Encoding: chunked\r\n"),
                                    std::string("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n")}) {
    Client ok = connect();
    ok.send("POST /v1/small HTTP/1.1\r\nHost: " + ok.host() + "\r\n" + fields + "\r\n3\r\nabc\r\n0\r\n\r\n");
    const Reply r = ok.read();
    EXPECT_EQ(r.status, 200);
    // "abc" is no gzip data, so the count of 3 shows that only the chunk framing was taken off.
    EXPECT_EQ(r.body, "3");
    EXPECT_TRUE(r.keep_alive);
  }
}

TEST_F(HttpServer, MalformedRequestsAre400AndClose) {
  // In turn: no request line, a field without a colon, a length that is no number, and two lengths
  // that disagree, 3 against 4, so that the end of the body is in doubt. Three of them lack a Host
  // as well; the 400 instead of the guard's 403 shows that parsing fails first.
  const std::vector<std::string> bad = {
      "GARBAGE\r\n\r\n",
      "GET /v1/vault HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
      "POST /v1/small HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /v1/small HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
  };
  for (const auto& raw : bad) {
    SCOPED_TRACE(raw);
    Client c = connect();
    c.send(raw);
    const Reply r = c.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(c.closed_by_server());
  }
  Client big = connect();
  // Well formed but too long: a 20000-byte field gets its own status, 431, not the 400 of a
  // malformed request.
  big.send("GET /v1/vault HTTP/1.1\r\nHost: " + big.host() + "\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n");
  EXPECT_EQ(big.read().status, 431);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServer, RequestTargetMustBeAPath) {
  Client c = connect();
  // The absolute form is refused even though the path inside it is a registered route.
  EXPECT_EQ(c.request("GET", "http://127.0.0.1/v1/vault").status, 400);
  EXPECT_EQ(handled.load(), 0);
}

// --- the loopback guard over the wire ---

// A refusal says in one plain line which header was refused, and never echoes its value.
void expect_guard_refusal(const Reply& r, const std::string& header, const std::string& sent) {
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with(header + " header refused: ")) << r.body;
  EXPECT_EQ(r.body.find('\n'), std::string::npos) << r.body;
  // An empty string is found at position 0 of any text, so the check would fail whenever a caller
  // has no value to look for.
  if (!sent.empty()) {
    EXPECT_EQ(r.body.find(sent), std::string::npos) << r.body;
  }
}

TEST_F(HttpServer, ForeignHostIsRefusedBeforeRouting) {
  const std::string port = std::to_string(port_);
  const std::vector<std::pair<std::string, int>> hosts = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"[::1]:" + port, 200},
      {"evil.example:" + port, 403},
      {"attacker.example", 403},
      {"127.0.0.1", 403},
      {"127.0.0.1:" + std::to_string(port_ + 1), 403},
  };
  for (const auto& [host, status] : hosts) {
    SCOPED_TRACE(host);
    Client c = connect();
    const Reply r = c.request("GET", "/v1/vault", {{"Host", host}});
    EXPECT_EQ(r.status, status);
    if (status == 403) {
      expect_guard_refusal(r, "Host", host.find("example") != std::string::npos ? host : "");
      EXPECT_NE(r.body.find("127.0.0.1:" + port), std::string::npos) << r.body;
    }
  }
  // Without any Host (HTTP/1.0 style) and with two of them.
  Client none = connect();
  none.send("GET /v1/vault HTTP/1.0\r\n\r\n");
  expect_guard_refusal(none.read(), "Host", "");
  Client two = connect();
  // The first Host is the right one; a second field is enough for a refusal.
  two.send("GET /v1/vault HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n\r\n");
  expect_guard_refusal(two.read(), "Host", "evil.example");
  // One for each of the three accepted hosts.
  EXPECT_EQ(handled.load(), 3);
}

TEST_F(HttpServer, ForeignOriginIsRefusedOnEveryMethod) {
  // The last origin begins like a loopback one, so comparing only the start of the name would let
  // it through. "null" is what browsers send for an opaque origin.
  for (const std::string origin : {"http://evil.example", "null", "http://localhost.evil.example"}) {
    SCOPED_TRACE(origin);
    Client c = connect();
    const Reply get = c.request("GET", "/v1/vault", {{"Origin", origin}});
    expect_guard_refusal(get, "Origin", origin);
    EXPECT_FALSE(get.has("access-control-allow-origin"));
    // A refused POST still had its body on the wire; the client must get the 403, not a reset.
    Client d = connect();
    // 900 bytes are within the route's limit of 1000, so the size cannot be what refuses this
    // request.
    const Reply post = d.request("POST", "/v1/small", {{"Origin", origin}}, std::string(900, 'p'));
    EXPECT_EQ(post.status, 403);
    EXPECT_FALSE(post.has("access-control-allow-origin"));
    Client e = connect();
    const Reply pre = e.request("OPTIONS", "/v1/vault",
                                {{"Origin", origin}, {"Access-Control-Request-Method", "PUT"}});
    EXPECT_EQ(pre.status, 403);
    EXPECT_FALSE(pre.has("access-control-allow-origin"));
  }
  Client two = connect();
  // The first value alone would be accepted; sending two is what gets it refused.
  const Reply doubled = two.request("GET", "/v1/vault", {{"Origin", "http://localhost:5173"}, {"Origin", "null"}});
  expect_guard_refusal(doubled, "Origin", "");
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServer, LoopbackOriginGetsReflectedCors) {
  Client c = connect();
  const std::string origin = "http://localhost:5173";
  const Reply r = c.request("GET", "/v1/vault", {{"Origin", origin}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), origin);
  // Lists headers this very answer carries; the 405 below, which has no body, exposes only Allow.
  EXPECT_EQ(r.header("access-control-expose-headers"), "Content-Type, X-Vault");
  // The answer depends on the Origin sent, so a cache must not hand it to a page from another one.
  EXPECT_EQ(r.header("vary"), "Origin");
  EXPECT_FALSE(r.has("access-control-allow-credentials"));

  // Refusals of our own (405, 413) carry the CORS headers too, so the page can read them.
  const Reply del = c.request("DELETE", "/v1/vault", {{"Origin", origin}});
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.header("access-control-allow-origin"), origin);
  EXPECT_EQ(del.header("access-control-expose-headers"), "Allow");

  const Reply pre = c.request("OPTIONS", "/v1/vault",
                              {{"Origin", origin},
                               {"Access-Control-Request-Method", "PUT"},
                               {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("access-control-allow-origin"), origin);
  // Names the method that was asked for, not all the methods of the path.
  EXPECT_EQ(pre.header("access-control-allow-methods"), "PUT");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type");
  EXPECT_TRUE(pre.body.empty());
  // Only the first GET counts; the 405 and the preflight add nothing.
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(HttpServer, RequestsWithoutOriginGetNoCorsHeaders) {
  Client c = connect();
  const Reply r = c.request("GET", "/v1/vault");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("access-control-allow-origin"));
  EXPECT_FALSE(r.has("access-control-expose-headers"));
  // Same request as in the test before, minus the Origin: none of the headers seen there may
  // remain.
  EXPECT_FALSE(r.has("vary"));
  // An OPTIONS without the preflight headers is an ordinary request: the path does not carry it.
  EXPECT_EQ(c.request("OPTIONS", "/v1/vault").status, 405);
}

}  // namespace
}  // namespace dozez::http::test

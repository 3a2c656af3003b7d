// Routing, the loopback guard and the message helpers, without sockets.
#include "http/fields.hpp"
#include "http/router.hpp"
#include "http/security.hpp"
#include "text/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace dozez::http {
namespace {

// A handler that answers with its own name, so a test can see which route was chosen.
Handler named(std::string name) {
  return sync_handler([name](Request&) { return Response::text(200, name); });
}

// Runs a handler's coroutine to its end on a private context and returns its answer. `req` is
// passed by reference and must outlive the run, which it does because nothing is left pending when
// this returns.
Response call(const Handler& h, Request& req) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, h(req), boost::asio::use_future);
  // Must come before `get()`: this thread is the only one driving the coroutine, so waiting on the
  // future first would block forever. An exception thrown in the handler is kept in the future and
  // rethrown by `get()`, where it fails the test.
  ioc.run();
  return fut.get();
}

// Builds only what `resolve` needs. `path` is given as it stands on the wire, still
// percent-encoded, and `params` stays empty until `resolve` fills it.
Request request(Method m, std::string path) {
  Request r;
  r.method = m;
  r.method_text = std::string(method_name(m));
  r.path = std::move(path);
  return r;
}

// The table shared by the matching tests. `/v1/vesks/{id}` is registered ahead of
// `/v1/vesks/graveyard` on purpose: were the first registered match taken, "graveyard" would come
// back as an id. The last route uses the `:id` spelling under the same prefix as the `{id}` ones,
// so both spellings must live together in one router.
Router sample_router() {
  Router r;
  r.get("/", named("root"));
  r.get("/v1/vault", named("get vault"));
  r.put("/v1/vault", named("put vault"));
  r.post("/v1/vault/unlock", named("unlock"));
  r.get("/v1/vesks", named("list"));
  r.get("/v1/vesks/{id}", named("one vesk"));
  r.get("/v1/vesks/graveyard", named("graveyard"));
  r.get("/v1/vesks/{id}/wallet", named("wallet"));
  r.put("/v1/vesks/:id/voices/:vid/name", named("voice name"));
  return r;
}

// One path asked with GET. `params` holds the decoded values in the order they stand in the path.
struct MatchCase {
  std::string path;
  std::string route;  // empty: no template matches
  std::vector<std::pair<std::string, std::string>> params;
};

// A path has to be split at its raw slashes before its segments are decoded.
// `/v1/vesks/a%2Fb/wallet` then has four segments and gives the id `a/b`; decoded first, it would
// have five and match nothing.
TEST(Router, MatchesTemplatesSegmentBySegment) {
  const Router router = sample_router();
  const std::vector<MatchCase> cases = {
      {"/", "root", {}},
      {"/v1/vault", "get vault", {}},
      {"/v1/vesks/abc/wallet", "wallet", {{"id", "abc"}}},
      {"/v1/vesks/a%20b/wallet", "wallet", {{"id", "a b"}}},
      // An encoded slash stays inside its one segment.
      {"/v1/vesks/a%2Fb/wallet", "wallet", {{"id", "a/b"}}},
      {"/v1/vesks/x/voices/y%2By/name", "", {}},  // PUT only; GET below gives 405, so skip here
      // A literal segment beats a parameter in the same place.
      {"/v1/vesks/graveyard", "graveyard", {}},
      {"/v1/vesks/other", "one vesk", {{"id", "other"}}},
      {"/v1/vesks", "list", {}},
      // No empty parameter, no trailing slash, no case folding, no extra segments.
      {"/v1/vesks//wallet", "", {}},
      {"/v1/vault/", "", {}},
      {"/v1/VAULT", "", {}},
      {"/v1/vesks/abc/wallet/more", "", {}},
      {"/v1", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Not const, and made anew for each case: `resolve` writes the parameters into the request,
    // and they are compared below.
    Request req = request(Method::get, c.path);
    const Resolution res = router.resolve(req);
    // Both refusals are accepted here because the table holds both kinds: the `voices` path exists
    // for PUT only and gives 405, the others fit no template and give 404. The exact status is
    // pinned in the 405 test below.
    if (c.route.empty()) {
      ASSERT_TRUE(res.answer.has_value());
      EXPECT_TRUE(res.answer->status == 404 || res.answer->status == 405);
      continue;
    }
    // A resolution carries either a ready answer or a handler. The streamed status is evaluated
    // only when this fails, which is just when `answer` has a value to read.
    ASSERT_FALSE(res.answer.has_value()) << res.answer->status;
    ASSERT_NE(res.handler, nullptr);
    EXPECT_EQ(call(*res.handler, req).body, c.route);
    EXPECT_EQ(req.params, c.params);
  }
}

TEST(Router, BothParameterSpellingsNameTheSameParameters) {
  const Router router = sample_router();
  // `%C3%A9` is one character in two bytes, so decoding works on bytes and the result is checked
  // as UTF-8 only afterwards. A name the template lacks reads as an empty string, not as an error.
  Request req = request(Method::put, "/v1/vesks/v%C3%A9sk/voices/7/name");
  const Resolution res = router.resolve(req);
  ASSERT_NE(res.handler, nullptr);
  EXPECT_EQ(req.param("id"), "v\xC3\xA9sk");
  EXPECT_EQ(req.param("vid"), "7");
  EXPECT_EQ(req.param("nope"), "");
}

TEST(Router, RefusesParameterThatIsNotUtf8) {
  const Router router = sample_router();
  // The bytes FF and FE occur nowhere in UTF-8. The template does match, so the refusal is a 400
  // with a text for the caller rather than a 404, and the handler never sees the value.
  Request req = request(Method::get, "/v1/vesks/%FF%FE/wallet");
  const Resolution res = router.resolve(req);
  ASSERT_TRUE(res.answer.has_value());
  EXPECT_EQ(res.answer->status, 400);
  EXPECT_EQ(res.answer->headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, HeadFollowsGetAndWrongMethodsGet405WithAllow) {
  const Router router = sample_router();
  struct Case {
    Method method;
    std::string path;
    // Any other value is the status of the answer `resolve` gives itself.
    int status;  // 0: the handler runs
    std::string allow;
  };
  // HEAD appears in `Allow` wherever GET is registered and nowhere else: `/v1/vault/unlock` has
  // only POST, so HEAD is refused there. `Method::other` cannot be registered, yet on a known path
  // it still gets 405, not 404.
  const std::vector<Case> cases = {
      {Method::head, "/v1/vault", 0, ""},
      {Method::del, "/v1/vault", 405, "GET, HEAD, PUT"},
      {Method::post, "/v1/vesks/abc/wallet", 405, "GET, HEAD"},
      {Method::get, "/v1/vault/unlock", 405, "POST"},
      {Method::head, "/v1/vault/unlock", 405, "POST"},
      {Method::options, "/v1/vesks", 405, "GET, HEAD"},
      {Method::other, "/v1/vesks", 405, "GET, HEAD"},
      {Method::get, "/v1/vesks/x/voices/y/name", 405, "PUT"},
      {Method::get, "/nothing/here", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(method_name(c.method)) + " " + c.path);
    Request req = request(c.method, c.path);
    const Resolution res = router.resolve(req);
    if (c.status == 0) {
      ASSERT_NE(res.handler, nullptr);
      // HEAD runs the very handler registered for GET, and its body is still in the response:
      // routing does not strip it.
      EXPECT_EQ(call(*res.handler, req).body, "get vault");
      continue;
    }
    ASSERT_TRUE(res.answer.has_value());
    EXPECT_EQ(res.answer->status, c.status);
    EXPECT_EQ(res.answer->body, "");
    if (!c.allow.empty()) {
      EXPECT_EQ(res.answer->headers.get("Allow"), c.allow);
    }
  }
}

TEST(Router, ExplicitHeadRouteWinsOverGet) {
  Router r;
  r.get("/x", named("get"));
  // Registered after GET, so the explicit route must replace the one GET implies and not count as
  // a duplicate.
  r.add(Method::head, "/x", named("head"));
  Request req = request(Method::head, "/x");
  const Resolution res = r.resolve(req);
  ASSERT_NE(res.handler, nullptr);
  EXPECT_EQ(call(*res.handler, req).body, "head");
  Request del = request(Method::del, "/x");
  // HEAD is now both implied by GET and registered in its own right, but is listed once.
  EXPECT_EQ(r.resolve(del).answer->headers.get("Allow"), "GET, HEAD");
}

// Ambiguity is caught when a route is registered, not when a request arrives. The spelling of a
// parameter makes no difference, so `{id}` and `:id` clash under one method. A different name in
// the same place, `{vesk}` against `{id}`, is refused even for another method. The rest are
// malformed: no leading slash, an unnamed parameter, a method that cannot be routed, an empty
// handler.
TEST(Router, RefusesAmbiguousRegistrations) {
  Router r;
  r.get("/v1/vesks/{id}/wallet", named("a"));
  EXPECT_THROW(r.get("/v1/vesks/{id}/wallet", named("b")), std::logic_error);
  EXPECT_THROW(r.get("/v1/vesks/:id/wallet", named("b")), std::logic_error);
  EXPECT_THROW(r.put("/v1/vesks/{vesk}/wallet", named("b")), std::logic_error);
  EXPECT_THROW(r.get("no/slash", named("b")), std::logic_error);
  EXPECT_THROW(r.get("/v1/{}", named("b")), std::logic_error);
  EXPECT_THROW(r.add(Method::other, "/v1/x", named("b")), std::logic_error);
  EXPECT_THROW(r.get("/v1/y", Handler{}), std::logic_error);
  // A second method on the same path (same spelling or the other one) joins it.
  EXPECT_NO_THROW(r.put("/v1/vesks/:id/wallet", named("c")));
  // Asked with a concrete path, not a template; HEAD comes along with GET.
  EXPECT_EQ(r.allowed_methods("/v1/vesks/q/wallet"),
            (std::vector<Method>{Method::get, Method::head, Method::put}));
}

TEST(Router, BodyLimitLayerCoversEarlierRoutesOnly) {
  Router r;
  r.post("/a", named("a"), {.body_limit = 10, .body = BodyInput::raw});
  r.post("/b", named("b"), {.body = BodyInput::json});
  // The position of this call matters. It gives 16 MiB to routes already registered without a
  // limit of their own: `/b` takes it, `/a` keeps its 10 bytes, and `/c` and the fallback, added
  // later, stay at the default.
  r.limit_bodies(16u * 1024 * 1024);
  r.post("/c", named("c"));
  r.set_fallback(named("fallback"));
  // Returns the whole resolution despite its name, so the kind of body and the handler can be
  // checked as well.
  auto limit_of = [&](const std::string& path) {
    Request req = request(Method::post, path);
    return r.resolve(req);
  };
  EXPECT_EQ(limit_of("/a").body_limit, 10u);
  EXPECT_EQ(limit_of("/a").body, BodyInput::raw);
  EXPECT_EQ(limit_of("/b").body_limit, 16u * 1024 * 1024);
  EXPECT_EQ(limit_of("/b").body, BodyInput::json);
  EXPECT_EQ(limit_of("/c").body_limit, kDefaultBodyLimit);
  const Resolution fb = limit_of("/unknown/path");
  ASSERT_NE(fb.handler, nullptr);
  EXPECT_EQ(fb.body_limit, kDefaultBodyLimit);
  // The fallback is bound to no method: a DELETE on an unknown path reaches it, where a router
  // without one answers 404.
  Request req = request(Method::del, "/anything");
  EXPECT_EQ(call(*r.resolve(req).handler, req).body, "fallback");
}

// --- loopback guard ---

TEST(LoopbackGuard, HostMustNameLoopbackWithOurPort) {
  // The port must be written exactly as the server's own, so `08787` fails although it is the same
  // number. Names are matched whole apart from case: other ways to write an address of this
  // machine, such as `127.1` or the IPv4-mapped form, are refused too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:8787", true},
      {"localhost:8787", true},
      {"LocalHost:8787", true},
      {"[::1]:8787", true},
      {"127.0.0.1", false},           // no port means port 80
      {"localhost", false},
      {"[::1]", false},
      {"127.0.0.1:8788", false},
      {"127.0.0.1:08787", false},
      {"127.0.0.1:", false},
      {"evil.example:8787", false},   // DNS rebinding: the page's own name
      {"localhost.:8787", false},
      {"127.0.0.1.nip.io:8787", false},
      {"127.1:8787", false},
      {"0.0.0.0:8787", false},
      {"[::ffff:127.0.0.1]:8787", false},
      {"user@localhost:8787", false},
      {"", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(is_loopback_host(host, 8787), ok) << host;
}

TEST(LoopbackGuard, OriginMustBeALoopbackPage) {
  // Unlike the Host check, any port will do, or none, since a page may be served by another local
  // server. The scheme must be http or https, the port must fit 16 bits (99999 does not), and
  // nothing may follow it: an Origin has no path, so even a lone trailing slash is refused.
  // Browsers send `null` for pages without an origin of their own.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8787", true},
      {"http://localhost:5173", true},
      {"http://localhost", true},
      {"HTTP://LOCALHOST:3000", true},
      {"https://[::1]:8443", true},
      {"http://[::1]", true},
      {"null", false},
      {"", false},
      {"file://", false},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://localhost:5173/", false},
      {"http://localhost:5173/path", false},
      {"http://user@localhost", false},
      {"http://localhost:99999", false},
      {"http://localhost:", false},
      {"http://localhost:80a", false},
      {"ws://localhost:8787", false},
      {"http://[::1", false},
      {"http://", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(is_loopback_origin(origin), ok) << origin;
}

TEST(LoopbackGuard, RefusesMissingDoubledOrForeignHeaders) {
  auto headers = [](std::vector<std::pair<std::string, std::string>> fields) {
    Headers h;
    // `add` keeps earlier fields of the same name, which the doubled-header cases below depend on.
    for (auto& [n, v] : fields) h.add(n, v);
    return h;
  };
  // An empty result lets the request pass. Origin may be missing, as it is here, but Host may not.
  EXPECT_FALSE(refuse_foreign(headers({{"Host", "127.0.0.1:9"}}), 9));
  EXPECT_FALSE(refuse_foreign(headers({{"host", "localhost:9"}, {"origin", "http://localhost:3000"}}), 9));
  EXPECT_EQ(refuse_foreign(headers({}), 9)->status, 403);
  // The first Host alone would pass. Two of them are refused whatever they say, since another
  // reader of the request might go by the second.
  EXPECT_EQ(refuse_foreign(headers({{"Host", "127.0.0.1:9"}, {"Host", "evil:9"}}), 9)->status, 403);
  EXPECT_EQ(refuse_foreign(headers({{"Host", "127.0.0.1:9"}, {"Origin", "null"}}), 9)->status, 403);
  EXPECT_EQ(refuse_foreign(headers({{"Host", "127.0.0.1:9"},
                                    {"Origin", "http://localhost"},
                                    {"Origin", "http://evil"}}),
                           9)
                ->status,
            403);
}

TEST(LoopbackGuard, CorsReflectsTheOriginAndNamesExposedHeaders) {
  Response r = Response::json(200, "{}");
  // Set before the CORS headers are added, because the exposed list is made from the headers the
  // response has at that moment: Content-Type from `json`, then X-Job. One set afterwards would be
  // left out.
  r.headers.set("X-Job", "1");
  add_cors_headers(r, "http://localhost:5173");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(r.headers.get("Access-Control-Expose-Headers"), "Content-Type, X-Job");
  // The answer now depends on who asked, so a cache must not hand it to a page of another origin.
  EXPECT_EQ(r.headers.get("Vary"), "Origin");
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Credentials"));

  Headers pre;
  pre.add("Origin", "http://localhost:5173");
  pre.add("Access-Control-Request-Method", "PUT");
  pre.add("Access-Control-Request-Headers", "content-type, x-thing");
  EXPECT_TRUE(is_preflight(Method::options, pre));
  EXPECT_FALSE(is_preflight(Method::get, pre));
  // The answer echoes the method and headers asked for; it does not consult the routes, so a
  // granted PUT may still meet a 405.
  const Response p = preflight_answer(pre);
  EXPECT_EQ(p.status, 204);
  EXPECT_EQ(p.headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(p.headers.get("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(p.headers.get("Access-Control-Allow-Headers"), "content-type, x-thing");
}

// --- helpers ---

TEST(Fields, LastTransferCodingReadsEveryFieldAsOneList) {
  // The last coding is what tells whether the body ends with chunked framing, so `chunked,
  // identity` must not read as chunked. Empty list elements are skipped, even a whole empty field
  // after `chunked`. Case and parameters are kept as sent, so a caller has to compare without
  // regard to case.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"chunked"}, "chunked"},
      {{"gzip, chunked"}, "chunked"},
      {{"chunked, identity"}, "identity"},
      {{"gzip", "Chunked"}, "Chunked"},
      {{"chunked", ""}, "chunked"},
      {{" gzip ,\tchunked\t, "}, "chunked"},
      {{""}, ""},
      {{"chunked;q=1"}, "chunked;q=1"},
  };
  for (const auto& [values, last] : cases) {
    Headers h;
    h.add("Host", "x");
    for (const auto& v : values) h.add("transfer-encoding", v);
    EXPECT_EQ(last_transfer_coding(h), last) << values.front();
  }
  // No field at all and an empty field give the same result.
  EXPECT_EQ(last_transfer_coding(Headers{}), "");
}

TEST(Message, ParseQueryDecodesFormData) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_query(""), Pairs{});
  EXPECT_EQ(parse_query("n=5"), (Pairs{{"n", "5"}}));
  // `+` becomes a space and `%21` becomes `!`. The empty piece between the two `&` is dropped, a
  // name without `=` gets an empty value, and a repeated name stays as a second pair in its place.
  EXPECT_EQ(parse_query("name=a+b%21&&x&name="), (Pairs{{"name", "a b!"}, {"x", ""}, {"name", ""}}));
  // Broken escapes are kept as text: `zz` is not hexadecimal and `%4` is one digit short.
  EXPECT_EQ(parse_query("k=%zz%4"), (Pairs{{"k", "%zz%4"}}));
  // Plain percent-decoding leaves `+` alone; only form data reads it as a space. Hex digits may be
  // in either case.
  EXPECT_EQ(percent_decode("a+b%2f%41"), "a+b/A");
}

TEST(Message, JsonMediaTypes) {
  // Parameters after `;` and letter case do not count. A `+json` suffix needs something before it,
  // and only types under `application/` are taken, so `text/json` is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/merge-patch+json", true},
      {"application/vnd.api+json;x=1", true},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/", false},
      {"text/json", false},
      {"json", false},
      {"", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(is_json_media_type(value), ok) << value;
}

TEST(Message, ErrorBodiesAreUnwrappedTextOrOneJsonKey) {
  const Response t = Response::text(400, "name is too long");
  EXPECT_EQ(t.body, "name is too long");
  EXPECT_EQ(t.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // FF is not valid UTF-8 and would make the JSON invalid, so it comes out as U+FFFD, the bytes EF
  // BF BD, while the quotes and the newline are escaped.
  const Response j = Response::json_error(400, "bad \"address\"\n\xFF");
  EXPECT_EQ(j.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(j.body, "{\"error\":\"bad \\\"address\\\"\\n\xEF\xBF\xBD\"}");
  // For answers whose status says it all: with no body there is no Content-Type either.
  const Response b = Response::bare(423);
  EXPECT_EQ(b.status, 423);
  EXPECT_TRUE(b.body.empty());
  EXPECT_TRUE(b.headers.empty());
}

TEST(Message, Utf8Validation) {
  // A two-byte and a four-byte character pass. Below, ED A0 80 would decode to U+D800 and F4 90 80
  // 80 to U+110000, one past the last code point; E2 announces three bytes but only two are there.
  EXPECT_TRUE(text::is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(text::is_valid_utf8("\xE2\x82"));          // cut short
}

}  // namespace
}  // namespace dozez::http

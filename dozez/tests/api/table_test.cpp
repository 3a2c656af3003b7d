// The route table and its registration: the table's shape, the order and inputs of registered
// routes, what reaches an unbuilt route, HEAD and 405, the body limit, and body refusals over a
// real connection before the handler runs.
#include <gmock/gmock.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/table.hpp"
#include "api_fixture.hpp"
#include "store/keystore_files.hpp"

namespace dozez::api::test {
namespace {

using ::testing::StartsWith;

// Checks the path from a table row to an answered request in three stages. The first tests look at
// the rows alone, the next register hand-made handlers on bare routers, and the ApiServing tests
// send requests to a running server. A handler's name ties the stages together: register_endpoints
// looks up the row by it, and takes method, path and body rule from there. Many serving tests use
// the unlock route with no keystore present, so that the handler's own 401 shows a body got
// through.
TEST(RouteTable, HoldsEightyNinePathsAndOneHundredPairsWithTwoMethodPathsAdjacent) {
  const auto table = route_table();
  ASSERT_EQ(table.size(), 100u);
  std::map<http::Method, int> by_method;
  std::map<std::string_view, std::vector<std::size_t>> rows_of_path;
  std::set<std::string_view> handlers;
  for (std::size_t i = 0; i < table.size(); ++i) {
    ++by_method[table[i].method];
    // Indexes are added in rising order, which the adjacency check below relies on.
    rows_of_path[table[i].path].push_back(i);
    // insert().second is false for a name seen before. Names must be unique because handlers are
    // matched to rows by them.
    EXPECT_TRUE(handlers.insert(table[i].handler).second) << table[i].handler;
    // A row names a record exactly when its body is parsed into one; rows with no body or a raw
    // one leave it empty.
    EXPECT_EQ(table[i].input == Input::none || table[i].input == Input::raw, table[i].record.empty())
        << table[i].handler;
  }
  EXPECT_EQ(rows_of_path.size(), 89u);
  EXPECT_EQ(by_method[http::Method::get], 47);
  EXPECT_EQ(by_method[http::Method::post], 38);
  EXPECT_EQ(by_method[http::Method::put], 13);
  EXPECT_EQ(by_method[http::Method::del], 2);

  int two_method_paths = 0;
  for (const auto& [path, rows] : rows_of_path) {
    ASSERT_LE(rows.size(), 2u) << path;
    if (rows.size() == 2) {
      ++two_method_paths;
      EXPECT_EQ(rows[1], rows[0] + 1) << path;
      EXPECT_NE(table[rows[0]].method, table[rows[1]].method) << path;
    }
  }
  // Agrees with the sizes above: 89 paths, 11 of them with a second row, make 100 rows.
  EXPECT_EQ(two_method_paths, 11);
  EXPECT_EQ(table.front().handler, "get_system_status");
  EXPECT_EQ(table.back().handler, "stream_events");
}

TEST(RouteTable, RegistrationRefusesHandlersThatDoNotFitTheTable) {
  auto noop = http::sync_handler([](http::Request&) { return http::Response::bare(200); });
  http::Router a;
  // Each refusal gets its own router, so nothing registered by one case can cause the next throw.
  // Here the name has no row.
  EXPECT_THROW(register_endpoints(a, {{"no_such_handler", {noop, Input::none}}}), std::logic_error);
  http::Router b;
  // The row exists, but its route takes a JSON body, so declaring no input contradicts the table.
  EXPECT_THROW(register_endpoints(b, {{"post_vault_unlock", {noop, Input::none}}}), std::logic_error);
  http::Router c;
  // The path and method are taken beforehand, so registering the fitting handler collides with
  // them.
  c.get("/v1/vault", noop);
  EXPECT_THROW(register_endpoints(c, {{"get_vault", {noop, Input::none}}}), std::logic_error);
}

TEST(RouteTable, RegistersBuiltRowsInTableOrderWithTheirBodyRules) {
  auto named = [](std::string text) {
    // Captures the text by value, as the handler outlives the call that made it.
    return http::sync_handler([text](http::Request&) { return http::Response::text(200, text); });
  };
  http::Router r;
  // Four handlers for a table of a hundred rows: rows without one are skipped, not refused.
  register_endpoints(r, {{"put_owner", {named("put"), Input::json}},
                         {"delete_agent_avatar", {named("delete"), Input::none}},
                         {"post_agent_avatar", {named("post"), Input::json}},
                         {"post_agent_listen", {named("listen"), Input::raw}}});
  // The table's order, not the names': the avatar's POST comes before its DELETE.
  EXPECT_EQ(r.allowed_methods("/v1/vesks/x/avatar"),
            (std::vector<http::Method>{http::Method::post, http::Method::del}));
  EXPECT_EQ(r.allowed_methods("/v1/owner"), (std::vector<http::Method>{http::Method::put}));

  http::Request put;
  put.method = http::Method::put;
  put.path = "/v1/owner";
  const auto json_route = r.resolve(put);
  EXPECT_EQ(json_route.body, http::BodyInput::json);
  EXPECT_EQ(json_route.body_limit, kBodyLimit);
  http::Request listen;
  listen.method = http::Method::post;
  listen.path = "/v1/vesks/abc/listen";
  // resolve also fills in the request's path parameters, so param("id") can be read only after it.
  const auto raw_route = r.resolve(listen);
  EXPECT_EQ(raw_route.body, http::BodyInput::raw);
  EXPECT_EQ(listen.param("id"), "abc");
}

class ApiServing : public ApiTest {};

TEST_F(ApiServing, HeadAnswersLikeGetWithoutABodyAndAWrongMethodIs405) {
  const Reply get_reply = get("/v1/vault");
  const Reply head = connect().request("HEAD", "/v1/vault");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), get_reply.header("content-type"));
  // HEAD gives the length the GET body would have, though it sends none.
  EXPECT_EQ(head.header("content-length"), std::to_string(get_reply.body.size()));

  const Reply del = connect().request("DELETE", "/v1/vault");
  EXPECT_EQ(del.status, 405);
  // HEAD comes with GET and has no row of its own: the four methods counted in the table already
  // add up to 100.
  EXPECT_EQ(del.header("allow"), "GET, HEAD");
}

TEST_F(ApiServing, PathsWithoutABuiltRouteFallThroughToTheUiFolder) {
  // Not a route at all, and routes of the table whose handlers are not built (the first GET of
  // them under /v1/vesks/:id/, whichever that is as routes land): none pretends.
  const Endpoints built = endpoints(state_, options());
  std::string unbuilt_vesk_read;
  std::string unbuilt_read;  // a daemon-wide one, without parameters
  for (const RouteRow& row : route_table()) {
    // Only GET rows whose handler is missing from the built set are candidates.
    if (row.method != http::Method::get || built.contains(row.handler)) continue;
    if (unbuilt_read.empty() && row.path.find(':') == std::string_view::npos) unbuilt_read = row.path;
    // Paths with a :vid are passed over, since only :id gets a value below.
    if (!row.path.starts_with("/v1/vesks/:id/") || row.path.find(":vid") != std::string_view::npos) continue;
    // The prefix "/v1/vesks/:id/" is 14 characters long, so a row "/v1/vesks/:id/x" is asked for
    // as "/v1/vesks/abc/x".
    if (unbuilt_vesk_read.empty()) unbuilt_vesk_read = "/v1/vesks/abc/" + std::string(row.path.substr(14));
  }
  std::vector<std::string> paths = {"/v1/nothing-here"};
  // Either may be empty once such routes are all built; the unknown path is still tested then.
  if (!unbuilt_read.empty()) paths.push_back(unbuilt_read);
  if (!unbuilt_vesk_read.empty()) paths.push_back(unbuilt_vesk_read);
  for (const std::string& path : paths) {
    const Reply r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "no such file") << path;
  }
}

TEST_F(ApiServing, BodiesAreRefusedBeforeTheHandlerWithFixedTexts) {
  struct Case {
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    int status;
    std::string starts;
  };
  // The cases follow the order of the checks: a wrong or absent media type gives 415 before the
  // body is parsed, text that does not parse gives 400, and JSON of the wrong shape gives 422. In
  // the last case 1e400 is too large for a double, so parsing fails with 400 before the missing
  // passphrase could give 422.
  const std::vector<Case> cases{
      {"text/plain", R"({"passphrase":"long enough"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"", R"({"passphrase":"long enough"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{\"passphrase\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "null", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null, expected struct PassphraseBody"},
      {"application/json", R"({"passphrase":7})", 422,
       "Failed to deserialize the JSON body into the target type: passphrase: invalid type"},
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `passphrase`"},
      {"application/json", R"({"pass":1e400})", 400, "Failed to parse the request body as JSON: number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    // A fresh connection for each case, so a refusal cannot affect the next request.
    Client client = connect();
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    const Reply r = client.request("POST", "/v1/vault/unlock", headers, c.body);
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, as some messages go on with details of the failure.
    EXPECT_THAT(r.body, StartsWith(c.starts));
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // Nothing ran: no keystore was looked for, let alone created.
  EXPECT_FALSE(store::keystore_exists(data()));
}

TEST_F(ApiServing, JsonMediaTypesWithParametersOrASuffixAreAccepted) {
  for (const char* type : {"application/json; charset=utf-8", "application/merge-patch+json"}) {
    const Reply r = post_json("/v1/vault/unlock", R"({"passphrase":"long enough"})", type);
    // This 401 comes from the handler, so the media type was accepted and the body read.
    EXPECT_EQ(r.status, 401) << type;
    EXPECT_EQ(r.body, "no keystore to unlock") << type;
  }
}

TEST_F(ApiServing, TheBodyLimitIsSixteenMebibytes) {
  // {"passphrase":"xxxx…"} of exactly the limit reaches the handler; one byte more does not.
  const std::string frame = R"({"passphrase":""})";
  // The frame is 17 bytes, so kBodyLimit - 17 letters fill the body to the limit exactly.
  std::string body = R"({"passphrase":")" + std::string(kBodyLimit - frame.size(), 'x') + R"("})";
  ASSERT_EQ(body.size(), kBodyLimit);
  const Reply at_limit = post_json("/v1/vault/unlock", body);
  EXPECT_EQ(at_limit.status, 401);
  EXPECT_EQ(at_limit.body, "no keystore to unlock");

  // Turns the key into "xpassphrase" and makes the body one byte too long. The answer is 413 and
  // not a complaint about the missing field, so the size is judged before the shape.
  body.insert(2, "x");
  const Reply over = post_json("/v1/vault/unlock", body);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // A route that takes no body ignores one, within the limit.
  const Reply ignored = connect().request("GET", "/v1/vault", {{"Content-Type", "text/plain"}}, "not json");
  // The same media type on the unlock route gives 415; here neither it nor the unparsable text
  // matters.
  EXPECT_EQ(ignored.status, 200);
}

}  // namespace
}  // namespace dozez::api::test

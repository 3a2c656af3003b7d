// The daemon's router served in-process on an ephemeral port: the API routes and the static UI
// fallback behind the server's loopback guard.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "http/static_files.hpp"
#include "http_server/test_support.hpp"
#include "runtime/runtime.hpp"
#include "startup/serving.hpp"
#include "startup/services.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "ui_folder.hpp"

namespace dozez::startup::test {
namespace {

namespace asio = boost::asio;
using http::test::Client;
using http::test::Reply;

// Runs the daemon's router on a local port over a scratch UI folder and checks what comes back
// over HTTP. The fixture builds an AppState on a temporary data folder, adds two small routes to
// the API router, then hands it to serving_router, which answers other paths from the folder.
// Tests talk to it through a Client, either one connection kept for many requests or a fresh one
// per get. The last tests need no server: they run the static file handler with a recording writer
// and check content types by name.
class Serving : public http::test::ServerFixture {
 protected:
  void SetUp() override { serve_ui(ui.root()); }

  // Routes have to be added before the last line, which moves the router away.
  void serve_ui(const fs::path& root) {
    state = AppState::create(data.path());
    http::Router api = api_router(state);
    api.get("/v1/ping", http::sync_handler([](http::Request&) { return http::Response::text(200, "pong"); }));
    api.post("/v1/echo", http::sync_handler([](http::Request& r) { return http::Response::text(200, r.body); }),
             {.body_limit = 16, .body = http::BodyInput::raw});
    serve(std::const_pointer_cast<http::Router>(serving_router(std::move(api), root)));
  }

  Reply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Client c = connect();
    return c.request("GET", target, headers);
  }

  UiFolder ui;
  dozez::testing::TempDir data;
  std::shared_ptr<AppState> state;
};

TEST_F(Serving, FilesAreServedWithTheirTypes) {
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  // Beyond plain files, these rows fix how a target becomes a path: the extension is matched
  // without regard to case, %20 becomes a space, a double slash counts as one, the query is
  // ignored, and a folder's path with its slash gives its index.
  const std::vector<Case> cases = {
      {"/", "<html>home</html>", "text/html; charset=utf-8"},
      {"/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/assets/x.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/style.CSS", "body{}", "text/css; charset=utf-8"},
      {"/assets/blob", "raw", "application/octet-stream"},
      {"/docs/", "<html>docs</html>", "text/html; charset=utf-8"},
      {"/a%20b.txt", "spaced", "text/plain; charset=utf-8"},
      {"/assets//x.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/index.html?v=3", "<html>home</html>", "text/html; charset=utf-8"},
      {"/alias.js", "console.log(1)", "text/javascript; charset=utf-8"},  // a link that stays inside
  };
  Client c = connect();  // one keep-alive connection for all of them
  for (const auto& k : cases) {
    Reply r = c.request("GET", k.target);
    EXPECT_EQ(r.status, 200) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
    EXPECT_EQ(r.header("content-type"), k.type) << k.target;
    EXPECT_EQ(r.header("content-length"), std::to_string(k.body.size())) << k.target;
  }
}

// A HEAD answer gives the length a GET would, 14 for "console.log(1)", but no bytes follow. If
// they were sent anyway, the ping after it would read them as its own answer.
TEST_F(Serving, HeadSendsTheHeaderAlone) {
  Client c = connect();
  Reply r = c.request("HEAD", "/assets/x.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "14");
  EXPECT_TRUE(r.body.empty());
  // The connection is still in step: the next answer is the next request's.
  EXPECT_EQ(c.request("GET", "/v1/ping").body, "pong");
}

TEST_F(Serving, LargeFilesArriveWhole) {
  std::string big;
  // Multiples of 7919 (0, 7919, 15838 and on) until there are at least 3 * 65536 + 1234 = 197842
  // bytes: three full pieces and a part. The numbers keep growing, so a lost, doubled or swapped
  // piece changes the text.
  for (std::size_t i = 0; big.size() < 3 * http::kStaticPieceSize + 1234; ++i) big += std::to_string(i * 7919) + ",";
  dozez::testing::write_text(ui.root() / "big.bin", big);
  Reply r = get("/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(r.body == big);
}

TEST_F(Serving, MissingFilesAre404AndNeverTheIndex) {
  // A server for single-page apps would often answer these with the index and 200. The list
  // includes a file name with a slash after it, a path that goes through a file, and unknown API
  // paths, which fall through to the static files.
  for (const std::string target : {"/nope.js", "/assets/nope.js", "/nope/", "/empty/", "/index.html/",
                                   "/assets/x.js/more", "/v1/unknown", "/v1/", "/v1/ping/extra"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_TRUE(r.body.empty()) << target;
  }
}

// Relative links in the folder's index resolve against the slash form, so the bare name is
// redirected there and the query goes along.
TEST_F(Serving, FolderWithoutItsSlashIsRedirected) {
  Reply r = get("/docs");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/docs/");
  r = get("/docs?tab=2");
  EXPECT_EQ(r.header("location"), "/docs/?tab=2");
  // Repeated slashes never turn the target into another host ("//host/").
  r = get("//docs");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/docs/");
}

TEST_F(Serving, OtherMethodsOnStaticPathsAre405) {
  Client c = connect();
  for (const std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
    // The method decides before the file is looked up: /nope gets 405 here, while a GET for a
    // missing file gets 404.
    for (const std::string target : {"/", "/index.html", "/nope", "/v1/unknown"}) {
      Reply r = c.request(method, target, {}, std::string("{}"));
      EXPECT_EQ(r.status, 405) << method << " " << target;
      EXPECT_EQ(r.header("allow"), "GET, HEAD") << method << " " << target;
    }
  }
}

TEST_F(Serving, ApiRoutesKeepTheirOwnRules) {
  Client c = connect();
  EXPECT_EQ(c.request("GET", "/v1/ping").body, "pong");
  Reply r = c.request("DELETE", "/v1/ping");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET, HEAD");
  // A known API path with the wrong method keeps the API's own Allow and does not fall through to
  // the static files, where this GET would be a 404.
  r = c.request("GET", "/v1/echo");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "POST");
  EXPECT_EQ(c.request("POST", "/v1/echo", {}, std::string("short")).body, "short");
  r = c.request("POST", "/v1/echo", {}, std::string(17, 'x'));
  EXPECT_EQ(r.status, 413);
}

TEST_F(Serving, TheEventStreamCarriesTheDaemonsEvents) {
  Client c = connect();
  c.send(c.build("GET", "/v1/events"));
  const std::string header = c.read_until("\r\n\r\n");
  EXPECT_NE(header.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(header.find("text/event-stream"), std::string::npos);
  // The stream is counted once it is open; then what the daemon publishes reaches it.
  dozez::testing::eventually([&] { return state->ui_connections()->open.load() != 0; });
  // The result of the wait is not looked at, so this is what ends the test if the stream never
  // opened.
  ASSERT_EQ(state->ui_connections()->open.load(), 1u);
  state->events().send(world::events::UiVerb{"ab12cd34", "drawer.open", "vitals"});
  const std::string frame = c.read_until("\n\n");
  EXPECT_NE(frame.find("data: {\"kind\":\"ui.verb\""), std::string::npos) << frame;
}

TEST_F(Serving, PathsThatLeadOutOfTheFolderAreNotFound) {
  // The way out is spelled with plain dots, %2e, an encoded slash and both forms of backslash.
  // Even /./index.html, which stays inside, is refused rather than resolved. The %00 row would
  // name index.html to a call that stops at a NUL, and %ff%fe is not valid UTF-8.
  const std::vector<std::string> attempts = {
      "/../secret.txt",
      "/assets/../../secret.txt",
      "/./index.html",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",
      "/assets/%2e%2e/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/assets%2F..%2F..%2Fsecret.txt",
      "/..%5csecret.txt",
      "/..%5Csecret.txt",
      "/..\\secret.txt",
      "/assets\\..\\..\\secret.txt",
      "/%252e%252e/secret.txt",  // decoded once only: a literal "%2e%2e" folder, which is not there
      "/leak.txt",               // a link to a file outside
      "/out/page.html",          // through a linked folder outside
      "/out/",
      "/trap/",                  // a folder whose index is a link outside
      "/index.html%00.js",
      "/%ff%fe",
  };
  Client c = connect();
  for (const auto& target : attempts) {
    Reply r = c.request("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << target;
  }
}

TEST_F(Serving, TheLoopbackGuardCoversTheStaticFiles) {
  EXPECT_EQ(get("/index.html", {{"Host", "evil.example:" + std::to_string(port_)}}).status, 403);
  EXPECT_EQ(get("/index.html", {{"Origin", "https://evil.example"}}).status, 403);
  // A localhost origin passes although its port is not the server's, and it is echoed back;
  // without an Origin header no such header is sent.
  Reply r = get("/index.html", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "http://localhost:5173");
  r = get("/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("access-control-allow-origin"));
}

class ServingWithoutUi : public Serving {
 protected:
  // Replaces the base setup instead of adding to it, so one server is started, on a folder that
  // does not exist.
  void SetUp() override { serve_ui(ui.base() / "no-such-folder"); }
};

TEST_F(ServingWithoutUi, EveryStaticPathIs404AndTheApiServes) {
  Client c = connect();
  for (const std::string target : {"/", "/index.html", "/assets/x.js", "/v1/unknown"})
    EXPECT_EQ(c.request("GET", target).status, 404) << target;
  EXPECT_EQ(c.request("POST", "/index.html", {}, std::string("x")).status, 405);
  EXPECT_EQ(c.request("GET", "/v1/ping").body, "pong");
}

// The fallback handler on its own: how a file is cut into pieces.
class RecordingWriter final : public http::StreamWriter {
 public:
  // Finishes at once and reports that the client still takes data, so the stream can run to its
  // end and each call leaves one size in pieces.
  asio::awaitable<bool> write(std::string_view data) override {
    pieces.push_back(data.size());
    body.append(data);
    co_return true;
  }
  bool client_gone() const override { return false; }
  void cut() override { ADD_FAILURE() << "a whole file was cut"; }

  std::vector<std::size_t> pieces;
  std::string body;
};

TEST(StaticFiles, FilesAreReadAndSentIn64KiBPieces) {
  UiFolder ui;
  std::string content(2 * http::kStaticPieceSize + 100, '\0');
  // The pattern repeats every 251 bytes, which does not divide 65536: the first piece starts with
  // 0, the second with 22. A piece sent twice or out of order therefore shows in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  dozez::testing::write_text(ui.root() / "app.wasm", content);

  runtime::Runtime rt(1);
  http::Handler handler = http::static_files(ui.root());
  http::Request req;
  req.method = http::Method::get;
  req.path = "/app.wasm";
  http::Response res = rt.block_on(handler(req));
  ASSERT_EQ(res.status, 200);
  ASSERT_TRUE(res.stream);
  EXPECT_EQ(res.stream_length, content.size());
  EXPECT_EQ(res.headers.get("Content-Type"), std::optional<std::string_view>("application/wasm"));
  RecordingWriter writer;
  rt.block_on(res.stream(writer));
  // 131172 bytes make two full pieces and a last one of 100.
  EXPECT_EQ(writer.pieces, (std::vector<std::size_t>{65536, 65536, 100}));
  EXPECT_TRUE(writer.body == content);
}

TEST(StaticFiles, ContentTypesFollowTheExtension) {
  EXPECT_EQ(http::content_type_for("a/INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(http::content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(http::content_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(http::content_type_for("noext"), "application/octet-stream");
  // A leading dot begins the name and does not mark an extension, so this gets the same type as a
  // name without one.
  EXPECT_EQ(http::content_type_for(".hidden"), "application/octet-stream");
  EXPECT_EQ(http::content_type_for("x.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace dozez::startup::test

#pragma once
// The outside web for the web tools, on 127.0.0.1: the keyed search API ("/res/v1/web/search"),
// the lite search page ("POST /lite/"), the price API ("/api/v3/simple/price") and ordinary pages
// at any other path. Each service answers with a scripted reply; every request is recorded.
#include <string>
#include <string_view>
#include <vector>

#include "http_server.hpp"
#include "web/tools.hpp"

namespace dozez::fakes {

struct BraveHit {
  std::string title;
  std::string url;
  std::string description;  // HTML, as the API sends it
};

struct DdgHit {
  std::string href;          // the anchor's href as the page carries it
  std::string title_html;    // the anchor's content
  std::string snippet_html;  // the snippet cell's content; no snippet row when empty
};

class FakeWeb {
 public:
  FakeWeb();

  HttpServer& http() { return http_; }
  unsigned short port() const { return http_.port(); }
  std::string url(std::string_view path = "") const { return http_.url(path); }

  void brave(Reply reply);
  void ddg(Reply reply);
  void price(Reply reply);
  // An ordinary page at `path` (any method).
  void page(std::string path, Reply reply);

  std::vector<RecordedRequest> requests_to(std::string_view path) const;

  // The three services at this server; read_url may reach this server and nothing else.
  web::Services services() const;

  // A search API answer holding these hits.
  static std::string brave_body(const std::vector<BraveHit>& hits);
  // A lite result page laid out like the real one.
  static std::string ddg_page(const std::vector<DdgHit>& hits);
  // The redirector link the lite page wraps a target in: "//duckduckgo.com/l/?uddg=<target
  // percent-encoded>&amp;rut=<hash>".
  static std::string ddg_link(std::string_view target);

 private:
  HttpServer http_;
};

}  // namespace dozez::fakes

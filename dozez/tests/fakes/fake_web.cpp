/*
 * Stands in for three web services and any number of ordinary pages on one local HTTP server,
 * telling them apart by path. The constructor scripts a first answer for each service, with no
 * search hits and one fixed price; a later call for the same path replaces it. The static builders
 * make bodies for such replies, and services() gives out addresses that all lead back to this
 * server.
 */
#include "fakes/fake_web.hpp"

#include <nlohmann/json.hpp>

namespace dozez::fakes {

namespace {

constexpr std::string_view kBravePath = "/res/v1/web/search";
constexpr std::string_view kDdgPath = "/lite/";
constexpr std::string_view kPricePath = "/api/v3/simple/price";

// The handler owns the reply and hands out a copy, so every request to the path gets the same
// answer.
Handler constant(Reply reply) {
  return [reply = std::move(reply)](const RecordedRequest&) { return reply; };
}

}  // namespace

FakeWeb::FakeWeb() {
  brave(Reply::json(200, brave_body({})));
  ddg(Reply::text(200, ddg_page({}), "text/html; charset=UTF-8"));
  price(Reply::json(200, R"({"bitcoin-cash":{"usd":312.456,"usd_market_cap":6150000000,"usd_24h_change":-1.234}})"));
}

void FakeWeb::brave(Reply reply) { http_.on(std::string(kBravePath), constant(std::move(reply))); }
void FakeWeb::ddg(Reply reply) { http_.on(std::string(kDdgPath), constant(std::move(reply))); }
void FakeWeb::price(Reply reply) { http_.on(std::string(kPricePath), constant(std::move(reply))); }
void FakeWeb::page(std::string path, Reply reply) { http_.on(std::move(path), constant(std::move(reply))); }

std::vector<RecordedRequest> FakeWeb::requests_to(std::string_view path) const { return http_.requests_to(path); }

web::Services FakeWeb::services() const {
  web::Services s;
  s.brave = s.duckduckgo = s.coingecko = http_.url();
  // Loopback alone is not enough: the port must match too, so another local server is turned away.
  // The port is copied, so the check does not refer back to this object.
  s.page_peer_allowed = [port = http_.port()](std::string_view ip, unsigned short p) {
    return ip == "127.0.0.1" && p == port;
  };
  return s;
}

std::string FakeWeb::brave_body(const std::vector<BraveHit>& hits) {
  nlohmann::json results = nlohmann::json::array();
  for (const auto& h : hits) {
    results.push_back({{"type", "search_result"}, {"title", h.title}, {"url", h.url}, {"description", h.description},
                       {"language", "en"}});
  }
  const nlohmann::json body = {{"type", "search"},
                               {"query", {{"original", "q"}}},
                               {"web", {{"type", "search"}, {"results", results}}}};
  return body.dump();
}

std::string FakeWeb::ddg_page(const std::vector<DdgHit>& hits) {
  std::string page =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\">\n"
      "<html>\n<head>\n  <meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\">\n"
      "  <title>DuckDuckGo</title>\n"
      "  <link rel=\"stylesheet\" href=\"/lite.css\" type=\"text/css\">\n"
      "</head>\n<body>\n"
      "<form action=\"/lite/\" method=\"post\"><input class=\"query\" type=\"text\" name=\"q\"></form>\n"
      "<table border=\"0\">\n";
  int n = 0;
  for (const auto& h : hits) {
    ++n;
    page += "  <tr>\n    <td valign=\"top\">" + std::to_string(n) + ".&nbsp;</td>\n    <td>\n";
    // The link and the title go in as they are, without escaping, so they must already be valid
    // HTML; the snippet below is treated the same way.
    page += "      <a rel=\"nofollow\" href=\"" + h.href + "\" class='result-link'>" + h.title_html + "</a>\n";
    page += "    </td>\n  </tr>\n";
    if (!h.snippet_html.empty()) {
      page += "  <tr>\n    <td>&nbsp;&nbsp;&nbsp;</td>\n    <td class='result-snippet'>\n      " + h.snippet_html +
              "\n    </td>\n  </tr>\n";
    }
    page += "  <tr>\n    <td>&nbsp;&nbsp;&nbsp;</td>\n    <td>\n      <span class='link-text'>example</span>\n"
            "    </td>\n  </tr>\n  <tr>\n    <td>&nbsp;</td>\n    <td>&nbsp;</td>\n  </tr>\n";
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

std::string FakeWeb::ddg_link(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : target) {
    // Unsigned, so that a byte above 7F still gives table indexes from 0 to 15: byte C3 becomes
    // %C3. The colon of "https:" becomes %3A.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0x0F];
    }
  }
  // The ampersand is already escaped because ddg_page() puts the link into an href unchanged.
  return "//duckduckgo.com/l/?uddg=" + encoded + "&amp;rut=4f1c0e2b9a";
}

}  // namespace dozez::fakes

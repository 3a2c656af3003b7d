/*
 * Answers a web search with one text: a numbered list of results, or a sentence saying why there
 * is none. search() cleans the query, picks one of two services by whether VESKS_SEARCH_KEY is
 * set, and formats what comes back. Both service functions return Results, whose error is already
 * a sentence for the reader, so search() hands it on unchanged. An empty list counts as success
 * and gets its own wording.
 */
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/env.hpp"
#include "text/text.hpp"
#include "web/client.hpp"
#include "web/ddg.hpp"
#include "web/text.hpp"
#include "web/tools.hpp"

namespace dozez::web {

namespace {

// A missing member or one of another type reads as empty, so an odd hit loses a field and not the
// entire answer. The type is checked first because get<std::string>() throws on a non-string.
std::string text_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

using Results = std::expected<std::vector<WebResult>, std::string>;

Results brave_results(const http_client::Client& client, const std::string& q, const std::string& key,
                      const Services& services) {
  http_client::ClientRequest request;
  // Encoding keeps an "&" in the query from starting a new parameter. Eight results are requested
  // though six are listed, which leaves room for hits dropped below.
  request.url = services.brave + "/res/v1/web/search?q=" + form_encode(q) + "&count=" + std::string(kBraveCount);
  request.headers.push_back({"X-Subscription-Token", key});
  request.headers.push_back({"Accept", "application/json"});
  request.max_body_bytes = kMaxServiceBytes;
  // Redirects stay off: they would carry the key to wherever they point.
  const auto response = client.send(request);
  const FailureTexts texts{"I couldn't reach the search service \u2014 ", "The search service answered with ",
                           "The search response was unreadable \u2014 "};
  if (!response) return std::unexpected(failure_text(response.error(), texts));
  if (!response->ok()) return std::unexpected(std::string(texts.status) + status_text(response->status) + ".");
  const auto body = http_client::parse_json(response->body);
  if (!body) return std::unexpected(std::string(texts.unreadable) + text::repair_utf8(body.error()) + ".");

  std::vector<WebResult> results;
  // The value at "/web/results", looked up by hand: a pointer lookup throws on some shapes.
  const nlohmann::json* hits = nullptr;
  // `hits` points into `body`, so `body` must stay alive and unchanged until the loop ends.
  if (body->is_object()) {
    if (const auto web = body->find("web"); web != body->end() && web->is_object()) {
      if (const auto list = web->find("results"); list != web->end()) hits = &*list;
    }
  }
  // Valid JSON without a result list means "nothing found", not a failure.
  if (hits == nullptr || !hits->is_array()) return results;
  for (const auto& hit : *hits) {
    std::string url = text_member(hit, "url");
    // Without a URL a hit could be neither cited nor opened with read_url.
    if (url.empty()) continue;
    results.push_back({text_member(hit, "title"), std::move(url), html_to_text(text_member(hit, "description"))});
  }
  return results;
}

Results ddg_results(const http_client::Client& client, const std::string& q, const Services& services) {
  http_client::ClientRequest request;
  request.method = "POST";
  request.url = services.duckduckgo + "/lite/";
  request.body = "q=" + form_encode(q);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // This request carries no key, so following redirects gives none away.
  request.follow_redirects = true;
  request.max_body_bytes = kMaxServiceBytes;
  const auto response = client.send(request);
  const FailureTexts texts{"I couldn't reach the web to search \u2014 ", "The search service answered with ",
                           "The search response was unreadable \u2014 "};
  if (!response) return std::unexpected(failure_text(response.error(), texts));
  if (!response->ok()) return std::unexpected(std::string(texts.status) + status_text(response->status) + ".");
  return parse_ddg_lite(body_text(response->body, response->header("content-type").value_or("")));
}

}  // namespace

std::string search(std::string_view query, const Services& services) {
  // A query of nothing but white space ends up empty here and is answered without a network call.
  const std::string q(text::trim_white_space(text::repair_utf8(query)));
  if (q.empty()) return "I need something to search for.";
  const auto key = env::get("VESKS_SEARCH_KEY");

  auto web = client(services.timeout);
  if (!web) return web.error();
  // There is no fallback: when the chosen service fails, its error is the answer and the other is
  // not tried.
  const auto found = key ? brave_results(*web, q, *key, services) : ddg_results(*web, q, services);
  if (!found) return found.error();
  if (found->empty()) {
    return "I searched the web for \"" + q +
           "\" but found nothing usable. (Tell your owner in your own words; suggest rephrasing.)";
  }

  std::string out = "Web results for \"" + q + "\":\n\n";
  // With eight results found, numbers 1 to 6 are printed and the last two left out.
  for (std::size_t i = 0; i < found->size() && i < kSearchListed; ++i) {
    const WebResult& r = (*found)[i];
    out += std::to_string(i + 1) + ". " + r.title + "\n   " + r.url + "\n";
    if (!r.snippet.empty()) out += "   " + r.snippet + "\n";
    out += "\n";
  }
  out +=
      "(These are search results \u2014 summarize what matters to the question in your own words, and cite the "
      "source. Use read_url to open one if you need the full page.)";
  return out;
}

}  // namespace dozez::web

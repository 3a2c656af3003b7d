/*
 * Parses a request's URL with libcurl for its host and password, then gathers that password and
 * the request's other credentials into one list to blank out of texts. url_facts comes first,
 * because the Redactor constructor takes its result. The list is fixed from then on, so one
 * Redactor can serve many messages.
 */
#include "http_client/redact.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "text/text.hpp"

namespace dozez::http_client::detail {

namespace {

// Header names whose values are credentials.
bool is_secret_header(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  // Substring tests lean towards hiding: "x-api-key" matches, but so does "author".
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n.find("key") != std::string::npos ||
         n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("auth") != std::string::npos || n.find("password") != std::string::npos;
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> part(CURLUPart which) const {
    char* text = nullptr;
    // libcurl allocates the text, so it is copied and then released with curl_free.
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

bool is_loopback_host(std::string_view host) {
  if (text::ascii_iequals(host, "localhost") || host == "[::1]" || host == "::1") return true;
  // The digits-and-dots test keeps a name like "127.example.com" from counting as loopback.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

UrlFacts url_facts(const std::string& url) {
  UrlFacts facts;
  CurlUrl parsed;
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return facts;
  }
  if (auto host = parsed.part(CURLUPART_HOST)) facts.loopback = is_loopback_host(*host);
  facts.password = parsed.part(CURLUPART_PASSWORD);
  return facts;
}

Redactor::Redactor(const ClientRequest& request, const UrlFacts& facts) : secrets_(request.secrets) {
  if (request.basic_auth) secrets_.emplace_back(request.basic_auth->password.view());
  if (facts.password) secrets_.push_back(*facts.password);
  for (const auto& h : request.headers) {
    if (!is_secret_header(h.name)) continue;
    secrets_.push_back(h.value);
    // "Bearer <token>": the token on its own too.
    if (auto space = h.value.rfind(' '); space != std::string::npos) secrets_.push_back(h.value.substr(space + 1));
  }
  // An empty secret would match at every position, and the replacement loop would never end.
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Redactor::operator()(std::string text) const {
  for (const auto& secret : secrets_) {
    // Searching resumes past the three stars just written; otherwise a secret "*" would match its
    // own replacement forever.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace dozez::http_client::detail

#include "llm/failure.hpp"

#include <algorithm>
#include <utility>

#include "json/utf8.hpp"

namespace dozez::llm {

namespace {

// The first `count` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    pos = std::min(pos + len, text.size());
  }
  return text.substr(0, pos);
}

}  // namespace

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

std::string cannot_reach_text(std::string_view provider, std::string_view error) {
  std::string out = "cannot reach ";
  out += provider;
  out += ": ";
  out += error;
  return out;
}

std::string answered_text(std::string_view provider, long status, std::string_view body, std::string_view api_key) {
  const std::string text = redact(json::repair_utf8(body), api_key);
  std::string out(provider);
  out += " answered ";
  out += status_text(status);
  out += ": ";
  out += first_chars(text, kExcerptChars);
  return out;
}

std::string request_failure_text(std::string_view provider, const http::Error& error, std::string_view api_key) {
  if (error.status != 0) return answered_text(provider, error.status, "", api_key);
  return cannot_reach_text(provider, redact(error.message, api_key));
}

}  // namespace dozez::llm

/*
 * Works on header fields as plain text: it finds the coding that ends a request's body and swaps
 * an answer that cannot be sent as it stands for an empty 500.
 */
#include "http/fields.hpp"

#include "text/text.hpp"

namespace dozez::http {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view last_transfer_coding(const Headers& headers) {
  std::string_view last;
  for (const auto& [name, value] : headers) {
    if (!text::ascii_iequals(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      // Empty items are passed over, so "gzip, chunked, ," still gives "chunked". The view points
      // into the headers and must not outlive them.
      if (auto item = trim_ows(rest.substr(0, comma)); !item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return last;
}

bool safe_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

void guard_fields(Response& res) {
  for (const auto& [name, value] : res.headers)
    if (!safe_field(name, value)) {
      // The assignment frees the fields being walked, so the loop must end here.
      res = Response::bare(500);
      return;
    }
  if (res.status < 200 || res.status > 999) res = Response::bare(500);
}

}  // namespace dozez::http

/*
 * Turns request text into the values handlers see and builds the answers they return.
 * Percent-decoding has one core with two public forms, which differ only in how they treat '+';
 * query parsing splits first and decodes each part afterwards. Header lookups walk a plain list in
 * order, ignoring case, and return views into it. The Response builders fill in fields only;
 * nothing is sent here.
 */
#include "http/message.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "text/text.hpp"
#include "vesk/hex.hpp"

namespace dozez::http {

namespace {

// Read in both directions, by name and by value. Method::other has no row, so both lookups fall
// through to their defaults for it.
constexpr std::array<std::pair<Method, std::string_view>, 7> kMethodNames{{
    {Method::get, "GET"},
    {Method::head, "HEAD"},
    {Method::post, "POST"},
    {Method::put, "PUT"},
    {Method::del, "DELETE"},
    {Method::patch, "PATCH"},
    {Method::options, "OPTIONS"},
}};

std::string decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Both digits must lie inside the text: in "%4" the test is 2 < 2, so the '%' is copied as it
    // is.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = vesk::hex::digit_value(s[i + 1]);
      const int lo = vesk::hex::digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a '/'. The result is not scanned again, so "%2541" becomes
        // "%41" and not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

std::string_view method_name(Method m) {
  for (const auto& [method, name] : kMethodNames)
    if (method == m) return name;
  return {};
}

Method method_from_name(std::string_view token) {
  for (const auto& [method, name] : kMethodNames)
    if (name == token) return method;
  return Method::other;
}

// The view points into the stored field, so it is good only until the fields are changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (text::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return text::ascii_iequals(f.first, name); }));
}

void Headers::set(std::string name, std::string value) {
  // Erasing comes first, while name still holds its text. The new field goes to the end, not to
  // the place of the old one.
  erase(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::ascii_iequals(f.first, name); });
}

// Unlike header names, parameter names must match in case. An empty result may also mean a
// parameter whose value is empty.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return {};
}

Response Response::bare(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string message) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::string(kTextPlain));
  r.body = std::move(message);
  return r;
}

Response Response::json(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::string(kApplicationJson));
  r.body = std::move(json_text);
  return r;
}

Response Response::json_error(int status, std::string_view message) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = std::string(message);
  // A message carrying broken UTF-8 (an echoed name, a system text) must not make the writer throw.
  return json(status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response Response::streamed(int status, std::string content_type, StreamFn fn, std::optional<std::uint64_t> length) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.stream = std::move(fn);
  r.stream_length = length;
  return r;
}

Response Response::event_stream(StreamFn fn) {
  Response r = streamed(200, "text/event-stream", std::move(fn));
  r.headers.set("Cache-Control", "no-cache");
  return r;
}

std::string percent_decode(std::string_view s) { return decode(s, false); }

std::string form_decode(std::string_view s) { return decode(s, true); }

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The rest is cut off before the piece is looked at, so skipping an empty one still moves on:
    // "a=1&&b" gives (a, 1) and (b, empty).
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' splits, and it is sought before decoding: "a=b=c" has the value "b=c",
    // and "a%3Db=c" has the key "a=b".
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_decode(piece), std::string{});
    else
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return out;
}

bool is_json_media_type(std::string_view content_type) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  const std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!text::ascii_iequals(type, "application") || subtype.empty()) return false;
  // Catches blanks inside the subtype and a second slash, as in "application/json x".
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  if (text::ascii_iequals(subtype, "json")) return true;
  // The size test keeps the subtraction from wrapping below zero and demands something before the
  // suffix: "ld+json" passes, a bare "+json" does not.
  return subtype.size() > 5 && text::ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace dozez::http

/*
 * Decides from the Host and Origin headers whether a request may go on, and writes the CORS
 * headers of answers. Both checks reduce a header value to a name and a port, then compare the
 * name with three fixed loopback spellings. The functions that write headers reflect the origin
 * without checking it, so refuse_foreign() has to pass the request first.
 */
#include "http/security.hpp"

#include <charconv>
#include <iterator>
#include <string>

#include "text/text.hpp"

namespace dozez::http {

namespace {

bool is_loopback_name(std::string_view name) {
  return name == "127.0.0.1" || text::ascii_iequals(name, "localhost") || name == "[::1]";
}

// Splits "name:port" where name may be a bracketed IPv6 literal. Returns false when there is no port.
bool split_host_port(std::string_view text, std::string_view& name, std::string_view& port) {
  std::size_t colon;
  // Colons inside a bracketed address are not separators: "[::1]:80" has its bracket at index 4
  // and its port colon at 5, giving "[::1]" and "80".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    colon = close + 1;
    if (colon >= text.size() || text[colon] != ':') return false;
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
  }
  name = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A method token, or a comma-separated list of header names: safe to reflect.
bool is_token_list(std::string_view s, bool list) {
  // CR and LF fail the test in both modes, so a reflected value cannot begin another header line.
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c) && !(list && (c == ',' || c == ' ' || c == '\t'))) return false;
  return true;
}

}  // namespace

bool is_loopback_host(std::string_view host, std::uint16_t port) {
  std::string_view name, port_text;
  if (!split_host_port(host, name, port_text)) return false;
  // A 16-bit port has at most five digits, so the buffer cannot run out. Comparing text makes the
  // match exact: "localhost:08080" is refused for port 8080.
  char digits[8];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), port).ptr;
  return is_loopback_name(name) && port_text == std::string_view(digits, written);
}

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  // The strict size test leaves at least one character in rest, which front() below needs.
  if (origin.size() > 7 && text::ascii_iequals(origin.substr(0, 7), "http://"))
    rest = origin.substr(7);
  else if (origin.size() > 8 && text::ascii_iequals(origin.substr(0, 8), "https://"))
    rest = origin.substr(8);
  else
    return false;
  std::string_view name, tail;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    name = rest.substr(0, close + 1);
    tail = rest.substr(close + 1);
  } else {
    const auto colon = rest.find(':');
    name = rest.substr(0, colon);
    // substr(npos) would throw, so a missing colon is handled apart. A path stays in the name, or
    // in the port when there is one, and fails the test there.
    tail = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
  }
  if (!tail.empty()) {
    if (tail.front() != ':') return false;
    const std::string_view port_text = tail.substr(1);
    unsigned value = 0;
    // Five digits at most keep the value within 99999, so from_chars cannot overflow; 70000 parses
    // and is refused by the range test below. The port need not be the daemon's own.
    if (!all_digits(port_text) || port_text.size() > 5) return false;
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (value > 65535) return false;
  }
  return is_loopback_name(name);
}

std::optional<Response> refuse_foreign(const Headers& request_headers, std::uint16_t port) {
  // Exactly one Host, naming us on loopback; a missing or doubled Host is refused too. The reason
  // names the header but never echoes its value.
  const std::size_t hosts = request_headers.count("Host");
  if (hosts == 0) return Response::text(403, "Host header refused: the request has none");
  if (hosts > 1) return Response::text(403, "Host header refused: the request has more than one");
  if (!is_loopback_host(*request_headers.get("Host"), port)) {
    const std::string p = std::to_string(port);
    return Response::text(403, "Host header refused: this daemon answers only 127.0.0.1:" + p + ", localhost:" + p +
                                   " or [::1]:" + p);
  }
  // A request without an Origin passes on its Host alone.
  const std::size_t origins = request_headers.count("Origin");
  if (origins > 1) return Response::text(403, "Origin header refused: the request has more than one");
  if (origins == 1 && !is_loopback_origin(*request_headers.get("Origin")))
    return Response::text(403,
                          "Origin header refused: only pages served from 127.0.0.1, localhost or [::1] may use this "
                          "daemon");
  return std::nullopt;
}

bool is_preflight(Method method, const Headers& request_headers) {
  return method == Method::options && request_headers.has("Origin") &&
         request_headers.has("Access-Control-Request-Method");
}

// Call only when is_preflight() holds, since Origin is read without a test. The requested method
// is reflected without asking the router, and a malformed value only leaves its header out.
Response preflight_answer(const Headers& request_headers) {
  Response r = Response::bare(204);
  r.headers.set("Access-Control-Allow-Origin", std::string(*request_headers.get("Origin")));
  if (auto m = request_headers.get("Access-Control-Request-Method"); m && is_token_list(*m, false))
    r.headers.set("Access-Control-Allow-Methods", std::string(*m));
  if (auto h = request_headers.get("Access-Control-Request-Headers"); h && is_token_list(*h, true))
    r.headers.set("Access-Control-Allow-Headers", std::string(*h));
  r.headers.set("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  return r;
}

void add_cors_headers(Response& response, std::string_view origin) {
  // The names are gathered before the CORS headers go in, so the list holds only what the answer
  // already carried.
  std::string exposed;
  for (const auto& [name, value] : response.headers) {
    if (!exposed.empty()) exposed += ", ";
    exposed += name;
  }
  response.headers.set("Access-Control-Allow-Origin", std::string(origin));
  if (!exposed.empty()) response.headers.set("Access-Control-Expose-Headers", std::move(exposed));
  response.headers.add("Vary", "Origin");
}

}  // namespace dozez::http

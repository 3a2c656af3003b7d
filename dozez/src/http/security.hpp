// The loopback guard. The daemon holds keys and money and has no login, so only the owner's own
// machine may drive it: a Host that is not a loopback name with our port (DNS rebinding) and an
// Origin that is not a loopback page (any web site the owner visits) are refused, and cross-origin
// use is granted to loopback pages only, by name, never to "*".
#pragma once

#include "http/message.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace dozez::http {

// "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>"; the name is case-insensitive.
bool is_loopback_host(std::string_view host, std::uint16_t port);

// "http://" or "https://" with host 127.0.0.1, localhost or [::1] and an optional port; nothing else
// (no path, no user part, not "null").
bool is_loopback_origin(std::string_view origin);

// The guard's verdict on a request header: a 403 answer whose one-line text names the header
// refused (Host or Origin), or nothing when the request may go on.
std::optional<Response> refuse_foreign(const Headers& request_headers, std::uint16_t port);

// True for a CORS preflight: OPTIONS with Origin and Access-Control-Request-Method.
bool is_preflight(Method method, const Headers& request_headers);

// The answer to a preflight from a loopback origin: every method and request header asked for.
Response preflight_answer(const Headers& request_headers);

// Grants a loopback origin access to an answer: reflects the origin and exposes the answer's headers.
void add_cors_headers(Response& response, std::string_view origin);

}  // namespace dozez::http

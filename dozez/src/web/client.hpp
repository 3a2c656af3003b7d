#pragma once
// What the web tools share: their HTTP client and the texts they make of HTTP answers.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "http/status_text.hpp"

namespace dozez::web {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0 Safari/537.36";
inline constexpr http_client::Millis kTimeout{20000};

// A fresh client for one tool call: the browser-like user agent above on every request and a
// limit on each whole exchange. On failure, the text "I couldn't ready my web connection —
// {error}." that the tool answers with.
std::expected<http_client::Client, std::string> client(http_client::Millis timeout = kTimeout);

// The three texts a tool answers with when its exchange fails, by the step it had reached.
struct FailureTexts {
  std::string_view no_response;  // no answer at all; followed by the error text and "."
  std::string_view status;       // a status outside 200-299; followed by the status text and "."
  std::string_view unreadable;   // the body could not be read; followed by the error text and "."
};
std::string failure_text(const http_client::Error& error, const FailureTexts& texts);

// "404 Not Found"; a code without a standard reason phrase as "599 <unknown status code>".
using http::status_text;

// The body as text: converted from the charset that the content type names when that is not
// UTF-8 and is known, read as UTF-8 otherwise; ill-formed input becomes U+FFFD.
std::string body_text(std::string_view body, std::string_view content_type);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" as they are, a blank as
// "+", every other byte as "%XX".
std::string form_encode(std::string_view text);

// Whether a numeric IPv4 or IPv6 address is on the public internet. Refused: unspecified,
// loopback, private, shared (carrier NAT), link-local, unique-local, site-local, multicast,
// documentation, benchmarking and reserved ranges; an IPv4 address carried in IPv6 (mapped,
// compatible, NAT64, 6to4) is judged as that IPv4 address. Text that is no address is not public.
bool is_public_address(std::string_view ip);

}  // namespace dozez::web

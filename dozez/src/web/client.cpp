/*
 * Gives the web tools their HTTP client, the wording of failed exchanges, body decoding, form
 * encoding and the test for public addresses. The functions keep no state between calls.
 * `body_text` relies on `charset_of` to pick a conversion, and `is_public_address` parses the text
 * and hands the bytes to `v4_public` or `v6_public`, the latter passing embedded IPv4 addresses
 * back to the former. Failures come back as sentences a tool can answer with directly.
 */
#include "web/client.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>

#include "text/text.hpp"

namespace dozez::web {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a media type, unquoted; nothing when absent.
std::optional<std::string> charset_of(std::string_view content_type) {
  // What stands before the first ";" is the media type itself and is not searched for a charset.
  auto semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    // The next separator is looked up before the parameter is examined, so that the `continue`
    // below moves on and the loop ends after the last parameter. For that one `semicolon` is npos
    // and `substr` takes all that is left.
    semicolon = content_type.find(';');
    const std::string_view param = trim_ows(content_type.substr(0, semicolon));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || text::ascii_lower(trim_ows(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_ows(param.substr(eq + 1));
    // The size check keeps a value that is a single quote mark from counting as both the opening
    // and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return text::ascii_lower(value);
  }
  return std::nullopt;
}

using V4 = std::array<std::uint8_t, 4>;

bool v4_in(const V4& a, std::uint8_t b0, std::uint8_t b1, int prefix) {
  const std::uint32_t value = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (value & mask) == (net & mask);
}

// Works as a list of refusals: an address that matches no line counts as public, so a further
// range to refuse needs its own line.
bool v4_public(const V4& a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;  // this network, private, loopback,
                                                                               // multicast and reserved
  if (v4_in(a, 100, 64, 10)) return false;                                    // shared address space
  if (v4_in(a, 169, 254, 16)) return false;                                   // link-local
  if (v4_in(a, 172, 16, 12)) return false;                                    // private
  if (v4_in(a, 192, 168, 16)) return false;                                   // private
  // Prefix 15 covers both 198.18 and 198.19.
  if (v4_in(a, 198, 18, 15)) return false;                                    // benchmarking
  if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return false;    // protocol assignments, docs
  if (a[0] == 192 && a[1] == 88 && a[2] == 99) return false;                 // 6to4 relay
  if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;                // documentation
  if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;                 // documentation
  return true;
}

// The forms that carry an IPv4 address come first and are settled by `v4_public`; the native IPv6
// ranges follow. As in `v4_public`, what matches nothing is public.
bool v6_public(const std::array<std::uint8_t, 16>& a) {
  const auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (a[i] != 0) return false;
    }
    return true;
  };
  const auto v4_at = [&](std::size_t i) { return V4{a[i], a[i + 1], a[i + 2], a[i + 3]}; };
  if (zero(0, 10) && a[10] == 0xFF && a[11] == 0xFF) return v4_public(v4_at(12));  // IPv4-mapped
  if (zero(0, 12)) return v4_public(v4_at(12));  // unspecified, loopback, IPv4-compatible
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B) {
    if (zero(4, 12)) return v4_public(v4_at(12));  // NAT64 well-known prefix
    if (a[4] == 0x00 && a[5] == 0x01) return false;  // local-use NAT64
  }
  if (a[0] == 0x20 && a[1] == 0x02) return v4_public(v4_at(2));                 // 6to4
  // The mask drops the lowest bit, so both 0xFC and 0xFD match. The next two tests look at the top
  // two bits of the second byte: 0x80 to 0xBF is link-local, 0xC0 to 0xFF site-local.
  if ((a[0] & 0xFE) == 0xFC) return false;                                       // unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;                       // link-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return false;                       // site-local
  if (a[0] == 0xFF) return false;                                                // multicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return false;  // documentation
  if (a[0] == 0x01 && a[1] == 0x00 && zero(2, 8)) return false;                  // discard
  return true;
}

}  // namespace

std::expected<http_client::Client, std::string> client(http_client::Millis timeout) {
  // An exception while the client is set up becomes the error text, so a tool can return it as its
  // answer.
  try {
    http_client::ClientOptions options;
    options.user_agent = std::string(kUserAgent);
    options.timeouts.total = timeout;
    return http_client::Client(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected("I couldn't ready my web connection \u2014 " + text::repair_utf8(e.what()) + ".");
  }
}

// Status 0 means that no answer arrived. A status outside 200-299 is reported by its text,
// whatever the error message says; a status inside that range means the exchange failed after a
// good head, so the body is named as unreadable.
std::string failure_text(const http_client::Error& error, const FailureTexts& texts) {
  if (error.status != 0 && (error.status < 200 || error.status > 299)) {
    return std::string(texts.status) + status_text(error.status) + ".";
  }
  const std::string_view prefix = error.status != 0 ? texts.unreadable : texts.no_response;
  return std::string(prefix) + text::repair_utf8(error.message) + ".";
}

std::string body_text(std::string_view body, std::string_view content_type) {
  if (const auto charset = charset_of(content_type)) {
    std::string name = *charset;
    if (name == "iso-8859-1" || name == "latin1" || name == "us-ascii" || name == "ascii") {
      // The labels differ for bytes 0x80 to 0x9F: 0x93 is a curly quote in windows-1252 but a
      // control character in ISO-8859-1.
      name = "windows-1252";  // what browsers read these labels as
    }
    if (name != "utf-8" && name != "utf8" && !name.empty()) {
      // When the conversion yields nothing, control falls through and the body is read as UTF-8.
      if (auto converted = text::from_charset(body, name)) return text::repair_utf8(*converted);
    }
  }
  return text::repair_utf8(body);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case, so appending does not reallocate.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    // `char` may be signed; without the cast a byte of 0x80 or more could give a negative index
    // into `kHex`. The two bytes C3 A9 become "%C3%A9", and "a b&c" becomes "a+b%26c".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

bool is_public_address(std::string_view ip) {
  // `inet_pton` needs a terminated string, which a `string_view` does not promise.
  const std::string text(ip);
  V4 v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4_public(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6_public(v6);
  return false;
}

}  // namespace dozez::web

#include <string>

#include "text/text.hpp"
#include "web/client.hpp"
#include "web/text.hpp"
#include "web/tools.hpp"

namespace dozez::web {

namespace {

// A header value that is visible ASCII, blanks and tabs only; anything else counts as absent.
std::string_view clean_content_type(const http_client::ClientHeaders& headers) {
  const auto value = http_client::find_header(headers, "content-type");
  if (!value) return {};
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return {};
  }
  return *value;
}

}  // namespace

std::string read_url(std::string_view url, const Services& services) {
  const std::string u(text::trim_white_space(text::repair_utf8(url)));
  if (!u.starts_with("http://") && !u.starts_with("https://")) return "I can only open http/https links.";

  auto web = client(services.timeout);
  if (!web) return web.error();

  http_client::ClientRequest request;
  request.url = u;
  request.follow_redirects = true;
  // Every connection, redirects included, is checked on the address it resolved to, so neither a
  // name pointing inward nor a redirect can reach this machine's own services.
  if (services.page_peer_allowed) {
    request.allow_peer = services.page_peer_allowed;
  } else {
    request.allow_peer = [](std::string_view ip, unsigned short) { return is_public_address(ip); };
  }
  // A page is read up to a cap; the rest is never fetched, so a huge page cannot exhaust memory.
  const std::size_t cap = services.max_page_bytes;
  request.max_body_bytes = cap;  // error answers are held whole, under the same cap
  http_client::ClientHeaders headers;
  std::string body;
  bool capped = false;
  request.on_head = [&](const http_client::ClientResponse& head) {
    headers = head.headers;
    return true;
  };
  request.on_data = [&](std::string_view bytes) {
    const std::size_t room = cap - body.size();
    if (bytes.size() > room) {
      body.append(bytes.substr(0, room));
      capped = true;
      return false;  // ends the exchange; what was read is kept
    }
    body.append(bytes);
    return true;
  };

  const auto response = web->send(request);
  if (!response) {
    const http_client::Error& error = response.error();
    if (error.kind == http_client::ErrorKind::peer_refused) {
      return "I won't open that link \u2014 it leads into this machine or a private network, not the public web.";
    }
    if (!(capped && error.kind == http_client::ErrorKind::cancelled)) {
      return failure_text(error, {"I couldn't open that page \u2014 ", "That page answered with ",
                                  "That page was unreadable \u2014 "});
    }
  } else if (!response->ok()) {
    return "That page answered with " + status_text(response->status) + ".";
  }

  const std::string_view content_type = clean_content_type(headers);
  const std::string text = body_text(body, content_type);
  const bool html =
      content_type.find("text/html") != std::string_view::npos || text::trim_white_space(text).starts_with('<');
  const std::string page = html ? html_to_text(text) : std::string(text::trim_white_space(text));
  const std::string_view readable = text::trim_white_space(page);
  if (readable.empty()) return "I opened that page but it had no readable text.";

  const Truncated kept = truncate_chars(readable, kPageChars);
  std::string out = "Readable text from " + u + ":\n\n" + kept.text;
  if (kept.cut || capped) out += "\n\n\u2026 (page continues; this is the beginning.)";
  out += "\n\n(This is page content \u2014 answer the question from it in your own words and cite the source.)";
  return out;
}

}  // namespace dozez::web

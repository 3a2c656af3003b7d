#pragma once
// The result page of the DuckDuckGo lite search.
#include <string>
#include <string_view>
#include <vector>

namespace dozez::web {

// One search hit.
struct WebResult {
  std::string title;
  std::string url;
  std::string snippet;  // possibly empty
};

// At most this many results are taken from one page.
inline constexpr std::size_t kDdgMaxResults = 10;

// The hits of a lite result page, in page order: for each "result-link" the address of its anchor
// (the "uddg=" target decoded when the link goes through the redirector; "https:" put in front of
// a "//" address), the anchor's text as title, and the text of the next "result-snippet" cell.
// Hits without an address or title are skipped. The work is bounded by a small multiple of the
// page size; a page built to exceed it yields the hits found until then.
std::vector<WebResult> parse_ddg_lite(std::string_view page);

// "%XX" decoded (a "%" without two hexadecimal digits after it stays), "+" as a blank, and the
// bytes then read as UTF-8 with each ill-formed sequence becoming U+FFFD.
std::string decode_uddg(std::string_view encoded);

}  // namespace dozez::web

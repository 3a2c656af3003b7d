/*
 * Pulls the hits out of a search result page by scanning for markers, without building a document
 * tree. `parse_ddg_lite` first makes sure the text is valid UTF-8, then `parse_valid` goes from
 * one "result-link" to the next, gathering address, title and snippet. The cost is held down in
 * two ways: `Ahead` remembers the last position found for each marker, and a byte budget pays for
 * decoding addresses and titles.
 */
#include "web/ddg.hpp"

#include <cstddef>
#include <optional>

#include "http/message.hpp"
#include "text/text.hpp"
#include "web/text.hpp"

namespace dozez::web {

namespace {

constexpr auto npos = std::string_view::npos;

// Repeated searches from positions that never move backwards: a found position is reused while
// it still lies ahead, so each kind of search crosses the page about once.
template <class Search>
class Ahead {
 public:
  explicit Ahead(Search search) : search_(std::move(search)) {}
  std::size_t operator()(std::size_t from) {
    // Searches again only when nothing is cached, when the start lies before the cached one, or
    // when it has passed the cached hit. A search from 10 that found 50 answers a start of 30
    // without scanning, while 51 scans anew. A cached npos holds for later starts too, since
    // nothing was found from further back.
    if (!cached_ || from < from_ || (at_ != npos && from > at_)) {
      from_ = from;
      at_ = search_(from);
      cached_ = true;
    }
    return at_;
  }

 private:
  Search search_;
  bool cached_ = false;
  std::size_t from_ = 0;
  std::size_t at_ = npos;
};

template <class Search>
Ahead<Search> ahead(Search search) {
  return Ahead<Search>(std::move(search));
}

// The page must be valid UTF-8, because `value_end` decodes characters in place.
std::vector<WebResult> parse_valid(std::string_view page) {
  std::vector<WebResult> results;
  // Per-hit work that is not a forward scan (decoding an address, converting a title) is charged
  // here, so a page of endless unclosed anchors cannot make the parse quadratic.
  std::size_t budget = page.size() * 2 + (std::size_t{64} << 10);

  auto link = ahead([&](std::size_t from) { return page.find("result-link", from); });
  auto href = ahead([&](std::size_t from) { return page.find("href=", from); });
  auto double_quote = ahead([&](std::size_t from) { return page.find('"', from); });
  auto single_quote = ahead([&](std::size_t from) { return page.find('\'', from); });
  auto tag_end = ahead([&](std::size_t from) { return page.find('>', from); });
  auto anchor_end = ahead([&](std::size_t from) { return page.find("</a>", from); });
  // An unquoted value ends at white space or ">".
  auto value_end = ahead([&](std::size_t from) {
    for (std::size_t i = from; i < page.size();) {
      const unsigned char b = static_cast<unsigned char>(page[i]);
      if (b == '>') return i;
      if (b < 0x80) {
        if (text::is_white_space(b)) return i;
        ++i;
        continue;
      }
      const text::Char c = text::decode(page, i);
      if (text::is_white_space(c.value)) return i;
      i += c.length;
    }
    // An unquoted value may run to the end of the page, so this gives the page size instead of
    // npos and the caller can take the length directly.
    return page.size();
  });

  std::size_t rest = 0;  // the page before this has been dealt with
  for (;;) {
    const std::size_t pos = link(rest);
    if (pos == npos) break;
    // Looks back for the anchor's start no further than `rest`, so the backward searches do not
    // cross the same text twice. Without an "<a" there, the marker itself becomes the starting
    // point.
    std::size_t a = page.substr(rest, pos - rest).rfind("<a");
    a = a == npos ? pos : rest + a;

    std::string url;
    if (const std::size_t h = href(a); h != npos) {
      const std::size_t v = h + 5;
      std::optional<std::string_view> value;
      if (v < page.size() && (page[v] == '"' || page[v] == '\'')) {
        const std::size_t close = page[v] == '"' ? double_quote(v + 1) : single_quote(v + 1);
        // A quote that is not closed leaves `value` unset, so the address stays empty and the hit
        // is skipped.
        if (close != npos) value = page.substr(v + 1, close - v - 1);
      } else {
        value = page.substr(v, value_end(v) - v);
      }
      if (value) {
        // The charge is made before the work, and running out ends the parse with the results
        // found so far.
        if (value->size() > budget) break;
        budget -= value->size();
        // The target ends at the next "&" or at the end of the value: "uddg=a%2Fb&x=1" gives
        // "a/b".
        if (const auto u = value->find("uddg="); u != npos) {
          std::string_view encoded = value->substr(u + 5);
          url = decode_uddg(encoded.substr(0, encoded.find('&')));
        } else {
          url = std::string(*value);
        }
        if (url.starts_with("//")) url.insert(0, "https:");
      }
    }

    if (!url.empty()) {
      std::string title;
      if (const std::size_t gt = tag_end(a); gt != npos) {
        std::size_t end = anchor_end(gt + 1);
        // An anchor without a closing tag takes the rest of the page as its title, which is the
        // case the budget guards against.
        if (end == npos) end = page.size();
        if (end - gt - 1 > budget) break;
        budget -= end - gt - 1;
        title = html_to_text(page.substr(gt + 1, end - gt - 1));
      }
      if (!title.empty()) {
        std::string snippet;
        // A plain search suffices here: it runs only for a hit that is then stored, so at most
        // `kDdgMaxResults` times a page.
        if (const auto s = page.find("result-snippet", pos); s != npos) {
          snippet = tag_inner_text(page.substr(s), "</td>");
        }
        results.push_back({std::move(title), std::move(url), std::move(snippet)});
        if (results.size() == kDdgMaxResults) break;
      }
    }
    // 11 is the length of "result-link"; stepping past the marker guarantees progress, for skipped
    // hits too.
    rest = pos + 11;
  }
  return results;
}

}  // namespace

std::string decode_uddg(std::string_view encoded) {
  // Repair has to follow decoding, because valid text such as "%FF" can decode to bytes that are
  // not UTF-8.
  return text::repair_utf8(http::form_decode(encoded));
}

std::vector<WebResult> parse_ddg_lite(std::string_view page) {
  // The repaired page is a temporary that lasts until the call is done; results own their strings,
  // so none refers to it afterwards.
  if (!text::is_valid_utf8(page)) return parse_valid(text::repair_utf8(page));
  return parse_valid(page);
}

}  // namespace dozez::web

/*
 * Checks how a search result page becomes a list of WebResult values, and how the percent-encoded
 * target inside a redirector link is decoded. Inputs come from a stored page, hand-written
 * anchors, pages built by FakeWeb and multi-megabyte repetitions. Whole results are compared
 * through the equality and print helpers defined first, which the test macros find by
 * argument-dependent lookup.
 */
#include "web/ddg.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "fakes/fake_web.hpp"
#include "support/test_data.hpp"
#include "text/text.hpp"

namespace dozez::web {

// Must stay outside the unnamed namespace: vector comparison and the test macros look it up
// through the namespace of WebResult, and that lookup does not see into an unnamed namespace
// nested there. The same holds for PrintTo.
bool operator==(const WebResult& a, const WebResult& b) {
  return a.title == b.title && a.url == b.url && a.snippet == b.snippet;
}
void PrintTo(const WebResult& r, std::ostream* os) { *os << "{" << r.title << " | " << r.url << " | " << r.snippet << "}"; }

namespace {

using dozez::testing::read_test_data;
using namespace std::chrono_literals;
using fakes::DdgHit;
using fakes::FakeWeb;

// Comparing whole vectors also fixes the number and order of the results.
TEST(ParseDdgLite, RealPage) {
  const std::vector<WebResult> expected = {
      {"Bitcoin Cash - Peer-to-Peer Electronic Cash", "https://bitcoincash.org/",
       "Bitcoin Cash is a peer-to-peer electronic cash system & a fork of Bitcoin."},
      {"Bitcoin Cash - Wikipedia", "https://en.wikipedia.org/wiki/Bitcoin_Cash?a=1&b=2",
       "Bitcoin Cash is a cryptocurrency 'hard fork' of Bitcoin \u2026"},
      // No snippet cell of its own: the next result's snippet is taken.
      {"Bitcoin Cash price today, BCH to USD live price - CoinGecko", "https://www.coingecko.com/en/coins/bitcoin-cash",
       "Pay with BCH at the caf\u00e9."},
      {"Caf\u00e9 & Bitcoin Cash", "https://example.org/caf\u00e9 menu/a b", "Pay with BCH at the caf\u00e9."},
  };
  EXPECT_EQ(parse_ddg_lite(read_test_data("web/ddg_lite.html")), expected);
}

TEST(ParseDdgLite, Addresses) {
  struct Case {
    const char* name;
    std::string anchor;
    std::string url;  // empty: no result
  };
  // The uddg value stops at the next & and is then percent-decoded, so %20 comes out as a blank.
  // An address starting with // gets https: in front, while a single slash is left alone. In the
  // case of the quote running on, the value ends at the quote that opens the class attribute, so
  // it includes the text " class=".
  const std::vector<Case> cases = {
      {"redirector, more parameters after", "<a href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%20y&rut=1\" class=\"result-link\">T</a>",
       "https://a.example/x y"},
      {"bare // address", "<a href=\"//example.com/a\" class=\"result-link\">T</a>", "https://example.com/a"},
      {"single quotes", "<a href='https://q.example/' class='result-link'>T</a>", "https://q.example/"},
      {"unquoted, ends at white space", "<a href=https://u.example/p class=result-link>T</a>", "https://u.example/p"},
      {"unquoted, ends at >", "<a class=result-link href=https://u.example/q>T</a>", "https://u.example/q"},
      {"stray percent signs kept", "<a href=\"/l/?uddg=https%3A%2F%2Fp.example%2F%ZZ%4\" class=\"result-link\">T</a>",
       "https://p.example/%ZZ%4"},
      {"plus is a blank", "<a href=\"/l/?uddg=a+b\" class=\"result-link\">T</a>", "a b"},
      {"bytes that are no UTF-8", "<a href=\"/l/?uddg=x%FFy\" class=\"result-link\">T</a>", "x\ufffdy"},
      {"one slash stays", "<a href=\"/\" class=\"result-link\">T</a>", "/"},
      {"quote runs to the next one", "<a href=\"https://n.example/ class=\"result-link\">T</a>", "https://n.example/ class="},
      {"unclosed quote", "<a class=result-link href=\"https://n.example/>T</a>", ""},
      {"no href", "<a class=\"result-link\">T</a>", ""},
      {"empty title", "<a href=\"https://e.example/\" class=\"result-link\"><b> </b></a>", ""},
  };
  for (const auto& c : cases) {
    // The wrapper has one cell and no snippet, which is why the snippet is expected to be empty
    // below.
    const auto results = parse_ddg_lite("<table><tr><td>" + c.anchor + "</td></tr></table>");
    if (c.url.empty()) {
      EXPECT_TRUE(results.empty()) << c.name;
    } else {
      // The size must be asserted first, since results[0] on an empty vector is undefined
      // behaviour.
      ASSERT_EQ(results.size(), 1u) << c.name;
      EXPECT_EQ(results[0].url, c.url) << c.name;
      EXPECT_EQ(results[0].title, "T") << c.name;
      EXPECT_EQ(results[0].snippet, "") << c.name;
    }
  }
}

TEST(ParseDdgLite, TakesAtMostTenInPageOrder) {
  std::vector<DdgHit> hits;
  // Twelve hits are two more than the parser may return, so titles 11 and 12 must be missing.
  for (int i = 1; i <= 12; ++i) {
    const std::string n = std::to_string(i);
    hits.push_back({FakeWeb::ddg_link("https://site" + n + ".example/"), "Title " + n, "Snippet <b>" + n + "</b>"});
  }
  const auto results = parse_ddg_lite(FakeWeb::ddg_page(hits));
  ASSERT_EQ(results.size(), 10u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(results[i], (WebResult{"Title " + n, "https://site" + n + ".example/", "Snippet " + n}));
  }
}

TEST(ParseDdgLite, NoResults) {
  EXPECT_TRUE(parse_ddg_lite("").empty());
  EXPECT_TRUE(parse_ddg_lite(FakeWeb::ddg_page({})).empty());
  // The marker text alone, outside an anchor, makes no result.
  EXPECT_TRUE(parse_ddg_lite("result-link result-link").empty());
}

// Pages built so that every "result-link" reaches to the end of the page: the parse must stay
// linear and still come out valid.
TEST(ParseDdgLite, HostilePagesStayFast) {
  // Repeats the unit until the string holds at least 4 MiB (4,194,304 bytes); the last copy may
  // run past that size.
  const auto repeat = [](std::string_view unit) {
    std::string s;
    while (s.size() < (std::size_t{4} << 20)) s += unit;
    return s;
  };
  // The 17-byte unit "result-link href=" appears 246,724 times. If each copy were scanned to the
  // end of the page, that would be about 5e11 byte steps, far beyond the time limit below.
  const std::vector<std::string> pages = {
      repeat("<a class='result-link' href=x><b></b>"),             // endless unclosed anchors, empty titles
      repeat("<a class='result-link' href=\"x"),                    // unclosed quotes
      repeat("result-link href="),                                  // values reaching to the end
      "<a href=" + repeat("y") + repeat(" result-link"),            // one huge value
      repeat("<a href=//x class=result-link>\xff"),                 // ill-formed bytes
  };
  for (const auto& page : pages) {
    const auto start = std::chrono::steady_clock::now();
    const auto results = parse_ddg_lite(page);
    // The limit is wall time, wide enough for a linear parse on a slow machine but not for a
    // quadratic one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_LE(results.size(), kDdgMaxResults);
    for (const auto& r : results) {
      // The last page holds raw 0xFF bytes, which may not reach a result unrepaired.
      EXPECT_TRUE(text::is_valid_utf8(r.title) && text::is_valid_utf8(r.url) && text::is_valid_utf8(r.snippet));
    }
  }
}

TEST(DecodeUddg, Cases) {
  EXPECT_EQ(decode_uddg("https%3A%2F%2Fx.example%2Fa%2fb"), "https://x.example/a/b");
  EXPECT_EQ(decode_uddg("%"), "%");
  EXPECT_EQ(decode_uddg("%4"), "%4");
  // A percent sign without two hex digits is copied and scanning goes on, so %4g stays and the
  // following %41 still becomes A.
  EXPECT_EQ(decode_uddg("%4g%41"), "%4gA");
  EXPECT_EQ(decode_uddg("caf%C3%A9"), "caf\u00e9");
  // UTF-8 repair has to follow percent-decoding: the input is plain ASCII, and only the decoded
  // byte 0xC3 is ill-formed.
  EXPECT_EQ(decode_uddg("%C3"), "\ufffd");
  // Only a literal plus turns into a blank; one that comes from %2B stays a plus.
  EXPECT_EQ(decode_uddg("a+b%2B"), "a b+");
}

}  // namespace
}  // namespace dozez::web

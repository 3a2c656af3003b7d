/*
 * Checks the conversion of HTML to plain text and the helpers for removing elements, taking the
 * inner text of a tag and truncating. Tables of small cases fix the rules for tags, entities,
 * numeric references and white space. A slow model built from two helper functions then serves as
 * the reference for 50,000 generated inputs. Stored pages and very large inputs cover realistic
 * markup and running time.
 */
#include "web/text.hpp"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/test_data.hpp"
#include "text/text.hpp"

namespace dozez::web {
namespace {

using dozez::testing::read_test_data;
using text::is_white_space;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

void run_cases(const std::vector<Case>& cases) {
  // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.name;
}

TEST(HtmlToText, TagsAndWhiteSpace) {
  // A tag becomes a blank, and each run of white space then folds to one blank, or to one line
  // feed if it holds two or more. A tag ends at the first >, even inside an attribute: title="x>y"
  // leaves y" behind, and the second > becomes a blank as well.
  run_cases({
      {"paragraphs apart", "<p>a</p>\n\n<p>b</p>", "a\nb"},
      {"inline tag", "x <b>y</b> z", "x y z"},
      {"tag glued to words", "a<br>b", "a b"},
      {"unclosed tag drops the rest", "a < b", "a"},
      {"stray >", "a>b", "a b"},
      {"attribute with >", "<a title=\"x>y\">t</a>", "y\" t"},
      {"comment", "a<!-- note -->b", "a b"},
      {"ends trimmed, runs folded", "  \t a \t\n b \r\n ", "a b"},
      {"two line feeds, any white space around", "a \n\t\n b", "a\nb"},
      {"CRLF pairs", "a\r\n\r\nb", "a\nb"},
      {"one line feed is a blank", "a\nb", "a b"},
      {"Unicode white space", "\u0085a\u00a0\u3000b\u2028c\u202f", "a b c"},
      {"only tags", "<div><span></span></div>", ""},
      {"empty", "", ""},
  });
}

TEST(HtmlToText, ScriptsAndStylesVanish) {
  // Unlike a tag, a removed script or style leaves no blank, so b and d end up side by side. The
  // opening is matched by prefix, so <scripts> counts too, and the element runs to the first
  // closing tag whatever stands in between, or to the end of the input.
  run_cases({
      {"upper-case script closed in lower case", "<SCRIPT>x</script>y", "y"},
      {"never closed script", "a<script>var x = 1;", "a"},
      {"removed whole, without a blank", "<script>a</script>b<style>c</style>d", "bd"},
      {"markup inside script", "p<script>if (a < b) { s = '</p>'; }</script>q", "pq"},
      {"longer tag name counts", "a<scripts>x</script>b", "ab"},
      {"style with attributes", "<style type=\"text/css\">p{color:red}</style><p>t</p>", "t"},
  });
}

TEST(HtmlToText, NamedEntities) {
  // Tags go before entities are decoded, so &am<b>p; has become "&am p;" by then and matches
  // nothing. Names are matched in lower case only. Replacing &amp; first lets &amp;lt; go on to <,
  // whereas &amp;amp; stops at &amp; because that pass is over.
  run_cases({
      {"all of them",
       "&amp;&lt;&gt;&quot;&#39;&#x27;&nbsp;&mdash;&ndash;&hellip;&rsquo;&lsquo;&ldquo;&rdquo;",
       "&<>\"'' \u2014\u2013\u2026\u2019\u2018\u201c\u201d"},
      {"amp first, so &amp;lt; ends as <", "&amp;lt;", "<"},
      {"one pass each", "&amp;amp;", "&amp;"},
      {"nbsp folds", "a&nbsp;&nbsp; b", "a b"},
      {"unknown entity stays", "&copy; &AMP;", "&copy; &AMP;"},
      {"entity made of tags' leftovers is not one", "&am<b>p;", "&am p;"},
  });
}

TEST(HtmlToText, NumericReferences) {
  // A failed reference loses only its &, and the text is then examined again: &&&#zz; becomes
  // &&#zz;, &#zz; and finally #zz;. A decoded character can also join its neighbours: in &&#35;65;
  // the reference gives #, which makes &#65; and then A. Without a semicolon further on, nothing
  // changes.
  run_cases({
      {"decimal and both hex marks", "&#65;&#x42;&#X43;", "ABC"},
      {"plus sign", "&#+65;&#x+42;", "AB"},
      {"astral and multibyte", "&#x1F600;&#233;", "\U0001F600\u00e9"},
      {"largest scalar", "&#x10FFFF;", "\U0010FFFF"},
      {"surrogate loses only &", "&#xD800;", "#xD800;"},
      {"not hexadecimal", "&#xZZ;", "#xZZ;"},
      {"minus", "&#-65;", "#-65;"},
      {"empty body", "&#;", "#;"},
      {"hex mark only", "&#x;", "#x;"},
      {"beyond Unicode", "&#x110000;", "#x110000;"},
      {"beyond 32 bits", "&#4294967296;", "#4294967296;"},
      {"32-bit but no scalar", "&#4294967295;", "#4294967295;"},
      {"no ; anywhere after", "a &# b &#65 c", "a &# b &#65 c"},
      {"; only after the first", "&#65;&#66", "A&#66"},
      {"amp before reference", "&amp;#65;", "A"},
      {"decoded & starts a new reference", "&#38;#65;", "A"},
      {"decoded # completes a reference", "&&#35;65;", "A"},
      {"failed reference leaves # next to &", "&&&#zz;", "#zz;"},
      {"chain", "&#x26;&#x23;65;", "A"},
      {"body holding a reference", "&#&#59;65", "#;65"},
      {"decoded white space folds", "a&#10;&#10;b&#32;&#32;c", "a\nb c"},
  });
}

// The steps after tag removal done literally: every entity replaced pass by pass, and numeric
// references decoded by rescanning from the start after every change. Slow, obviously right.
std::string literal_entities_and_references(std::string s) {
  // The order is part of the expected result: &amp; must come first, so that the & it yields can
  // complete one of the later entities.
  const std::pair<std::string, std::string> entities[] = {
      {"&amp;", "&"},        {"&lt;", "<"},         {"&gt;", ">"},         {"&quot;", "\""},     {"&#39;", "'"},
      {"&#x27;", "'"},       {"&nbsp;", " "},       {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"}, {"&hellip;", "\u2026"},
      {"&rsquo;", "\u2019"}, {"&lsquo;", "\u2018"}, {"&ldquo;", "\u201c"}, {"&rdquo;", "\u201d"},
  };
  for (const auto& [from, to] : entities) {
    std::string out;
    // Each pass copies its replacements to out and does not search them again. For &amp;amp; the
    // search resumes at position 5, finds nothing more, and &amp; remains.
    std::size_t pos = 0;
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
      out += s.substr(pos, at - pos) + to;
      pos = at + from.size();
    }
    s = out + s.substr(pos);
  }
  // Ends because each round that does not break shortens s: a decoded character takes fewer bytes
  // than its reference, and a failure turns two bytes into one.
  for (;;) {
    const auto amp = s.find("&#");
    if (amp == std::string::npos) break;
    const auto semi = s.find(';', amp + 2);
    // Later references see the same tail, so if no semicolon follows the first &#, none of them
    // can be complete either.
    if (semi == std::string::npos) break;
    // For &#x41; amp is 0 and semi is 5, so the body is the three characters x41.
    std::string body = s.substr(amp + 2, semi - amp - 2);
    int base = 10;
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
      base = 16;
      body.erase(0, 1);
    }
    // One plus sign is accepted, after the hex mark if there is one; a second one fails as a
    // non-digit.
    if (!body.empty() && body[0] == '+') body.erase(0, 1);
    bool ok = !body.empty();
    unsigned long long v = 0;
    for (const char c : body) {
      const int d = std::isdigit(static_cast<unsigned char>(c))                ? c - '0'
                    : base == 16 && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                                 : -1;
      // The check after each digit keeps v within 32 bits, so the next multiplication by 10 or 16
      // cannot overflow the 64-bit type, however long the body is.
      if (d < 0 || (v = v * base + d) > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
    }
    // 4294967295 passes the digit loop but is refused here, as are the surrogates D800 to DFFF,
    // which UTF-8 cannot encode.
    if (ok && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
      std::string ch;
      const auto c = static_cast<char32_t>(v);
      // Encodes the code point as UTF-8: 233 is 0xE9 and takes two bytes, 0xC0 | 3 = 0xC3 and 0x80
      // | 0x29 = 0xA9.
      if (c < 0x80) {
        ch += static_cast<char>(c);
      } else if (c < 0x800) {
        ch += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      } else if (c < 0x10000) {
        ch += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
      } else {
        ch += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
      }
      s.replace(amp, semi - amp + 1, ch);
    } else {
      // Drops only the &, so a preceding & now touches the # and is found in the next round.
      s.replace(amp, 2, "#");
    }
  }
  return s;
}

// Models the last step, trimming and folding white space. The input must be valid UTF-8, because
// the lead byte alone decides how many bytes are read.
std::string literal_fold(const std::string& s) {
  std::vector<std::pair<char32_t, std::string>> chars;  // code point and its bytes
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(s[i]);
    n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask strips the length bits of the lead byte: for C3 A9, n is 2, 0xC3 & 0x1F gives 3,
    // and (3 << 6) | 0x29 gives 0xE9.
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    chars.emplace_back(c, s.substr(i, n));
    i += n;
  }
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_white_space(chars[begin].first)) ++begin;
  while (end > begin && is_white_space(chars[end - 1].first)) --end;
  std::string out;
  for (std::size_t i = begin; i < end;) {
    if (!is_white_space(chars[i].first)) {
      out += chars[i++].second;
      continue;
    }
    int feeds = 0;
    // Needs no bound check: trimming left a character that is not white space at end - 1, so the
    // run stops before end.
    for (; is_white_space(chars[i].first); ++i) feeds += chars[i].first == U'\n';
    out += feeds >= 2 ? "\n" : " ";
  }
  return out;
}

TEST(HtmlToText, OnePassMatchesTheLiteralSteps) {
  // No token contains < or >, so tag and script removal have nothing to do and the two literal
  // helpers model the whole conversion. Fragments such as "#38;" and "amp;" make references that
  // arise from earlier replacements likely.
  const std::vector<std::string> tokens = {"&", "&", "#", "&#", "&#x", "&amp;", "amp;", "lt;", "&lt;", "&#39;",
                                           "#39;", "x27;", "&quot;", "nbsp;", ";", ";", "x", "X", "+", "-", "3",
                                           "8", "6", "5", "2", "0", "1", "9", "D", "F", "a", " ", "\n", "&#38;", "&#35;",
                                           "&#x26;", "&#x23;", "#65;", "#38;", "38;", "35;", "&#59;", "&#32;", "&#10;"};
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of a generator modulo 2^32 repeat after short periods, so the lowest eight are
    // dropped.
    return seed >> 8;
  };
  for (int round = 0; round < 50000; ++round) {
    std::string s;
    // Gives 0 to 13 tokens, so the empty input is covered too.
    const auto n = next() % 14;
    for (std::uint32_t i = 0; i < n; ++i) s += tokens[next() % tokens.size()];
    ASSERT_EQ(html_to_text(s), literal_fold(literal_entities_and_references(s))) << "input: " << s;
  }
}

TEST(HtmlToText, IllFormedInputComesOutValid) {
  // The truncated sequence E2 82 yields one U+FFFD, not one per byte.
  const std::string out = html_to_text("a\xff<b>\xc3</b>\xe2\x82 z");
  EXPECT_TRUE(text::is_valid_utf8(out));
  EXPECT_EQ(out, "a\ufffd \ufffd \ufffd z");
}

TEST(StripElement, RemovesEveryElement) {
  EXPECT_EQ(strip_element("1<style>x</style>2<STYLE a=b>y</Style>3", "style"), "123");
  EXPECT_EQ(strip_element("a<script>x", "script"), "a");
  EXPECT_EQ(strip_element("a</script>b", "script"), "a</script>b");
  EXPECT_EQ(strip_element("no elements", "script"), "no elements");
  // Elements do not nest: the first closing tag ends the outer script, and the rest stays as text.
  EXPECT_EQ(strip_element("<script><script>x</script>y</script>", "script"), "y</script>");
}

TEST(TagInnerText, BetweenFirstGreaterThanAndTerminator) {
  EXPECT_EQ(tag_inner_text("<a href=x>Hi <b>there</b></a> tail</a>", "</a>"), "Hi there");
  EXPECT_EQ(tag_inner_text("no tag at all", "</a>"), "");
  EXPECT_EQ(tag_inner_text("<td class=x>runs &amp; runs", "</td>"), "runs & runs");
  // The input may begin in the middle of a tag, since everything up to the first > is skipped.
  EXPECT_EQ(tag_inner_text(" class='result-snippet'>\n  <b>BCH</b> news\n</td><td>next</td>", "</td>"), "BCH news");
}

TEST(TruncateChars, Cases) {
  struct T {
    std::string text;
    std::size_t n;
    std::string kept;
    bool cut;
  };
  const std::vector<T> cases = {
      {"hello world", 6, "hello", true},
      {"helloworld", 6, "hello", true},
      {" abcdef", 3, "", true},
      {"abc", 3, "abc", false},
      {"abc", 4, "abc", false},
      {"", 0, "", false},
      {"abc", 0, "", true},
      {"abc", 1, "", true},
      {"ab cd", 2, "a", true},
      {"h\u00e9llo w\u00f6rld", 8, "h\u00e9llo", true},
      {"ab\u3000cd", 4, "ab", true},
      {"\u65e5\u672c\u8a9e\u30c6\u30ad", 4, "\u65e5\u672c\u8a9e", true},
      {"one two three four", 15, "one two three", true},
  };
  for (const auto& c : cases) {
    const auto t = truncate_chars(c.text, c.n);
    EXPECT_EQ(t.text, c.kept) << c.text << " / " << c.n;
    EXPECT_EQ(t.cut, c.cut) << c.text << " / " << c.n;
  }
}

TEST(TruncateChars, NeverSplitsACharacterAndStaysUnderTheCap) {
  std::string text;
  // Makes 6000 characters without white space, two and four bytes long in turn. The cut therefore
  // falls exactly at n - 1 characters, and even 5999 is one too small for the whole text.
  for (int i = 0; i < 3000; ++i) text += "\u00e9\U0001F600";
  for (const std::size_t n : {1u, 2u, 3u, 999u, 5999u}) {
    const auto t = truncate_chars(text, n);
    // The local string named text does not hide the namespace here, because lookup of a name
    // before :: ignores variables.
    EXPECT_TRUE(text::is_valid_utf8(t.text));
    EXPECT_TRUE(t.cut);
    EXPECT_TRUE(text.starts_with(t.text));
    std::size_t chars = 0;
    // Counts characters by skipping continuation bytes, which have the bit pattern 10xxxxxx.
    for (const char c : t.text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_EQ(chars, n - 1);
  }
}

// Small pages kept as they came from the web (trimmed), with their expected text.
TEST(HtmlToText, GoldenPages) {
  for (const std::string name : {"article", "wiki", "forum"}) {
    // The comparison is exact, and the conversion trims its output, so the expected text must not
    // end in white space.
    EXPECT_EQ(html_to_text(read_test_data("web/" + name + ".html")), read_test_data("web/" + name + ".txt")) << name;
  }
}

// Pages built to make a naive conversion quadratic: each must convert in linear time.
TEST(HtmlToText, HostilePagesConvertInLinearTime) {
  constexpr std::size_t kSize = 5 << 20;
  const auto repeat = [](std::string_view unit, std::string_view tail = "") {
    std::string s;
    // Room for one unit beyond kSize is needed because the loop can overshoot by almost a unit.
    s.reserve(kSize + unit.size() + tail.size());
    while (s.size() < kSize) s += unit;
    s += tail;
    return s;
  };
  struct Page {
    const char* name;
    std::string html;
  };
  // Several pages trigger a change at every step. In the third, &#38; gives an & that joins the
  // next #38; and so on to the end, so restarting from the beginning or shifting the tail each
  // time would be quadratic. In the second, the only semicolon is at the very end, so a search for
  // it from each of the 1.7 million references would be too.
  const std::vector<Page> pages = {
      {"run of & before a failing reference", repeat("&", "#zz;")},
      {"references whose ; is at the very end", repeat("&#1", ";")},
      {"references that each decode to the next &", "&#38;" + repeat("#38;")},
      {"failing references", repeat("&#x;")},
      {"numeric references", repeat("&#65;&#x42; ")},
      {"long digit run", "&#" + repeat("0", "65;")},
      {"tags", repeat("<b>x</b> ")},
      {"unclosed tag", "<" + repeat("a")},
      {"unclosed scripts", repeat("<script>")},
      {"closed scripts", repeat("<script>x</script>y")},
      {"entities", repeat("&amp;lt;&nbsp;&mdash; ")},
      {"white space", repeat(" \n\t\u3000")},
  };
  for (const auto& page : pages) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = html_to_text(page.html);
    // Taken before the UTF-8 check, so only the conversion counts towards the limit.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s) << page.name;
    EXPECT_TRUE(text::is_valid_utf8(out)) << page.name;
  }
  // These indices depend on the order of the table above: 0 is the run of & and 2 is the chain of
  // references, which collapses to a single &.
  EXPECT_EQ(html_to_text(pages[0].html), "#zz;");
  EXPECT_EQ(html_to_text(pages[2].html), "&");
}

}  // namespace
}  // namespace dozez::web

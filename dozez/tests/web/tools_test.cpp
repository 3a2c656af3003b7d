// The three web tools end to end against a fake web on 127.0.0.1.
#include "web/tools.hpp"

#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_web.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"

namespace dozez::web {
namespace {

using dozez::testing::read_test_data;
using namespace std::chrono_literals;
using fakes::BraveHit;
using fakes::DdgHit;
using fakes::FakeWeb;
using fakes::HttpServer;
using fakes::Reply;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The answers below are compared whole with EXPECT_EQ, so this note has to match the tool's text
// byte for byte, em dash included. The list of results ends with a blank line and the note follows
// it.
constexpr std::string_view kSearchNote =
    "(These are search results \u2014 summarize what matters to the question in your own words, and cite the source. "
    "Use read_url to open one if you need the full page.)";
constexpr std::string_view kPageNote =
    "(This is page content \u2014 answer the question from it in your own words and cite the source.)";
// readable() puts this between the page text and kPageNote when the text was cut, either at the
// character limit or at the byte cap.
constexpr std::string_view kContinues = "\u2026 (page continues; this is the beginning.)";
// A link given directly and one reached through a redirect get the same refusal, so both tests
// share this text.
constexpr std::string_view kAddressRefusal =
    "I won't open that link \u2014 it leads into this machine or a private network, not the public web.";
// It starts with the full stop because the price sentence has optional parts. The stop lands after
// whichever part came last: the price, the 24h change or the market cap.
constexpr std::string_view kPriceSource = ". (Source: CoinGecko. Tell your owner in your own words.)";

// Sets or clears VESKS_SEARCH_KEY for one test and puts the old value back.
struct SearchKey : dozez::testing::ScopedEnv {
  // nullopt clears the variable and a string sets it. These objects nest: one made inside a test
  // body is destroyed before the fixture's own, so the values are put back in reverse order.
  explicit SearchKey(std::optional<std::string> value) : ScopedEnv("VESKS_SEARCH_KEY", std::move(value)) {}
};

// An address on this machine where nothing listens.
std::string closed_address() {
  // Starting a real server first yields a port number the system has just handed out. Once it is
  // stopped, a connection to that address fails instead of being answered.
  HttpServer gone;
  const std::string url = gone.url();
  gone.stop();
  return url;
}

class WebToolsTest : public ::testing::Test {
 protected:
  // The order of these two members matters: services is built from web, so web has to be declared
  // first. Both are fresh for each test, which lets a test change an address, the timeout or the
  // page cap without undoing it.
  FakeWeb web;
  Services services = web.services();
};

// ---- web_search --------------------------------------------------------------------------------

class SearchTest : public WebToolsTest {
 protected:
  // A key in the environment of whoever runs the tests would send searches to the keyed API.
  // Clearing it makes the lite page the default here; tests of the API set a second SearchKey on
  // top.
  SearchKey key{std::nullopt};
};

TEST_F(SearchTest, BlankQueryAsksWithoutARequest) {
  // The blanks include U+3000, the ideographic space, so trimming has to know more than the ASCII
  // blanks.
  EXPECT_EQ(search(" \t\n\u3000 ", services), "I need something to search for.");
  // With a key set as well, a blank query is turned away before either service is contacted. The
  // count below covers both calls.
  SearchKey keyed("k");
  EXPECT_EQ(search("", services), "I need something to search for.");
  EXPECT_EQ(web.http().request_count(), 0u);
}

TEST_F(SearchTest, LitePageAnswer) {
  // The first hit uses the link form made by ddg_link and must come out as the plain address. The
  // second is a scheme-relative link, which gains https:. Its snippet is blank, so its entry has
  // two lines instead of three.
  web.ddg(Reply::text(200,
                      FakeWeb::ddg_page({{FakeWeb::ddg_link("https://bitcoincash.org/"), "Bitcoin <b>Cash</b>",
                                          "Peer-to-peer &amp; electronic cash."},
                                         {"//example.com/x", "Example", ""}}),
                      "text/html; charset=UTF-8"));
  // The blanks around the query are dropped both in the heading and in the form body checked
  // below.
  EXPECT_EQ(search("  bitcoin cash & more\n", services),
            "Web results for \"bitcoin cash & more\":\n\n"
            "1. Bitcoin Cash\n   https://bitcoincash.org/\n   Peer-to-peer & electronic cash.\n\n"
            "2. Example\n   https://example.com/x\n\n" +
                std::string(kSearchNote));

  const auto requests = web.requests_to("/lite/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Spaces become + and the ampersand becomes %26. Sent as it stands, the ampersand would end the
  // q field and the service would search for "bitcoin cash" alone.
  EXPECT_EQ(requests[0].body, "q=bitcoin+cash+%26+more");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(kUserAgent));
}

TEST_F(SearchTest, ListsAtMostSix) {
  std::vector<DdgHit> hits;
  // Twelve hits are twice what an answer may list, so the cut at six has to come from the tool and
  // not from a short page.
  for (int i = 1; i <= 12; ++i) {
    hits.push_back({FakeWeb::ddg_link("https://s" + std::to_string(i) + ".example/"), "T" + std::to_string(i), ""});
  }
  web.ddg(Reply::text(200, FakeWeb::ddg_page(hits), "text/html"));
  const std::string answer = search("many", services);
  // The opening bracket belongs to the note, which shows that it follows the sixth entry directly.
  EXPECT_THAT(answer, HasSubstr("\n\n6. T6\n   https://s6.example/\n\n("));
  EXPECT_THAT(answer, Not(HasSubstr("7. ")));
}

TEST_F(SearchTest, NothingUsable) {
  // A 200 page without hits is not a failure of the service, so it gets an answer of its own that
  // names the query.
  web.ddg(Reply::text(200, "<html><body>No results.</body></html>", "text/html"));
  EXPECT_EQ(search("zzqx", services),
            "I searched the web for \"zzqx\" but found nothing usable. (Tell your owner in your own words; suggest "
            "rephrasing.)");
}

TEST_F(SearchTest, LitePageFailures) {
  // The short limit keeps the hanging cases quick, and its value shows up in the messages as
  // "300ms".
  services.timeout = 300ms;
  web.ddg(Reply::text(503, "busy"));
  EXPECT_EQ(search("q", services), "The search service answered with 503 Service Unavailable.");
  // The reason after the dash depends on how the connection broke, so just the start of the
  // sentence is compared.
  web.ddg(Reply::close());
  EXPECT_THAT(search("q", services), StartsWith("I couldn't reach the web to search \u2014 "));
  web.ddg(Reply::hang());
  EXPECT_EQ(search("q", services), "I couldn't reach the web to search \u2014 timed out after 300ms.");
  // Here the reply has begun and the body then stalls, so the answer speaks of an unreadable
  // response. In the case before nothing arrived at all, which counts as not reaching the web. The
  // same timeout thus gives two different sentences.
  web.ddg(Reply::streamed({{0ms, "<html><a class=result-link"}}, Reply::End::hang, "text/html"));
  EXPECT_EQ(search("q", services), "The search response was unreadable \u2014 timed out after 300ms.");
  // This comes last because from here on the searches no longer go to the fake web.
  services.duckduckgo = closed_address();
  EXPECT_THAT(search("q", services), StartsWith("I couldn't reach the web to search \u2014 "));
}

TEST_F(SearchTest, KeyedApiAnswer) {
  // A key in the environment moves the search from the lite page to the JSON API.
  SearchKey keyed("k3y-secret");
  // Entries with a blank or missing url, or that are no object, are skipped. A title that is not a
  // string becomes an empty title and a null description leaves out its line, but neither drops
  // the entry. Numbers are given to the entries that remain, so the fifth one here is listed as 2.
  web.brave(Reply::json(200, R"({"web":{"results":[
      {"title":"Bitcoin Cash","url":"https://bitcoincash.org","description":"<strong>BCH</strong> &amp; more"},
      {"title":"No address","url":"","description":"skipped"},
      {"title":"Also none","description":"skipped"},
      42,
      {"title":7,"url":"https://untitled.example/","description":null}]}})"));
  EXPECT_EQ(search("bch news", services),
            "Web results for \"bch news\":\n\n"
            "1. Bitcoin Cash\n   https://bitcoincash.org\n   BCH & more\n\n"
            "2. \n   https://untitled.example/\n\n" +
                std::string(kSearchNote));

  const auto requests = web.requests_to("/res/v1/web/search");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/res/v1/web/search?q=bch+news&count=8");
  EXPECT_EQ(requests[0].header("X-Subscription-Token"), "k3y-secret");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(kUserAgent));
  EXPECT_TRUE(web.requests_to("/lite/").empty());
}

TEST_F(SearchTest, EmptyKeyStillUsesTheApi) {
  SearchKey keyed("");
  // The answer itself is ignored. What counts is which service got the request and which header it
  // carried.
  search("x", services);
  const auto requests = web.requests_to("/res/v1/web/search");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Subscription-Token"), "");
  EXPECT_TRUE(web.requests_to("/lite/").empty());
}

TEST_F(SearchTest, KeyedApiFailures) {
  SearchKey keyed("k3y-secret");
  services.timeout = 300ms;
  web.brave(Reply::json(401, R"({"error":"bad key"})"));
  EXPECT_EQ(search("q", services), "The search service answered with 401 Unauthorized.");
  EXPECT_TRUE(web.requests_to("/lite/").empty());  // no fallback to the lite page

  // A body that is not JSON is reported as unreadable. Valid JSON of the wrong shape, as in the
  // loop below, counts as a search without results.
  web.brave(Reply::json(200, "{not json"));
  EXPECT_THAT(search("q", services), StartsWith("The search response was unreadable \u2014 "));

  // Each body breaks the path to a usable result at another depth: no web member, no object at the
  // top, web as an array, results as an object, and a url that is a number. The failure message
  // prints the body, which tells the cases apart.
  for (const char* body : {"{}", "[]", "null", R"({"web":[]})", R"({"web":{"results":{}}})",
                           R"({"web":{"results":[{"url":5,"title":"t"}]}})"}) {
    web.brave(Reply::json(200, body));
    EXPECT_THAT(search("q", services), StartsWith("I searched the web for \"q\" but found nothing usable.")) << body;
  }

  web.brave(Reply::hang());
  EXPECT_EQ(search("q", services), "I couldn't reach the search service \u2014 timed out after 300ms.");

  // The reason in this answer comes from the failed exchange. The key was part of that request as
  // a header, and the last check makes sure it does not end up in the text.
  services.brave = closed_address();
  const std::string unreachable = search("q", services);
  EXPECT_THAT(unreachable, StartsWith("I couldn't reach the search service \u2014 "));
  EXPECT_THAT(unreachable, Not(HasSubstr("k3y-secret")));
}

// ---- read_url ----------------------------------------------------------------------------------

class ReadUrlTest : public WebToolsTest {
 protected:
  // Builds the whole expected answer: heading, text, the optional line about the rest of the page,
  // then the note. The url is the one the caller asked for, trimmed.
  std::string readable(const std::string& url, std::string_view text, bool continues = false) {
    std::string out = "Readable text from " + url + ":\n\n" + std::string(text);
    if (continues) out += "\n\n" + std::string(kContinues);
    return out + "\n\n" + std::string(kPageNote);
  }
};

TEST_F(ReadUrlTest, OnlyHttpAndHttps) {
  for (const char* url : {"ftp://example.com/", "HTTP://example.com/", "Https://example.com/", "http:/example.com",
                          "https:/x", "http:", "http:/", "", "   ", "javascript:alert(1)", "file:///etc/passwd",
                          "example.com", "//example.com"}) {
    EXPECT_EQ(read_url(url, services), "I can only open http/https links.") << url;
  }
  EXPECT_EQ(web.http().request_count(), 0u);
}

TEST_F(ReadUrlTest, HtmlPage) {
  web.page("/article", Reply::text(200, read_test_data("web/article.html"), "text/html; charset=utf-8"));
  const std::string url = web.url("/article");
  // The blanks around the link are dropped before the scheme is tested, and the heading shows the
  // trimmed link.
  EXPECT_EQ(read_url("  " + url + "\n", services), readable(url, read_test_data("web/article.txt")));
  const auto requests = web.requests_to("/article");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(kUserAgent));
}

TEST_F(ReadUrlTest, WhatCountsAsHtml) {
  // One reply and what should be read from it: the header sent, the raw bytes of the body, and the
  // text expected after decoding, removal of tags and trimming.
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  // Plain text is trimmed at its ends while inner blank lines and indents stay. A text/plain body
  // that opens with a tag after blanks is read as HTML, but JSON with tags inside its strings is
  // not. The type only has to contain "text/html", as the xhtml row shows. The iso-8859-1 byte e9
  // becomes é, and a byte that is not valid UTF-8 becomes U+FFFD.
  const std::vector<Case> cases = {
      {"text/plain", "  \n line one\n\n  line two  \n", "line one\n\n  line two"},
      {"text/plain", "\n <p>Hi &amp; bye</p>", "Hi & bye"},
      {"application/json", R"({"a":"<b>x</b> &amp;"})", R"({"a":"<b>x</b> &amp;"})"},
      {"TEXT/HTML", "Hello <b>x</b>", "Hello <b>x</b>"},  // the type test is case-sensitive
      {"application/xhtml+xml; text/html", "Hello <b>x</b>", "Hello x"},
      {"text/html; charset=iso-8859-1", "<p>caf\xe9</p>", "caf\u00e9"},
      {"text/plain", "bad \xff byte", "bad \ufffd byte"},
  };
  for (const auto& c : cases) {
    web.page("/p", Reply::text(200, c.body, c.content_type));
    EXPECT_EQ(read_url(web.url("/p"), services), readable(web.url("/p"), c.text)) << c.content_type << " " << c.body;
  }
}

TEST_F(ReadUrlTest, CutAtSixThousandCharacters) {
  const std::string url = web.url("/long");
  // Exactly 6000 characters pass whole. One more and the text is cut to 5999, not 6000. A run
  // without spaces has no word boundary to fall back to, so it is cut in the middle.
  web.page("/long", Reply::text(200, std::string(6000, 'x')));
  EXPECT_EQ(read_url(url, services), readable(url, std::string(6000, 'x')));
  web.page("/long", Reply::text(200, std::string(6001, 'x')));
  EXPECT_EQ(read_url(url, services), readable(url, std::string(5999, 'x'), true));

  // "wörd " is five characters but six bytes, so counting bytes instead of characters would cut in
  // another place. The loop ends with 3334 words, 16670 characters, well past the limit.
  std::string words;
  while (words.size() < 20000) words += "w\u00f6rd ";
  web.page("/long", Reply::text(200, words));
  const std::string answer = read_url(url, services);
  // The bound is 5999 * 6 / 5 = 7198 bytes and the loop stops at 1199 words, which are 5994
  // characters. A 1200th word would end exactly at character 5999, yet the expected text falls
  // back to the space before it.
  std::string kept;
  while (kept.size() + 6 < 5999 * 6 / 5) kept += kept.empty() ? "w\u00f6rd" : " w\u00f6rd";
  EXPECT_EQ(answer, readable(url, kept, true));
}

TEST_F(ReadUrlTest, StatusAndEmptyPages) {
  const std::string url = web.url("/p");
  web.page("/p", Reply::text(404, "gone"));
  EXPECT_EQ(read_url(url, services), "That page answered with 404 Not Found.");
  // 599 has no standard reason phrase, so a placeholder stands where other codes have their name.
  web.page("/p", Reply::text(599, "odd"));
  EXPECT_EQ(read_url(url, services), "That page answered with 599 <unknown status code>.");
  // A body of 6 MiB behind an error status must not change the answer: the status is reported, not
  // the size.
  web.page("/p", Reply::text(500, std::string(std::size_t{6} << 20, 'e')));  // held under the same cap
  EXPECT_EQ(read_url(url, services), "That page answered with 500 Internal Server Error.");
  // The third body does contain characters, but they sit in a script, which is not readable text,
  // and the rest is blank.
  for (const char* body : {"", " \n\t ", "<html><head><script>x()</script></head><body> </body></html>"}) {
    web.page("/p", Reply::text(200, body, "text/html"));
    EXPECT_EQ(read_url(url, services), "I opened that page but it had no readable text.") << body;
  }
}

TEST_F(ReadUrlTest, ExchangeFailures) {
  services.timeout = 300ms;
  const std::string url = web.url("/p");
  web.page("/p", Reply::close());
  EXPECT_THAT(read_url(url, services), StartsWith("I couldn't open that page \u2014 "));
  web.page("/p", Reply::hang());
  EXPECT_EQ(read_url(url, services), "I couldn't open that page \u2014 timed out after 300ms.");
  // The start of a paragraph has arrived, yet it is not returned as a partial page. A stall or a
  // dropped connection turns the whole read into a failure, unlike the byte cap, where the part
  // already read is kept.
  web.page("/p", Reply::streamed({{0ms, "<p>start"}}, Reply::End::hang, "text/html"));
  EXPECT_EQ(read_url(url, services), "That page was unreadable \u2014 timed out after 300ms.");
  web.page("/p", Reply::streamed({{0ms, "<p>start"}}, Reply::End::drop, "text/html"));
  EXPECT_THAT(read_url(url, services), StartsWith("That page was unreadable \u2014 "));
}

TEST_F(ReadUrlTest, FollowsRedirects) {
  Reply moved;
  moved.status = 301;
  // The Location is relative and is resolved against the old address. The heading still names the
  // link that was asked for, not the page it led to.
  moved.headers.emplace_back("Location", "/new");
  web.page("/old", moved);
  web.page("/new", Reply::text(200, "<h1>Moved here</h1>", "text/html"));
  EXPECT_EQ(read_url(web.url("/old"), services), readable(web.url("/old"), "Moved here"));
}

// The default policy: only public internet addresses, judged on the address each name resolves to.
TEST_F(ReadUrlTest, RefusesThisMachineAndPrivateNetworks) {
  // The fixture's services let the fake web on the loopback address through. Clearing this member
  // brings the default policy into force.
  services.page_peer_allowed = nullptr;
  services.timeout = 5s;
  web.page("/p", Reply::text(200, "secret"));
  const std::string port = std::to_string(web.port());
  const std::vector<std::string> urls = {
       web.url("/p"), "http://localhost:" + port + "/p", "http://LOCALHOST:" + port + "/p",
        "http://[::1]:" + port + "/p", "http://0.0.0.0:" + port + "/p", "http://2130706433:" + port + "/p",
        "http://0x7f.1:" + port + "/p", "http://[::ffff:127.0.0.1]:" + port + "/p",
        "http://169.254.169.254/latest/meta-data/", "http://10.255.255.1/", "https://192.168.0.1:8443/",
        "http://[fe80::1]/"};
  for (const auto& url : urls) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_url(url, services), kAddressRefusal) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << url;  // refused before connecting
  }
  EXPECT_EQ(web.http().request_count(), 0u);
}

TEST_F(ReadUrlTest, RedirectsAreCheckedToo) {
  // It is separate from the fake web so that its own request count shows whether a redirect got
  // through. The services in use here accept the fake web but refuse this server, though both run
  // on the same machine.
  HttpServer inner;  // a service on this machine that pages must not reach
  inner.on("/admin", [](const fakes::RecordedRequest&) { return Reply::text(200, "secret"); });
  const std::vector<std::string> targets = {inner.url("/admin"),
                                            "http://localhost:" + std::to_string(inner.port()) + "/admin"};
  for (const auto& target : targets) {
    Reply hop;
    hop.status = 302;
    hop.headers.emplace_back("Location", target);
    web.page("/hop", hop);
    EXPECT_EQ(read_url(web.url("/hop"), services), kAddressRefusal) << target;
  }
  EXPECT_EQ(inner.request_count(), 0u);
  // One request per target shows that the first hop was really fetched and the refusal came at the
  // redirect, before the second connection.
  EXPECT_EQ(web.requests_to("/hop").size(), 2u);
}

TEST_F(ReadUrlTest, HugePagesAreReadOnlyUpToTheCap) {
  // The cap is 65536 bytes and the script alone is 8 MiB, so reading stops inside the script and
  // the tail never arrives. The unfinished script must not show up as text. The remark that the
  // page continues comes from the cap here, since "Short intro" is far below the character limit.
  services.max_page_bytes = 64 << 10;
  const std::string url = web.url("/huge");
  std::string script(std::size_t{8} << 20, 'x');
  web.page("/huge", Reply::text(200, "<p>Short intro</p><script>" + script + "</script><p>tail</p>", "text/html"));
  EXPECT_EQ(read_url(url, services), readable(url, "Short intro", true));

  // Just at the cap: nothing is missing, so nothing is said to continue.
  web.page("/huge", Reply::text(200, std::string((64 << 10) - 4, ' ') + "done"));
  EXPECT_EQ(read_url(url, services), readable(url, "done"));
}

// ---- bch_price ---------------------------------------------------------------------------------

using PriceTest = WebToolsTest;

TEST_F(PriceTest, Answer) {
  // No reply is set in this test, so the figures are those the fake web serves by default.
  EXPECT_EQ(bch_price(services),
            "BCH is $312.46 USD right now (-1.23% over 24h), market cap $6.2B. (Source: CoinGecko. Tell your owner in "
            "your own words.)");
  const auto requests = web.requests_to("/api/v3/simple/price");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/api/v3/simple/price?ids=bitcoin-cash&vs_currencies=usd&include_24hr_change=true&include_market_cap=true");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(kUserAgent));
}

TEST_F(PriceTest, Bodies) {
  // Only usd is required. The change and the market cap are left out when missing, null or of
  // another type. A change of -0.0 prints as +0.00. The prices 0.125 and 0.375 are exact ties in
  // binary and go to the even digit, 0.12 and 0.38. The cap is shown in billions, so 1234567890123
  // becomes 1234.6B. No coin entry and an entry without a usable price have separate answers.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"bitcoin-cash":{"usd":300}})", "BCH is $300.00 USD right now" + std::string(kPriceSource)},
      {R"({"bitcoin-cash":{"usd":300,"usd_24h_change":0}})",
       "BCH is $300.00 USD right now (+0.00% over 24h)" + std::string(kPriceSource)},
      {R"({"bitcoin-cash":{"usd":300,"usd_24h_change":-0.0}})",
       "BCH is $300.00 USD right now (+0.00% over 24h)" + std::string(kPriceSource)},
      {R"({"bitcoin-cash":{"usd":0.125,"usd_24h_change":2.5,"usd_market_cap":1234567890123}})",
       "BCH is $0.12 USD right now (+2.50% over 24h), market cap $1234.6B" + std::string(kPriceSource)},
      {R"({"bitcoin-cash":{"usd":0.375,"usd_24h_change":"1.0","usd_market_cap":null}})",
       "BCH is $0.38 USD right now" + std::string(kPriceSource)},
      {R"({"bitcoin-cash":{"usd":1e20}})", "BCH is $100000000000000000000.00 USD right now" + std::string(kPriceSource)},
      {R"({})", "The price feed didn't return BCH."},
      {R"([])", "The price feed didn't return BCH."},
      {R"("bitcoin-cash")", "The price feed didn't return BCH."},
      {R"({"bitcoin":{"usd":1}})", "The price feed didn't return BCH."},
      {R"({"bitcoin-cash":{}})", "No USD price returned."},
      {R"({"bitcoin-cash":{"usd":"300"}})", "No USD price returned."},
      {R"({"bitcoin-cash":[300]})", "No USD price returned."},
      {R"({"bitcoin-cash":null})", "No USD price returned."},
  };
  for (const auto& [body, answer] : cases) {
    web.price(Reply::json(200, body));
    EXPECT_EQ(bch_price(services), answer) << body;
  }
}

TEST_F(PriceTest, Failures) {
  web.price(Reply::json(429, R"({"status":{"error_code":429}})"));
  EXPECT_EQ(bch_price(services), "The price feed answered with 429 Too Many Requests.");
  web.price(Reply::json(200, "<html>maintenance</html>"));
  const std::string unreadable = bch_price(services);
  EXPECT_THAT(unreadable, StartsWith("The price response was unreadable \u2014 "));
  EXPECT_THAT(unreadable, EndsWith("."));
  // One byte over the limit. A body of blanks would also fail as JSON, so the exact message is
  // needed to show that the size was what stopped it.
  web.price(Reply::json(200, std::string(kMaxServiceBytes + 1, ' ')));
  EXPECT_EQ(bch_price(services), "The price response was unreadable \u2014 reply larger than 4194304 bytes.");
  services.coingecko = closed_address();
  EXPECT_THAT(bch_price(services), StartsWith("I couldn't reach the price feed \u2014 "));
}

}  // namespace
}  // namespace dozez::web

/*
 * Pins down, through fixed tables of input and expected output, how chat turns become provider
 * messages, how a mind's settings become a request address and headers, and how failures are put
 * into words. The tests move from turn lists through JSON messages and endpoints to error texts,
 * and nearly all of them call plain functions directly with no network. Only the context-size test
 * depends on outside state, an environment variable that a scoped helper sets for each case.
 * Several comparisons are on dumped JSON, so key order is part of what they check.
 */
#include "llm/mind.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/failure.hpp"
#include "support/scoped_env.hpp"

namespace dozez::llm {
namespace {

using dozez::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// Taking const char* pairs keeps the tables below short; push_back builds a ChatTurn from each
// pair in list order, duplicates and empty contents included.
std::vector<ChatTurn> turns(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<ChatTurn> out;
  for (const auto& [role, content] : list) out.push_back({role, content});
  return out;
}

struct NormalizeCase {
  const char* name;
  std::vector<ChatTurn> in;
  std::vector<ChatTurn> out;
};

// Neighbours with the same role are joined with one line feed, and assistant turns at the front
// are removed. The join does not look at the content, so "a" followed by "" becomes "a\n". Roles
// are matched by exact spelling, so "User" does not merge with "user" and a leading "Assistant"
// survives. A list holding only assistant turns comes out empty.
TEST(NormalizeTurns, MergesNeighboursAndDropsLeadingAssistantTurns) {
  const std::vector<NormalizeCase> cases = {
      {"merge both roles", turns({{"user", "a"}, {"user", "b"}, {"assistant", "c"}, {"assistant", "d"}}),
       turns({{"user", "a\nb"}, {"assistant", "c\nd"}})},
      {"leading assistant dropped", turns({{"assistant", "x"}, {"user", "y"}}), turns({{"user", "y"}})},
      {"only assistants", turns({{"assistant", "x"}, {"assistant", "z"}}), {}},
      {"empty merged keeps its line feed", turns({{"user", "a"}, {"user", ""}}), turns({{"user", "a\n"}})},
      {"roles compared exactly", turns({{"user", "a"}, {"User", "b"}}), turns({{"user", "a"}, {"User", "b"}})},
      {"other-case assistant stays first", turns({{"Assistant", "x"}, {"user", "y"}}),
       turns({{"Assistant", "x"}, {"user", "y"}})},
      {"merged leading assistants drop whole", turns({{"assistant", "x"}, {"assistant", "y"}, {"user", "z"}}),
       turns({{"user", "z"}})},
      {"contents untouched", turns({{"user", "  a "}, {"assistant", ""}, {"user", "\n"}}),
       turns({{"user", "  a "}, {"assistant", ""}, {"user", "\n"}})},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) {
    // The call gets a copy, so the second check can compare it with the untouched table row and
    // catch a change made in place.
    const std::vector<ChatTurn> input = c.in;
    EXPECT_EQ(normalize_turns(input), c.out) << c.name;
    EXPECT_EQ(input, c.in) << c.name << ": the input must not change";
  }
}

TEST(TurnMessages, AllFormsGiveTheSameMessageValues) {
  const auto list = turns({{"assistant", "hi"}, {"user", "a"}, {"user", "b"}});
  const auto values = turn_message_values(list);
  // nlohmann::json keeps object keys sorted, which is why "content" stands before "role" in every
  // expected string whatever order the code sets them in.
  EXPECT_EQ(values.dump(),
            R"([{"content":"hi","role":"assistant"},{"content":"a","role":"user"},{"content":"b","role":"user"}])");
  EXPECT_EQ(turn_values(list), values);

  // The nested braces matter: the outer pair lists the array's elements and the inner ones form a
  // single object from two key-value pairs. The starting array must stay in front of the turns
  // added to it.
  nlohmann::json start = nlohmann::json::array({{{"content", "s"}, {"role", "system"}}});
  EXPECT_EQ(message_values(list, start).dump(),
            R"([{"content":"s","role":"system"},{"content":"hi","role":"assistant"},)"
            R"({"content":"a","role":"user"},{"content":"b","role":"user"}])");

  // Unlike the forms above, this one normalizes first: the leading "hi" goes, and "a" and "b"
  // become one message.
  EXPECT_EQ(normalized_messages(list).dump(), R"([{"content":"a\nb","role":"user"}])");
}

struct EndpointCase {
  MindConfig mind;
  std::string url;
  http_client::ClientHeaders headers;
};

// Provider names are matched exactly, and whatever matches neither special name, such as "OLLAMA"
// or "", is treated as OpenAI-style. An empty key is still sent as an empty x-api-key for
// anthropic, while the OpenAI style leaves out Authorization altogether. For ollama the key is
// ignored even when it is set.
TEST(ChatEndpoint, AddressAndHeadersFollowTheProvider) {
  const std::vector<EndpointCase> cases = {
      {{"anthropic", "https://api.example.com/", "k1", "m"},
       "https://api.example.com/v1/messages",
       {{"x-api-key", "k1"}, {"anthropic-version", "2023-06-01"}}},
      {{"anthropic", "https://api.example.com", "", "m"},
       "https://api.example.com/v1/messages",
       {{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}}},
      {{"ollama", "http://127.0.0.1:11434/v1/", "ignored", "m"}, "http://127.0.0.1:11434/api/chat", {}},
      {{"openai", "https://x.example/v1///", "sk-1", "m"},
       "https://x.example/v1/chat/completions",
       {{"Authorization", "Bearer sk-1"}}},
      {{"openai", "https://x.example/v1", "", "m"}, "https://x.example/v1/chat/completions", {}},
      {{"Anthropic", "https://x.example", "k", "m"},
       "https://x.example/chat/completions",
       {{"Authorization", "Bearer k"}}},
      {{"OLLAMA", "https://x.example", "", "m"}, "https://x.example/chat/completions", {}},
      {{"", "https://x.example", "", "m"}, "https://x.example/chat/completions", {}},
  };
  for (const auto& c : cases) {
    const Endpoint e = chat_endpoint(c.mind);
    EXPECT_EQ(e.url, c.url) << c.mind.provider << " " << c.mind.baseUrl;
    // The sizes must match before the loop indexes e.headers by the expected count; ASSERT ends
    // the test here instead of reading past the end.
    ASSERT_EQ(e.headers.size(), c.headers.size()) << c.mind.provider << " " << c.mind.baseUrl;
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(e.headers[i].name, c.headers[i].name);
      EXPECT_EQ(e.headers[i].value, c.headers[i].value);
    }
  }
  EXPECT_EQ(wire_format("anthropic"), WireFormat::anthropic);
  EXPECT_EQ(wire_format("ollama"), WireFormat::ollama);
  EXPECT_EQ(wire_format("ollama "), WireFormat::openai);
}

TEST(OllamaRoot, StripsSlashesAndOneTrailingV1) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:11434", "http://h:11434"},
      {"http://h:11434/", "http://h:11434"},
      {"http://h:11434/v1", "http://h:11434"},
      {"http://h:11434/v1/", "http://h:11434"},
      {"http://h:11434/v1///", "http://h:11434"},
      {"http://h:11434/v1/v1", "http://h:11434/v1"},
      {"http://h:11434//v1", "http://h:11434/"},
      {"http://h:11434/api/v10", "http://h:11434/api/v10"},
      {"", ""},
      {"/v1", ""},
      {"/v1/", ""},
      {"v1", "v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ollama_root(in), out) << in;

  // The chat address keeps the slash left before a removed "/v1".
  EXPECT_EQ(chat_endpoint({"ollama", "http://h:11434//v1", "", "m"}).url, "http://h:11434//api/chat");
}

// The whole value must be decimal digits with at most one leading plus; anything else gives 8192.
// The largest 64-bit number is accepted and one more falls back instead of wrapping. Zero is a
// valid setting, not a request for the default.
TEST(OllamaOptions, ContextSizeFromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 8192},
      {"16384", 16384},
      {"+4096", 4096},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 8192},
      {"99999999999999999999999", 8192},
      {" 4096", 8192},
      {"4096 ", 8192},
      {"-1", 8192},
      {"4k", 8192},
      {"+", 8192},
      {"", 8192},
      {"++1", 8192},
      {"\xff", 8192},
  };
  for (const auto& [value, expected] : cases) {
    // A new scope per case means the function has to read the variable on each call; a value
    // cached from the first case would fail the second.
    ScopedEnv env("VESKS_OLLAMA_NUM_CTX", value);
    EXPECT_EQ(ollama_num_ctx(), expected) << value.value_or("<unset>");
    EXPECT_EQ(ollama_options(), nlohmann::json({{"num_ctx", expected}})) << value.value_or("<unset>");
  }
  ScopedEnv env("VESKS_OLLAMA_NUM_CTX", "16384");
  EXPECT_EQ(ollama_options().dump(), R"({"num_ctx":16384})");
}

// The result points into the document itself, as the empty pointer returning &v shows, and a path
// that is malformed or leads nowhere gives null. In "/a~1b/m~0n", ~1 stands for a slash and ~0 for
// a tilde, so the keys are "a/b" and "m~n". "/" names the empty key. Digits are an index in an
// array but a plain key in an object, and an index with a leading zero, as in "00", is refused.
TEST(FindPointer, FollowsRfc6901) {
  const auto v = nlohmann::json::parse(
      R"({"choices":[{"delta":{"content":"x"}}],"a/b":{"m~n":1},"obj":{"0":"zero"},"": 5})");
  ASSERT_NE(find_pointer(v, "/choices/0/delta/content"), nullptr);
  EXPECT_EQ(*find_pointer(v, "/choices/0/delta/content"), "x");
  EXPECT_EQ(*find_pointer(v, "/a~1b/m~0n"), 1);
  EXPECT_EQ(*find_pointer(v, "/obj/0"), "zero");
  EXPECT_EQ(*find_pointer(v, "/"), 5);
  EXPECT_EQ(find_pointer(v, ""), &v);
  EXPECT_EQ(find_pointer(v, "/choices/1/delta"), nullptr);
  EXPECT_EQ(find_pointer(v, "/choices/00/delta"), nullptr);
  EXPECT_EQ(find_pointer(v, "/choices/-"), nullptr);
  EXPECT_EQ(find_pointer(v, "/choices/0/delta/content/more"), nullptr);
  EXPECT_EQ(find_pointer(v, "choices"), nullptr);
  EXPECT_EQ(find_pointer(v, "/a~2b"), nullptr);
}

TEST(FailureTexts, StatusLineAndExcerpt) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");

  // The excerpt stops at 200 characters, so the last 100 of these 300 are dropped with no mark of
  // the cut.
  const std::string body(300, 'e');
  EXPECT_EQ(answered_text("openai", 500, body, ""), "openai answered 500 Internal Server Error: " + body.substr(0, 200));

  // Characters, not bytes: 250 two-byte characters are cut at 200 characters (400 bytes).
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "é";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "é";
  EXPECT_EQ(answered_text("p", 429, wide, ""), "p answered 429 Too Many Requests: " + expected);

  // A body that is not UTF-8 is read as text with replacement characters.
  EXPECT_EQ(answered_text("p", 502, "a\xff", ""), "p answered 502 Bad Gateway: a\xEF\xBF\xBD");
  EXPECT_EQ(answered_text("p", 503, "", ""), "p answered 503 Service Unavailable: ");
}

TEST(FailureTexts, AnApiKeyQuotedBackByTheProviderIsHidden) {
  const std::string key = "sk-live-0123456789abcdef";
  EXPECT_EQ(answered_text("openai", 401, "Incorrect API key provided: " + key + ".", key),
            "openai answered 401 Unauthorized: Incorrect API key provided: ***.");
  // A key that straddles the cut is hidden before cutting, so not even its start shows.
  const std::string body = std::string(190, 'x') + key + " tail";
  // Cutting first would leave 190 x's and the key's first ten characters. Hiding first gives 190 +
  // 3 + 5 = 198 characters, so the whole text fits under the limit.
  const std::string text = answered_text("openai", 401, body, key);
  EXPECT_THAT(text, Not(HasSubstr("sk-live")));
  EXPECT_THAT(text, HasSubstr(std::string(190, 'x') + "***"));

  // Status 0 means no answer arrived, so the error's own message is shown, with the key hidden
  // there too. With a status present, as in the second error, the text reports the status with an
  // empty body and leaves "transfer closed" out.
  http_client::Error error{http_client::ErrorKind::connect, "could not connect with " + key, 0};
  EXPECT_EQ(request_failure_text("x", error, key), "cannot reach x: could not connect with ***");
  http_client::Error broken_body{http_client::ErrorKind::broken, "transfer closed", 503};
  EXPECT_EQ(request_failure_text("x", broken_body, key), "x answered 503 Service Unavailable: ");
}

}  // namespace
}  // namespace dozez::llm

/*
 * Drives chat_stream against a fake model server and checks the request it sends, the pieces it
 * queues and the reply or error text it returns. A test sets the server's answer, makes the call,
 * then compares the Outcome. The fixture's run() calls on the test's own thread while a second
 * thread drains the token queue, because a full queue holds the call up. An answer stays in force
 * until the next one replaces it, and recorded requests add up until they are cleared. The last
 * three tests build the queue by hand, since they need it closed, left unread or released by a
 * stop.
 */
#include "llm/chat_stream.hpp"

#include <cstdlib>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/model_server.hpp"

namespace dozez::llm {
namespace {

using fakes::FakeModelServer;
using fakes::Reply;
using fakes::WireForm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Tests search error texts for this exact string, so it has to be one that could not turn up there
// by chance.
constexpr const char* kKey = "sk-secret-7f3a9c";

// What one call gave. The pieces are in queue order with empty ones included, and they can be
// present although result holds an error, as after a stall.
struct Outcome {
  std::expected<std::string, std::string> result;
  std::vector<std::string> pieces;
  Millis took{0};
};

// Pairs the framing the fake server writes with the provider name that makes chat_stream expect
// it. A test that wants a mismatch sets the two apart by hand.
struct Form {
  WireForm wire;
  const char* provider;
};

const Form kForms[] = {
    {WireForm::anthropic, "anthropic"},
    {WireForm::openai, "openai"},
    {WireForm::ollama, "ollama"},
};

// Limits short enough for tests; the texts then name these values.
StreamLimits short_limits() { return StreamLimits{Millis{400}, Millis{1500}, Millis{400}}; }

class ChatStreamTest : public ::testing::Test {
 protected:
  // The variable overrides num_ctx in Ollama requests. One test below sets it and leaves it set,
  // so it is cleared before every test; otherwise the 8192 expected elsewhere would depend on the
  // order of the tests or on the developer's shell.
  void SetUp() override { ::unsetenv("VESKS_OLLAMA_NUM_CTX"); }

  FakeModelServer server;

  // Points the config at this fixture's server. Tests for unreachable or malformed addresses
  // overwrite baseUrl afterwards.
  MindConfig mind(std::string provider, std::string key = kKey) const {
    return MindConfig{std::move(provider), server.base_url(), std::move(key), "model-1"};
  }

  // Runs one call while a consumer drains the queue, as the token forwarder does.
  Outcome run(const MindConfig& m, std::vector<ChatTurn> turns = {{"user", "hi"}}, StreamOptions options = {}) {
    // Swaps in the short limits when first_answer still has its default value. The other two
    // limits are not looked at, so a test that wants its own limits must change first_answer too,
    // or all three are replaced.
    if (options.limits.first_answer == StreamLimits{}.first_answer) options.limits = short_limits();
    auto [sender, receiver] = token_queue();
    // The consumer has to run alongside the call: the queue has limited room, and a reply with
    // more pieces than fit would block chat_stream for good if reading began only afterwards. Its
    // loop ends when receive() gives nothing more, which happens once the sender is gone.
    auto consumer = std::async(std::launch::async, [r = std::move(receiver)]() mutable {
      std::vector<std::string> got;
      while (auto piece = r.receive()) got.push_back(std::move(*piece));
      return got;
    });
    const auto start = Clock::now();
    // The sender is moved into the call, so nothing out here keeps the queue open. If this
    // function held on to it, consumer.get() below would wait for ever.
    Outcome out{chat_stream(m, "Be kind.", turns, std::move(sender), options), {}, {}};
    // Taken before consumer.get(), so the time covers the call and not the draining of the queue.
    out.took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    out.pieces = consumer.get();
    return out;
  }
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The pieces a form's own framing adds around the text pieces.
std::vector<std::string> framed(WireForm form, std::vector<std::string> pieces) {
  // Comparisons of the queue have to count these empty pieces. For example {"Hel", "lo"} becomes
  // {"", "Hel", "lo"} for openai and {"Hel", "lo", ""} for ollama, while anthropic adds none. The
  // joined reply is the same in all three.
  if (form == WireForm::openai) pieces.insert(pieces.begin(), "");  // the role-only first delta
  if (form == WireForm::ollama) pieces.push_back("");               // the "done" object's empty content
  return pieces;
}

// Compares whole bodies as text, so key order and spacing count as well. The reply is in the
// openai framing for every case and run()'s outcome is dropped, because only the recorded request
// matters here.
TEST_F(ChatStreamTest, SendsTheExactRequestOfEachProvider) {
  server.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"ok"}));
  // These turns exercise the clean-up before sending: the leading assistant turn is dropped, the
  // two user turns in a row become one joined by a line feed, and the closing assistant turn
  // stays.
  const std::vector<ChatTurn> turns = {{"assistant", "earlier"}, {"user", "a"}, {"user", "b"}, {"assistant", "c"}};
  // Ends with the bracket that closes the array, while the cases below supply the opening one. The
  // \n is a JSON escape inside a raw string, not a line feed. The system message ends in a comma
  // so that it can go in front.
  const std::string messages = R"({"content":"a\nb","role":"user"},{"content":"c","role":"assistant"}])";
  const std::string system_message = R"({"content":"Be kind.","role":"system"},)";

  struct Expect {
    MindConfig mind;
    std::string path;
    std::string body;
    // std::nullopt demands that the header is absent, while "" demands that it is sent with an
    // empty value. Anthropic with an empty key sends an empty x-api-key, whereas the openai form
    // then leaves Authorization out.
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  };
  // The base addresses vary on purpose. Trailing slashes are dropped, so "/" and "///" lead to the
  // same path as none, and for ollama a "/v1/" ending goes as well, giving /api/chat and not
  // /v1/api/chat. Provider names are matched with their letter case: "Ollama" gets the openai
  // form.
  const std::vector<Expect> cases = {
      {{"anthropic", server.base_url("/"), kKey, "claude-x"},
       "/v1/messages",
       R"({"max_tokens":1024,"messages":[)" + messages + R"(,"model":"claude-x","stream":true,"system":"Be kind."})",
       {{"x-api-key", kKey}, {"anthropic-version", "2023-06-01"}, {"Authorization", std::nullopt}}},
      {{"anthropic", server.base_url(), "", "claude-x"},
       "/v1/messages",
       R"({"max_tokens":1024,"messages":[)" + messages + R"(,"model":"claude-x","stream":true,"system":"Be kind."})",
       {{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}}},
      {{"ollama", server.base_url("/v1/"), kKey, "llama"},
       "/api/chat",
       R"({"messages":[)" + system_message + messages + R"(,"model":"llama","options":{"num_ctx":8192},"stream":true})",
       {{"Authorization", std::nullopt}, {"x-api-key", std::nullopt}}},
      {{"groq", server.base_url("///"), kKey, "gpt"},
       "/chat/completions",
       R"({"messages":[)" + system_message + messages + R"(,"model":"gpt","stream":true})",
       {{"Authorization", std::string("Bearer ") + kKey}, {"x-api-key", std::nullopt}}},
      {{"Ollama", server.base_url(), "", "gpt"},
       "/chat/completions",
       R"({"messages":[)" + system_message + messages + R"(,"model":"gpt","stream":true})",
       {{"Authorization", std::nullopt}}},
  };
  for (const auto& c : cases) {
    // Without this the requests of earlier cases would still be listed and the count of one below
    // would fail from the second case on.
    server.http().clear_requests();
    run(c.mind, turns);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.mind.provider;
    const auto& req = requests.front();
    EXPECT_EQ(req.method, "POST") << c.mind.provider;
    EXPECT_EQ(req.target, c.path) << c.mind.provider;
    EXPECT_EQ(req.body, c.body) << c.mind.provider;
    EXPECT_EQ(req.header("content-type"), "application/json") << c.mind.provider;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(req.header(name), value) << c.mind.provider << " " << name;
  }
}

// Builds the body directly, with no server involved. An empty system text and an empty list of
// turns are still written out: as a system message for ollama, as a top-level field beside an
// empty messages array for anthropic.
TEST_F(ChatStreamTest, SystemMessageAndOllamaContextSizeAreAlwaysSent) {
  ::setenv("VESKS_OLLAMA_NUM_CTX", "+4096", 1);
  // "+4096" has to come out as the number 4096, so a leading plus sign is accepted in the
  // variable.
  const auto body = stream_request_body({"ollama", "", "", "m"}, "", std::vector<ChatTurn>{});
  EXPECT_EQ(body.dump(), R"({"messages":[{"content":"","role":"system"}],"model":"m","options":{"num_ctx":4096},"stream":true})");
  EXPECT_EQ(stream_request_body({"anthropic", "", "", "m"}, "", std::vector<ChatTurn>{}).dump(),
            R"({"max_tokens":1024,"messages":[],"model":"m","stream":true,"system":""})");
}

// Checks the joined reply and the queue separately: a call that merged or reordered pieces on the
// queue could still return the right text.
TEST_F(ChatStreamTest, StreamsEachProvidersReplyPieceByPieceInOrder) {
  const std::vector<std::string> pieces = {"Hel", "lo", ", wörld", " ✓"};
  for (const auto& form : kForms) {
    server.answer(fakes::stream_reply(form.wire, pieces));
    const Outcome out = run(mind(form.provider));
    ASSERT_TRUE(out.result) << form.provider << ": " << out.result.error();
    EXPECT_EQ(*out.result, "Hello, wörld ✓") << form.provider;
    // framed() adds the empty piece that the openai and ollama framings bring with them.
    EXPECT_EQ(out.pieces, framed(form.wire, pieces)) << form.provider;
  }
}

TEST_F(ChatStreamTest, OpenAiRoleDeltaGivesAnEmptyFirstPiece) {
  // The events are written out by hand, so this test pins the wire format without relying on the
  // fake's own openai framing.
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
      "data: [DONE]\n\n";
  // A chunk size equal to the body's length sends everything at once, so three pieces have to come
  // out of a single network chunk.
  server.answer(fakes::stream_reply(WireForm::openai, fakes::split_every(body, body.size())));
  const Outcome out = run(mind("openai"));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, "Hello");
  EXPECT_THAT(out.pieces, ElementsAre("", "Hel", "lo"));
}

// A character cut between two network chunks must arrive whole: the reply ends up in the signed
// memory log, where a replacement character would stay for ever.
TEST_F(ChatStreamTest, ChunksCutAnywhereEvenInsideACharacterGiveTheSameReply) {
  // The pieces mix characters of two bytes (ü), three bytes (— and 日) and four bytes (🙂), so the
  // cuts below fall at different depths inside a character.
  const std::vector<std::string> pieces = {"Grüße ", "— naïve ", "日本語 ", "🙂 done"};
  const std::string expected = "Grüße — naïve 日本語 🙂 done";
  for (const auto& form : kForms) {
    const std::string body = fakes::stream_body(form.wire, pieces);
    // Every byte its own chunk.
    server.answer(fakes::stream_reply(form.wire, fakes::split_every(body, 1, Millis{0})));
    Outcome out = run(mind(form.provider));
    ASSERT_TRUE(out.result) << form.provider << ": " << out.result.error();
    EXPECT_EQ(*out.result, expected) << form.provider;
    // The pieces follow the provider's events and not the network chunks: a body sent byte by byte
    // still gives the same few pieces.
    EXPECT_EQ(out.pieces, framed(form.wire, pieces)) << form.provider;

    // Cuts inside each multi-byte character, with pauses so every chunk arrives on its own.
    std::vector<std::size_t> cuts;
    for (const std::string_view ch : {"ü", "—", "日", "🙂"}) {
      const auto at = body.find(ch);
      ASSERT_NE(at, std::string::npos);
      // One byte past the start is inside each of these characters. The second cut is left out for
      // ü, which has two bytes: at + 2 would fall behind it and split nothing. The characters are
      // listed in the order they have in the body, so the cuts come out ascending.
      cuts.push_back(at + 1);
      if (ch.size() > 2) cuts.push_back(at + 2);
    }
    server.answer(fakes::stream_reply(form.wire, fakes::split_at(body, cuts, Millis{15})));
    out = run(mind(form.provider));
    ASSERT_TRUE(out.result) << form.provider << ": " << out.result.error();
    EXPECT_EQ(*out.result, expected) << form.provider;
    // The bytes are the replacement character in UTF-8. The comparison above would fail too, but
    // this one names the fault.
    EXPECT_THAT(*out.result, Not(HasSubstr("\xEF\xBF\xBD"))) << form.provider;
  }
}

TEST_F(ChatStreamTest, OllamaLineSplitAcrossChunksCountsOnceAndAnUnterminatedLastLineIsLost) {
  const std::string first = fakes::piece_event(WireForm::ollama, "one ");
  const std::string second = fakes::piece_event(WireForm::ollama, "two");
  std::string last = fakes::piece_event(WireForm::ollama, " three");
  // For Ollama the line feed is what completes a line, so the object stays unfinished in the
  // buffer although its JSON is whole.
  last.pop_back();  // no final line feed
  const std::string body = first + second + last;
  // Cuts the first line in its middle and the second one three bytes in, so the middle chunk holds
  // the end of one line and the start of the next.
  server.answer(fakes::stream_reply(WireForm::ollama, fakes::split_at(body, {first.size() / 2, first.size() + 3})));
  const Outcome out = run(mind("ollama"));
  ASSERT_TRUE(out.result) << out.result.error();
  // The lost last line is no failure: the call succeeds with what came before it. There is no
  // empty piece at the end either, because this body has no "done" object.
  EXPECT_EQ(*out.result, "one two");
  EXPECT_THAT(out.pieces, ElementsAre("one ", "two"));
}

TEST_F(ChatStreamTest, LinesThatAreNotDataLinesOrCarryNoTextAreIgnored) {
  // Three lines count: the indented one ending in spaces and a carriage return, the one with two
  // spaces after the colon, and the one after [DONE], which does not end the reading. They give
  // "kept" + " too" + "!". The others lack the exact "data: " prefix, valid JSON or a text that is
  // a string.
  const std::string body =
      ": a comment\n"
      "event: content_block_delta\n"
      "data:{\"delta\":{\"text\":\"no space\"}}\n"
      "Data: {\"delta\":{\"text\":\"capital\"}}\n"
      "data: not json\n"
      "data: {\"delta\":{\"text\":42}}\n"
      "data: {\"delta\":{\"type\":\"text_delta\"}}\n"
      "  data: {\"delta\":{\"text\":\"kept\"}}  \r\n"
      "data:  {\"delta\":{\"text\":\" too\"}}\n"
      "data: [DONE]\n"
      "data: {\"delta\":{\"text\":\"!\"}}\n";
  // Seven bytes are shorter than any of these lines, so each one has to be put together from
  // several chunks.
  server.answer(fakes::stream_reply(WireForm::anthropic, fakes::split_every(body, 7)));
  const Outcome out = run(mind("anthropic"));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, "kept too!");
}

// White space counts as text: it is neither trimmed nor taken for the empty reply that the next
// test describes.
TEST_F(ChatStreamTest, WhiteSpaceReplyIsReturnedAsIs) {
  server.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{" ", "\n\t"}));
  const Outcome out = run(mind("openai"));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, " \n\t");
}

// A 200 answer without text is an error, whatever the reason. The provider's own message, such as
// "Overloaded" here, does not get into the error text, which names the provider as the config
// spells it.
TEST_F(ChatStreamTest, NoTextInTheStreamIsTheEmptyReplyFailure) {
  // An Anthropic stream with an error event and no text before it.
  const std::string anthropic =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
  server.answer(fakes::stream_reply(WireForm::anthropic, fakes::split_every(anthropic, 11)));
  Outcome out = run(mind("anthropic"));
  EXPECT_EQ(out.result, std::unexpected(std::string("anthropic returned an empty reply")));

  // Server-sent events under the "ollama" provider: no line parses as JSON.
  server.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{"lost"}));
  out = run(mind("ollama"));
  EXPECT_EQ(out.result, std::unexpected(std::string("ollama returned an empty reply")));

  // Only empty pieces: they are queued, but the reply is still empty.
  server.answer(fakes::stream_reply(WireForm::openai, std::vector<std::string>{}));
  out = run(mind("openai"));
  EXPECT_EQ(out.result, std::unexpected(std::string("openai returned an empty reply")));
  // The one piece is the role-only delta. It shows that emptiness is judged by the joined text and
  // not by the number of queued pieces.
  EXPECT_THAT(out.pieces, ElementsAre(""));

  // An empty 200 body.
  server.answer(Reply::text(200, ""));
  out = run(mind("groq"));
  EXPECT_EQ(out.result, std::unexpected(std::string("groq returned an empty reply")));
}

TEST_F(ChatStreamTest, ErrorStatusQuotesTheFirst200CharactersWithoutQueueingAnything) {
  // The text before the x's has 18 characters, so the excerpt is those 18 and 182 of the 300 x's.
  // The rest, with the closing quote and brace, is cut off.
  const std::string body = R"({"error":"bad key )" + std::string(300, 'x') + "\"}";
  server.answer(fakes::error_reply(401, body));
  Outcome out = run(mind("anthropic"));
  EXPECT_EQ(out.result, std::unexpected("anthropic answered 401 Unauthorized: " + body.substr(0, 200)));
  EXPECT_THAT(out.pieces, IsEmpty());

  // A status code without a known name still gives a complete line, with a placeholder where the
  // name would stand.
  server.answer(fakes::error_reply(599, "odd"));
  out = run(mind("openai"));
  EXPECT_EQ(out.result, std::unexpected(std::string("openai answered 599 <unknown status code>: odd")));

  // The error body arrives in pieces: it is still read to its end.
  auto chunked = fakes::error_reply(503, "");
  // The 21 characters go out as five parts of four and one of a single character. An excerpt taken
  // from the first part alone would read "over".
  chunked.parts = fakes::split_every("overloaded, try later", 4);
  chunked.end = Reply::End::finish;
  server.answer(chunked);
  out = run(mind("ollama"));
  EXPECT_EQ(out.result, std::unexpected(std::string("ollama answered 503 Service Unavailable: overloaded, try later")));
}

// The text that did arrive is discarded along with the unfinished body, so "partial" is missing
// from the error. The status is still reported, and the call does not turn into a stall error.
TEST_F(ChatStreamTest, ErrorBodyThatNeverEndsGivesAnEmptyExcerptAfterTheSilenceLimit) {
  server.answer(fakes::error_reply(500, "partial", /*body_never_ends=*/true));
  const Outcome out = run(mind("openai"));
  EXPECT_EQ(out.result, std::unexpected(std::string("openai answered 500 Internal Server Error: ")));
  EXPECT_LT(out.took, 5s);
}

// The key is replaced by *** before the excerpt goes into the error. This holds for ollama as
// well, although no key is sent to it.
TEST_F(ChatStreamTest, AnApiKeyEchoedByTheProviderNeverReachesTheErrorText) {
  server.answer(fakes::error_reply(401, std::string("{\"error\":\"invalid key ") + kKey + "\"}"));
  for (const auto& form : kForms) {
    const Outcome out = run(mind(form.provider));
    ASSERT_FALSE(out.result);
    EXPECT_THAT(out.result.error(), Not(HasSubstr(kKey))) << form.provider;
    EXPECT_THAT(out.result.error(), HasSubstr("invalid key ***")) << form.provider;
  }
}

// The same delay of 800 ms lies between the two limits: past the 400 ms that hold for openai,
// within the 1500 ms that hold for ollama.
TEST_F(ChatStreamTest, FirstAnswerLimitDependsOnTheProvider) {
  Reply slow = fakes::stream_reply(WireForm::openai, std::vector<std::string>{"late"});
  slow.head_delay = 800ms;
  server.answer(slow);
  Outcome out = run(mind("openai"));
  EXPECT_EQ(out.result, std::unexpected(std::string("openai didn't answer within 0.4s")));
  // Less than the server's delay, so the call gave up on its own and did not wait for the late
  // head.
  EXPECT_LT(out.took, 800ms);

  // Ollama may take much longer to answer (a cold model load) and is still heard.
  slow = fakes::stream_reply(WireForm::ollama, std::vector<std::string>{"late"});
  slow.head_delay = 800ms;
  server.answer(slow);
  out = run(mind("ollama"));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, "late");

  server.answer(Reply::hang());
  out = run(mind("ollama"));
  EXPECT_EQ(out.result,
            std::unexpected(std::string(
                "ollama didn't answer within 1.5s — even a cold model load should fit; is Ollama running?")));
}

// A whole number of seconds is written without decimals: 1000 ms reads "1s", while 400 ms reads
// "0.4s" in the tests above.
TEST_F(ChatStreamTest, FirstAnswerTextNamesWholeSeconds) {
  server.answer(Reply::hang());
  StreamOptions options;
  options.limits = {Millis{1000}, Millis{1000}, Millis{1000}};
  const Outcome out = run(mind("anthropic"), {{"user", "hi"}}, options);
  EXPECT_EQ(out.result, std::unexpected(std::string("anthropic didn't answer within 1s")));
}

TEST_F(ChatStreamTest, SilenceMidReplyIsAStallAndQueuedPiecesStay) {
  // "[DONE]" does not end the reply; only the end of the body does.
  auto parts = fakes::stream_reply(WireForm::openai, std::vector<std::string>{"Hel", "lo"}).parts;
  // The parts are sent in full and then the connection stays open without a byte, so the 0.4 s
  // silence limit ends the call.
  server.answer(fakes::stream_reply(WireForm::openai, std::move(parts), Reply::End::hang));
  Outcome out = run(mind("openai"));
  EXPECT_EQ(out.result, std::unexpected(std::string("openai stalled mid-reply (no data for 0.4s)")));
  EXPECT_THAT(out.pieces, ElementsAre("", "Hel", "lo"));

  // The limit measures silence between chunks, not the length of the reply.
  std::vector<Reply::Part> slow;
  // Six pieces 150 ms apart take about 900 ms, more than twice the 400 ms limit, while no single
  // gap comes near it.
  for (int i = 0; i < 6; ++i) slow.push_back({Millis{150}, fakes::piece_event(WireForm::ollama, "x")});
  server.answer(fakes::stream_reply(WireForm::ollama, std::move(slow)));
  out = run(mind("ollama"));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(*out.result, "xxxxxx");
  EXPECT_GT(out.took, 800ms);
}

TEST_F(ChatStreamTest, ABodyThatBreaksOffIsAStreamBreak) {
  // The connection is dropped after one complete event. That event is delivered, yet the call
  // fails, because a reply cut short must not pass for a whole one.
  std::vector<Reply::Part> parts = {{Millis{5}, fakes::piece_event(WireForm::anthropic, "partial")}};
  server.answer(fakes::stream_reply(WireForm::anthropic, std::move(parts), Reply::End::drop));
  const Outcome out = run(mind("anthropic"));
  ASSERT_FALSE(out.result);
  EXPECT_THAT(out.result.error(), StartsWith("stream broke: "));
  EXPECT_THAT(out.pieces, ElementsAre("partial"));
}

TEST_F(ChatStreamTest, NoResponseIsCannotReachAndNeverCarriesTheKey) {
  // The server takes the request and closes without answering. This is the one request that the
  // count at the end of the test expects.
  server.answer(Reply::close());
  Outcome out = run(mind("groq"));
  ASSERT_FALSE(out.result);
  EXPECT_THAT(out.result.error(), StartsWith("cannot reach groq: "));

  // A server that was started and stopped again leaves an address that is well formed but has no
  // listener any more.
  const std::string closed_base = [] {
    FakeModelServer gone;
    std::string base = gone.base_url();
    gone.stop();
    return base;
  }();
  for (const auto& form : kForms) {
    MindConfig m = mind(form.provider);
    m.baseUrl = closed_base;
    out = run(m);
    ASSERT_FALSE(out.result) << form.provider;
    EXPECT_THAT(out.result.error(), StartsWith(std::string("cannot reach ") + form.provider + ": "));
    EXPECT_THAT(out.result.error(), Not(HasSubstr(kKey)));
  }

  // An empty or malformed base address, and a key that cannot be a header value.
  for (const std::string base : {"", "not a url", "ftp://127.0.0.1:1"}) {
    MindConfig m = mind("openai");
    m.baseUrl = base;
    // These addresses fail before anything is sent, and they are reported with the same wording as
    // a connection that fails.
    out = run(m);
    ASSERT_FALSE(out.result) << base;
    EXPECT_THAT(out.result.error(), StartsWith("cannot reach openai: ")) << base;
  }
  for (const auto& form : kForms) {
    if (form.wire == WireForm::ollama) continue;  // no key is sent to Ollama
    // A carriage return and line feed end a header line, so the rest would become a header of its
    // own if the key were sent as it is. The call has to fail first. kKey is just the first part
    // of this key, and not even that part may show up in the error.
    const std::string key = std::string(kKey) + "\r\nX-Injected: 1";
    out = run(mind(form.provider, key));
    ASSERT_FALSE(out.result) << form.provider;
    EXPECT_THAT(out.result.error(), StartsWith(std::string("cannot reach ") + form.provider + ": "));
    EXPECT_THAT(out.result.error(), Not(HasSubstr(kKey)));
  }
  EXPECT_EQ(server.request_count(), 1u) << "a malformed key must never reach the wire";
}

TEST_F(ChatStreamTest, AClosedReceiverDoesNotChangeTheReply) {
  server.answer(fakes::stream_reply(WireForm::anthropic, std::vector<std::string>{"still ", "here"}));
  auto [sender, receiver] = token_queue();
  // Closed before the call starts and with no consumer running. A call that waited for room, or
  // took the failed delivery for an error, would hang or fail here.
  receiver.close();
  const std::vector<ChatTurn> turns = {{"user", "ping"}};
  const auto result = chat_stream(mind("anthropic"), "", turns, std::move(sender));
  EXPECT_EQ(result, std::string("still here"));
}

// Time spent waiting for room in the queue must not run against the silence limit, or a slow
// consumer would turn a sound reply into a stall.
TEST_F(ChatStreamTest, AFullQueueWaitsForTheConsumerWithoutCountingAsSilence) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 80; ++i) pieces.push_back(std::to_string(i) + ",");
  server.answer(fakes::stream_reply(WireForm::openai, fakes::split_every(fakes::stream_body(WireForm::openai, pieces), 4096)));

  auto [sender, receiver] = token_queue();
  StreamOptions options;
  options.limits = short_limits();
  const std::vector<ChatTurn> turns = {{"user", "count"}};
  // options and turns are captured by reference. They are declared before the future, so they
  // outlive it, and a future from std::async waits for its task when it is destroyed.
  auto call = std::async(std::launch::async, [&, s = std::move(sender)]() mutable {
    return chat_stream(mind("openai"), "", turns, std::move(s), options);
  });
  // Let the call fill the queue and wait longer than the silence limit before reading.
  std::this_thread::sleep_for(700ms);
  // Still running after 700 ms means blocked: the queue has room for fewer than the 81 pieces, and
  // the 400 ms limit has passed without ending the call.
  EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout) << "the call must wait for room";
  std::vector<std::string> got;
  while (auto piece = receiver.receive()) got.push_back(std::move(*piece));
  // Must come after the loop above. Before it, the call would still be waiting for room and
  // neither side could go on.
  const auto result = call.get();
  ASSERT_TRUE(result) << result.error();
  // The 80 numbers and the empty piece of the role-only delta, which adds nothing to the joined
  // text.
  EXPECT_EQ(got.size(), 81u);
  EXPECT_EQ(joined(got), *result);
}

TEST_F(ChatStreamTest, AStopAbandonsTheCallAndReleasesTheQueue) {
  server.answer(Reply::hang());
  auto [sender, receiver] = token_queue();
  std::stop_source stop;
  StreamOptions options;
  // The limit is a minute and the wait below half of that, so a call that finishes in time can
  // only have been ended by the stop.
  constexpr Millis kLimit{60'000};
  options.limits = {kLimit, kLimit, kLimit};
  options.stop = stop.get_token();
  const std::vector<ChatTurn> turns = {{"user", "x"}};
  auto call = std::async(std::launch::async, [&, s = std::move(sender)]() mutable {
    return chat_stream(mind("openai"), "", turns, std::move(s), options);
  });
  // Gives the call time to start and to be waiting for the server when the stop comes.
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  // Ended by the stop, however busy the machine, and not by a limit.
  ASSERT_EQ(call.wait_for(kLimit / 2), std::future_status::ready);
  EXPECT_FALSE(call.get());
  // Nothing was queued and the sender is gone, so a consumer is told of the end at once and does
  // not wait for more.
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_TRUE(receiver.ended());
}

}  // namespace
}  // namespace dozez::llm

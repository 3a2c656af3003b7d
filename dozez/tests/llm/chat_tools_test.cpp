/*
 * Drives chat_with_tools against a fake model server and checks the request bodies, the way
 * replies are read into a ToolTurn, and the error texts. The fixture's call() runs one request on
 * the runtime, waits for its outcome and records the time in took. tool_pass() chains two of them:
 * it appends the model's own message and the tool results to the history in between, so the second
 * request can be compared as a whole. The provider name picks one of three forms (anthropic,
 * ollama or openai-compatible), and the tables of cases go through all of them.
 */
#include "llm/chat_tools.hpp"

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/model_server.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"

namespace dozez::llm::chat_tools_test {
namespace {

using fakes::FakeModelServer;
using fakes::Reply;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::StartsWith;

constexpr const char* kKey = "sk-secret-7f3a9c";

using Result = std::expected<ToolTurn, std::string>;

// Written in the form Anthropic takes, so its dump appears unchanged in those requests. nlohmann's
// json keeps object keys sorted, which is why the expected bodies below list theirs
// alphabetically.
const json kSearch = {{"name", "web_search"},
                      {"description", "Search the web"},
                      {"input_schema", {{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}}}};

// kSearch in the function form an Ollama request offers it in.
std::string search_function() {
  // The description and the name are carried over, input_schema becomes "parameters", and the
  // whole is wrapped in an object of type "function".
  return R"({"function":{"description":"Search the web","name":"web_search","parameters":)" +
         kSearch["input_schema"].dump() + R"(},"type":"function"})";
}

ToolTurn text(std::string t) { return {ToolTurn::Text{std::move(t)}}; }
// assistant is the model's message as it must be sent back with the results, so it is part of what
// the tests compare and not just the list of calls.
ToolTurn calls(std::vector<ToolCall> list, json assistant) {
  return {ToolTurn::Calls{std::move(list), std::move(assistant)}};
}

class ChatWithToolsTest : public ::testing::Test {
 protected:
  // The expected Ollama bodies contain num_ctx 8192, which holds when this variable is not set.
  void SetUp() override { ::unsetenv("VESKS_OLLAMA_NUM_CTX"); }

  FakeModelServer server;
  runtime::Runtime rt{2};
  // Belongs to the latest call(). A test that makes several calls has to read it before the next
  // one.
  Millis took{0};

  MindConfig mind(std::string provider) const { return {std::move(provider), server.base_url(), kKey, "model-1"}; }

  // Limits short enough for tests; the texts then name these values.
  static ToolChatOptions short_limits() { return {StreamLimits{Millis{400}, Millis{1500}, Millis{400}}, {}}; }

  // The defaults are one user message, one offered tool and the short limits, so a test spells out
  // just what it varies. Passing {} for the tools offers none.
  Result call(const MindConfig& m, std::vector<json> messages = {json{{"role", "user"}, {"content", "hi"}}},
              std::vector<json> tools = {kSearch}, std::string system = "Be kind.",
              ToolChatOptions options = short_limits()) {
    const auto start = Clock::now();
    Result out = fakes::run_for(
        rt, chat_with_tools(m, std::move(system), std::move(messages), std::move(tools), std::move(options)));
    took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    return out;
  }

  // Needs at least one recorded request, since back() on an empty list is undefined. After a tool
  // pass it is the body of the second request.
  std::string last_body() const { return server.requests().back().body; }

  // One tool pass as the mind turn drives it: the first call must ask for tools, whose results go
  // back after the model's own message; gives what the first call asked and the second's outcome.
  std::pair<ToolTurn::Calls, Result> tool_pass(const MindConfig& m, std::vector<json> messages,
                                               const std::vector<ToolResult>& results) {
    // messages is copied here because the same history is extended below for the second request.
    const Result first = call(m, messages);
    if (!first || first->calls() == nullptr) {
      ADD_FAILURE() << "the first call asked for no tools";
      // Returns an error in place of the second outcome, so the caller's check fails in an orderly
      // way and no null calls() is followed.
      return {{}, std::unexpected(std::string("no tool pass"))};
    }
    ToolTurn::Calls asked = *first->calls();
    // The model's message has to stand before the results, which answer the calls it contains.
    messages.push_back(asked.assistant);
    // The number of messages depends on the form: anthropic gets one user message holding the
    // result blocks, ollama one "tool" message for each result.
    for (json& message : tool_results_message(m, results)) messages.push_back(std::move(message));
    return {std::move(asked), call(m, std::move(messages))};
  }
};

// Compares complete bodies as text, so a field that is added, missing or renamed shows up, as
// would any change in number format or spacing.
TEST_F(ChatWithToolsTest, SendsEachFormsBodyByteForByte) {
  const std::string hi = R"({"content":"hi","role":"user"})";
  const std::string search_def = kSearch.dump();
  struct Case {
    const char* name;
    std::string provider;
    std::string system;
    std::vector<json> tools;
    std::string path;
    std::string body;
  };
  // What differs between the forms: anthropic has max_tokens and a top-level system, ollama has
  // num_ctx and "stream":false, and the openai form carries neither. An empty tool list leaves
  // "tools" out altogether, and an empty system text is still sent. The openai form does not offer
  // tools even when some are given. Names are matched with their letter case, so "Anthropic" falls
  // to the openai form.
  const std::vector<Case> cases = {
      {"anthropic with tools", "anthropic", "Be kind.", {kSearch}, "/v1/messages",
       R"({"max_tokens":2048,"messages":[)" + hi + R"(],"model":"model-1","system":"Be kind.","tools":[)" + search_def +
           "]}"},
      {"anthropic without tools", "anthropic", "Be kind.", {}, "/v1/messages",
       R"({"max_tokens":2048,"messages":[)" + hi + R"(],"model":"model-1","system":"Be kind."})"},
      {"anthropic empty system", "anthropic", "", {}, "/v1/messages",
       R"({"max_tokens":2048,"messages":[)" + hi + R"(],"model":"model-1","system":""})"},
      {"ollama with tools", "ollama", "Be kind.", {kSearch}, "/api/chat",
       R"({"messages":[{"content":"Be kind.","role":"system"},)" + hi +
           R"(],"model":"model-1","options":{"num_ctx":8192},"stream":false,"tools":[)" + search_function() + "]}"},
      {"ollama without tools", "ollama", "Be kind.", {}, "/api/chat",
       R"({"messages":[{"content":"Be kind.","role":"system"},)" + hi +
           R"(],"model":"model-1","options":{"num_ctx":8192},"stream":false})"},
      {"ollama empty system", "ollama", "", {}, "/api/chat",
       R"({"messages":[{"content":"","role":"system"},)" + hi +
           R"(],"model":"model-1","options":{"num_ctx":8192},"stream":false})"},
      {"openai with tools offers none", "groq", "Be kind.", {kSearch}, "/chat/completions",
       R"({"messages":[{"content":"Be kind.","role":"system"},)" + hi + R"(],"model":"model-1"})"},
      {"openai empty system", "groq", "", {}, "/chat/completions",
       R"({"messages":[{"content":"","role":"system"},)" + hi + R"(],"model":"model-1"})"},
      {"letter case picks the openai form", "Anthropic", "s", {kSearch}, "/chat/completions",
       R"({"messages":[{"content":"s","role":"system"},)" + hi + R"(],"model":"model-1"})"},
  };
  // One reply serves all cases. Every form reads it without an error, even those that look for
  // other fields, so the assertion in the loop holds whatever the provider.
  server.answer(fakes::json_reply(json{{"content", json::array()}}));
  for (const auto& c : cases) {
    server.http().clear_requests();
    ASSERT_TRUE(call(mind(c.provider), {json{{"role", "user"}, {"content", "hi"}}}, c.tools, c.system)) << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "POST") << c.name;
    EXPECT_EQ(requests[0].target, c.path) << c.name;
    EXPECT_EQ(requests[0].body, c.body) << c.name;
    EXPECT_EQ(requests[0].header("content-type"), "application/json") << c.name;
  }
  // The list was cleared before the last case, so this is the request for "Anthropic". The Bearer
  // header confirms that it was handled in the openai form throughout.
  EXPECT_EQ(server.requests().back().header("Authorization"), std::string("Bearer ") + kKey);
}

// A whole tool pass as the mind turn drives it: the second request carries the history, the
// model's own message and the results, each in its provider's form.
TEST_F(ChatWithToolsTest, SecondRequestOfAnAnthropicToolPassCarriesBlocksAndResults) {
  // The reply has a text block before the tool call. The text must not turn the reply into a plain
  // text turn, yet it has to go back with the assistant message.
  const json first = json::parse(R"({"id":"msg_1","role":"assistant","stop_reason":"tool_use","content":[
      {"type":"text","text":"Let me look."},
      {"type":"tool_use","id":"toolu_9","name":"web_search","input":{"query":"bch"}}]})");
  // The answers are used up in order: the first call gets the tool request, the second one the
  // final text.
  server.answer_in_order({fakes::json_reply(first),
                          fakes::json_reply(json::parse(R"({"content":[{"type":"text","text":"Found it."}]})"))});
  const auto [asked, turn] =
      tool_pass(mind("anthropic"), {json{{"role", "user"}, {"content", "price?"}}}, {{"toolu_9", "BCH is $1"}});
  // Just the tool_use block becomes a call. Its id, toolu_9, is what ties the result to it in the
  // second request.
  EXPECT_EQ(asked.calls, (std::vector<ToolCall>{{"toolu_9", "web_search", json{{"query", "bch"}}}}));
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(*turn, text("Found it."));
  // Of the first reply only role and content return: its id and stop_reason are left out. The
  // result follows as a user message whose tool_use_id repeats the call's id.
  EXPECT_EQ(last_body(),
            R"({"max_tokens":2048,"messages":[{"content":"price?","role":"user"},)"
            R"({"content":[{"text":"Let me look.","type":"text"},)"
            R"({"id":"toolu_9","input":{"query":"bch"},"name":"web_search","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"BCH is $1","tool_use_id":"toolu_9","type":"tool_result"}],"role":"user"}],)"
            R"("model":"model-1","system":"Be kind.","tools":[)" +
                kSearch.dump() + "]}");
}

TEST_F(ChatWithToolsTest, SecondRequestOfAnOllamaToolPassCarriesTheMessageAndToolMessages) {
  // Neither call has an id, as the reply gives none, so ids have to be made up for the results to
  // refer to.
  const json first = json::parse(R"({"model":"m","done":true,"message":{"role":"assistant","content":"",
      "tool_calls":[{"function":{"name":"web_search","arguments":{"query":"a"}}},
                    {"function":{"name":"web_search","arguments":{"query":"b"}}}]}})");
  server.answer_in_order({fakes::json_reply(first),
                          fakes::json_reply(json::parse(R"({"message":{"role":"assistant","content":"Both done."}})"))});
  const auto [asked, turn] =
      tool_pass(mind("ollama"), {json{{"role", "user"}, {"content", "compare"}}}, {{"call_0", "A"}, {"call_1", "B"}});
  ASSERT_EQ(asked.calls.size(), 2u);
  // Made from the position in the list, counting from 0, so two calls to the same tool stay
  // distinguishable.
  EXPECT_EQ(asked.calls[0].id, "call_0");
  EXPECT_EQ(asked.calls[1].id, "call_1");
  // The message is kept exactly as received. The made-up ids do not get into it.
  EXPECT_EQ(asked.assistant, first["message"]);
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(*turn, text("Both done."));
  // The tool messages carry no id, so the order alone tells the model that "A" answers the first
  // call and "B" the second.
  EXPECT_EQ(last_body(),
            R"({"messages":[{"content":"Be kind.","role":"system"},{"content":"compare","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"query":"a"},"name":"web_search"}},)"
            R"({"function":{"arguments":{"query":"b"},"name":"web_search"}}]},)"
            R"({"content":"A","role":"tool"},{"content":"B","role":"tool"}],)"
            R"("model":"model-1","options":{"num_ctx":8192},"stream":false,"tools":[)" +
                search_function() + "]}");
}

// Missing or mistyped fields do not fail a call: they read as an empty text, an empty id or name,
// or empty arguments. The cases pin this down for each form.
TEST_F(ChatWithToolsTest, ReadsEachFormsReplyAsItsProviderWritesIt) {
  const json assistant_blocks = json::parse(
      R"([{"type":"text","text":"Looking."},{"type":"tool_use","id":"t1","name":"web_search","input":{"q":1}}])");
  // The second call has no arguments at all and must read like the first, whose arguments are an
  // empty object.
  const json two_calls_message = json::parse(
      R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"a","arguments":{}}},{"function":{"name":"b"}}]})");
  // Here the arguments are a JSON text inside a string and not an object. They are parsed, so the
  // call carries {"query":"x"}. The id o1 is the reply's own and is kept, and the content beside
  // the calls does not make this a text turn.
  const json calls_with_text = json::parse(
      R"({"role":"assistant","content":"thinking aloud","tool_calls":[{"id":"o1","function":{"name":"web_search","arguments":"{\"query\":\"x\"}"}}]})");
  // A call the model wrote into its text, with line feeds around it, where it should have used
  // tool_calls. It is recognised in the ollama form when it names an offered tool.
  const std::string leaked = "\n{\"name\": \"web_search\", \"parameters\": {\"query\": \"price\"}}\n";
  struct Case {
    const char* name;
    std::string provider;
    json reply;
    std::vector<json> tools;
    ToolTurn expected;
  };
  // Limits of the leaked call: the content must be a single object naming an offered tool,
  // otherwise it stays text. So "send_bch", two objects in a row, or any call with no tools
  // offered are handed on unchanged. If both keys are present, "parameters" wins over "arguments",
  // giving {"b":2} and not {"a":1}. In the openai form tool_calls are ignored, so null content
  // beside them reads as an empty text.
  const std::vector<Case> cases = {
      // Anthropic
      {"anthropic without content", "anthropic", json{{"id", "m"}}, {kSearch}, text("")},
      {"anthropic content an object", "anthropic", json{{"content", {{"type", "text"}, {"text", "x"}}}}, {kSearch},
       text("")},
      {"anthropic text then tool_use", "anthropic", json{{"content", assistant_blocks}}, {kSearch},
       calls({{"t1", "web_search", json{{"q", 1}}}}, json{{"role", "assistant"}, {"content", assistant_blocks}})},
      {"anthropic tool_use without input or id", "anthropic",
       json::parse(R"({"content":[{"type":"tool_use","name":"recall"}]})"), {kSearch},
       calls({{"", "recall", json::object()}},
             json::parse(R"({"role":"assistant","content":[{"type":"tool_use","name":"recall"}]})"))},
      {"anthropic two text blocks joined directly", "anthropic",
       json::parse(R"({"content":[{"type":"text","text":"Hel"},{"type":"thinking"},{"text":"?"},{"type":"text","text":"lo"}]})"),
       {kSearch}, text("Hello")},
      {"anthropic reply not an object", "anthropic", json::array({1, 2}), {kSearch}, text("")},
      // Ollama
      {"ollama empty tool_calls read as text", "ollama",
       json::parse(R"({"message":{"role":"assistant","content":"plain","tool_calls":[]}})"), {kSearch}, text("plain")},
      {"ollama content with calls", "ollama", json{{"message", calls_with_text}}, {kSearch},
       calls({{"o1", "web_search", json{{"query", "x"}}}}, calls_with_text)},
      {"ollama two calls without id", "ollama", json{{"message", two_calls_message}}, {kSearch},
       calls({{"call_0", "a", json::object()}, {"call_1", "b", json::object()}}, two_calls_message)},
      {"ollama element without function", "ollama",
       json::parse(R"({"message":{"tool_calls":[{"id":"own"}]}})"), {kSearch},
       calls({{"own", "", json::object()}}, json::parse(R"({"tool_calls":[{"id":"own"}]})"))},
      {"ollama leaked call", "ollama", json{{"message", {{"role", "assistant"}, {"content", leaked}}}}, {kSearch},
       calls({{"call_leaked", "web_search", json{{"query", "price"}}}},
             json{{"role", "assistant"}, {"content", leaked}})},
      {"ollama leaked call naming a tool not offered", "ollama",
       json{{"message", {{"content", R"({"name":"send_bch","parameters":{}})"}}}}, {kSearch},
       text(R"({"name":"send_bch","parameters":{}})")},
      {"ollama leaked call with no tools offered", "ollama", json{{"message", {{"content", leaked}}}}, {}, text(leaked)},
      {"ollama leaked call with both keys", "ollama",
       json{{"message", {{"content", R"({"name":"web_search","arguments":{"a":1},"parameters":{"b":2}})"}}}}, {kSearch},
       calls({{"call_leaked", "web_search", json{{"b", 2}}}},
             json{{"content", R"({"name":"web_search","arguments":{"a":1},"parameters":{"b":2}})"}})},
      {"ollama two objects in one text", "ollama",
       json{{"message", {{"content", R"({"name":"web_search"}{"name":"web_search"})"}}}}, {kSearch},
       text(R"({"name":"web_search"}{"name":"web_search"})")},
      {"ollama content not a text", "ollama", json::parse(R"({"message":{"content":5}})"), {kSearch}, text("")},
      {"ollama without message", "ollama", json{{"done", true}}, {kSearch}, text("")},
      // OpenAI-compatible
      {"openai tool calls with null content", "groq",
       json::parse(R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","function":{"name":"web_search","arguments":"{}"}}]}}]})"),
       {kSearch}, text("")},
      {"openai text", "groq", json::parse(R"({"choices":[{"message":{"content":"Hi there"}}]})"), {kSearch},
       text("Hi there")},
      {"letter case reads the openai form", "OLLAMA", json::parse(R"({"message":{"content":"ignored"}})"), {kSearch},
       text("")},
  };
  for (const auto& c : cases) {
    server.answer(fakes::json_reply(c.reply));
    // The offered tools come from the case because they change how a reply is read: the same
    // leaked text is a call with kSearch offered and plain text with none.
    const Result got = call(mind(c.provider), {json{{"role", "user"}, {"content", "hi"}}}, c.tools);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    // On a mismatch this prints what was read. A turn is either text or calls, so calls() is
    // looked at once text() has given null.
    EXPECT_EQ(*got, c.expected) << c.name << ": " << [&] {
      if (const auto* t = got->text()) return "Text " + t->text;
      return "Calls " + got->calls()->assistant.dump();
    }();
  }
}

TEST_F(ChatWithToolsTest, FailuresAreOneLineNamingTheProvider) {
  // The excerpt is the first 200 characters: the 18 before the x's and 182 of the 500.
  const std::string long_body = R"({"error":"bad key )" + std::string(500, 'x') + "\"}";
  server.answer(Reply::json(401, long_body));
  Result got = call(mind("anthropic"));
  EXPECT_EQ(got, std::unexpected("anthropic answered 401 Unauthorized: " + long_body.substr(0, 200)));

  // The status is 200, so the body goes to the JSON parser, and its complaint about the very first
  // character becomes the error text.
  server.answer(Reply::text(200, "<html><body>gateway</body></html>", "text/html"));
  got = call(mind("ollama"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("bad response: parse error at line 1, column 1"));

  // An empty body is not an empty text turn. It is no valid JSON and fails like the page above.
  server.answer(Reply::json(200, ""));
  got = call(mind("groq"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("bad response: "));

  // The body breaks off after the head.
  server.answer(Reply::streamed({{Millis{0}, R"({"content":)"}}, Reply::End::drop, "application/json"));
  // The head had arrived, so this is a bad response and not "cannot reach". Just the prefix is
  // compared, as the rest of the line comes from lower layers.
  got = call(mind("anthropic"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("bad response: "));

  // Starting and stopping a server gives a well-formed address where nothing listens any longer.
  const std::string closed_base = [] {
    FakeModelServer gone;
    std::string base = gone.base_url();
    gone.stop();
    return base;
  }();
  MindConfig m = mind("anthropic");
  m.baseUrl = closed_base;
  got = call(m);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("cannot reach anthropic: "));
}

TEST_F(ChatWithToolsTest, AProviderThatNeverAnswersGetsTheFirstAnswerText) {
  // Stays in force for both calls below, so the two differ in the provider alone.
  server.answer(Reply::hang());
  Result got = call(mind("anthropic"));
  EXPECT_EQ(got, std::unexpected(std::string("anthropic didn't answer within 0.4s")));
  EXPECT_LT(took, 3s);

  got = call(mind("ollama"));
  EXPECT_EQ(got, std::unexpected(std::string(
                     "ollama didn't answer within 1.5s — even a cold model load should fit; is Ollama running?")));
  // Shows that the longer limit was really waited out: with the 0.4 s of the other providers the
  // call would have ended far sooner.
  EXPECT_GE(took, 1500ms);
}

TEST_F(ChatWithToolsTest, SilenceAfterTheHeadIsAStall) {
  // The head and the start of an object arrive, so the first-answer limit is met. From then on the
  // 0.4 s silence limit counts for ollama too, not its 1.5 s, and the text has no hint about
  // loading a model.
  server.answer(Reply::streamed({{Millis{0}, R"({"message":)"}}, Reply::End::hang, "application/json"));
  const Result got = call(mind("ollama"));
  EXPECT_EQ(got, std::unexpected(std::string("ollama stalled mid-reply (no data for 0.4s)")));
  EXPECT_LT(took, 3s);
}

// Each arriving chunk starts the silence limit anew, and the reply as a whole has no time limit
// that this test would meet.
TEST_F(ChatWithToolsTest, ASlowBodyThatKeepsMovingIsNeverCut) {
  // 39 bytes at 30 ms each take about 1.2 s, three times the limit. The check on took below asks
  // for just over 800 ms, which leaves room for timers that run unevenly.
  const std::string body = R"({"message":{"content":"slow but sure"}})";
  // One byte every 30 ms: far longer in all than the 0.4 s silence limit.
  server.answer(Reply::streamed(fakes::split_every(body, 1, Millis{30}), Reply::End::finish, "application/json"));
  const Result got = call(mind("ollama"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, text("slow but sure"));
  EXPECT_GT(took, 800ms);
}

TEST_F(ChatWithToolsTest, AStopEndsTheCallAtOnce) {
  server.answer(Reply::hang());
  std::stop_source stop;
  // With limits of a minute, a return within the 3 s checked below can only come from the stop.
  ToolChatOptions options{StreamLimits{Millis{60'000}, Millis{60'000}, Millis{60'000}}, stop.get_token()};
  // call() blocks this thread, so the stop has to come from another. The pause lets the request
  // get under way first. The thread uses stop by reference and is declared after it, so its
  // destructor joins before stop is gone.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(150ms);
    stop.request_stop();
  });
  const Result got = call(mind("anthropic"), {json{{"role", "user"}, {"content", "x"}}}, {}, "", options);
  // Just the failure is checked and not its wording, so the text of a stopped call is left open
  // here.
  EXPECT_FALSE(got);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace dozez::llm::chat_tools_test

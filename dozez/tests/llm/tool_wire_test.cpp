/*
 * Covers the translation between tool definitions, a model's tool calls and the messages that
 * carry results back. Definitions are wrapped for the request, calls are read from the reply's
 * JSON or recovered from plain text, and results are then shaped for the provider in use. Parsing
 * is lenient where a reply has the proper structure, filling in ids and empty arguments, and
 * strict where a call has to be recognized in ordinary text. The expected JSON is mostly compared
 * as dumped text with sorted keys.
 */
#include "llm/tool_wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dozez::llm {
namespace {

using nlohmann::json;

// Shared by the tests below; the leaked-call cases depend on both names being offered here.
const std::vector<json> kTools = {
    json{{"name", "web_search"}, {"description", "Search the web"}, {"input_schema", {{"type", "object"}}}},
    json{{"name", "recall"}, {"description", "Recall"}, {"input_schema", {{"type", "object"}}}},
};

// Each entry yields one wrapper at the same position, even one that is not an object, whose name
// becomes null. A missing description turns into null, while a missing schema turns into an object
// schema with no properties. Values that are present are copied without a type check, such as the
// name 7.
TEST(OpenAiToolSchema, WrapsEachDefinitionInFunctionFormInOrder) {
  const std::vector<json> defs = {
      kTools[0],
      json{{"name", "bare"}},                       // no description, no schema
      json{{"name", 7}, {"description", {1, 2}}},  // copied whatever their type
      json("not an object"),
  };
  const auto out = openai_tool_schema(defs);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].dump(),
            R"({"function":{"description":"Search the web","name":"web_search","parameters":{"type":"object"}},"type":"function"})");
  EXPECT_EQ(out[1].dump(),
            R"({"function":{"description":null,"name":"bare","parameters":{"properties":{},"type":"object"}},"type":"function"})");
  EXPECT_EQ(out[2]["function"]["name"], 7);
  EXPECT_EQ(out[2]["function"]["description"], json({1, 2}));
  EXPECT_EQ(out[3]["function"]["name"], nullptr);
  EXPECT_TRUE(openai_tool_schema({}).empty());
}

// Arguments given as text are parsed as JSON, and text that is not exactly one document, such as
// "{} {}", gives an empty object. Parsed text of another type is kept, so "[1, 2]" becomes an
// array. Missing arguments become an empty object, but an explicit null stays null. An id that is
// missing or not a string is replaced by "call_" and the index, so index 4 with id 5 gives
// "call_4".
TEST(ParseToolCall, ReadsIdNameAndArgumentsWhateverShapeTheyCome) {
  struct Case {
    const char* name;
    json element;
    std::size_t index;
    ToolCall expected;
  };
  const std::vector<Case> cases = {
      {"object arguments and id", json::parse(R"({"id":"x1","function":{"name":"recall","arguments":{"q":1}}})"), 0,
       {"x1", "recall", json{{"q", 1}}}},
      {"arguments as JSON text", json::parse(R"({"function":{"name":"web_search","arguments":"{\"query\": \"bch\"}"}})"),
       2, {"call_2", "web_search", json{{"query", "bch"}}}},
      {"JSON text of another type", json::parse(R"({"function":{"name":"n","arguments":"[1, 2]"}})"), 0,
       {"call_0", "n", json{1, 2}}},
      {"text that is no JSON", json::parse(R"({"function":{"name":"n","arguments":"query=bch"}})"), 1,
       {"call_1", "n", json::object()}},
      {"empty text", json::parse(R"({"function":{"name":"n","arguments":""}})"), 0, {"call_0", "n", json::object()}},
      {"two documents in one text", json::parse(R"({"function":{"name":"n","arguments":"{} {}"}})"), 0,
       {"call_0", "n", json::object()}},
      {"missing arguments", json::parse(R"({"function":{"name":"n"}})"), 0, {"call_0", "n", json::object()}},
      {"null arguments stay null", json::parse(R"({"function":{"name":"n","arguments":null}})"), 0,
       {"call_0", "n", nullptr}},
      {"no function keeps its own id", json::parse(R"({"id":"keep"})"), 3, {"keep", "", json::object()}},
      {"function not an object", json::parse(R"({"function":"recall"})"), 0, {"call_0", "", json::object()}},
      {"id and name not texts", json::parse(R"({"id":5,"function":{"name":["x"],"arguments":{}}})"), 4,
       {"call_4", "", json::object()}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_call(c.element, c.index), c.expected) << c.name;
}

// The number is the place in the whole list, not a count of calls lacking an id: "c" is the second
// without one but stands third, so it gets "call_2".
TEST(ToolCalls, NumbersCallsWithoutIdsByTheirPlace) {
  const json elements = json::parse(
      R"([{"function":{"name":"a"}},{"id":"given","function":{"name":"b"}},{"function":{"name":"c"}}])");
  const auto calls = tool_calls(elements);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "call_0");
  EXPECT_EQ(calls[1].id, "given");
  EXPECT_EQ(calls[2].id, "call_2");
  EXPECT_EQ(calls[2].name, "c");
}

// Once surrounding white space is removed, Unicode spaces included, the entire text must be one
// JSON object whose string name equals an offered tool's. Extra words or a second object on either
// side make it ordinary text. The "parameters" key wins over "arguments" whenever it is present,
// even when null. In contrast to parse_tool_call, arguments given as text stay text. The id is the
// fixed "call_leaked", since such text carries none of its own.
TEST(ParseLeakedToolCall, FindsOnlyAWholeObjectNamingAnOfferedTool) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<json> tools;
    std::optional<ToolCall> expected;
  };
  // Expected by the first three cases, which differ in white space and in which key holds the
  // input but must give the same call.
  const ToolCall price{"call_leaked", "web_search", json{{"query", "price"}}};
  const std::vector<Case> cases = {
      {"line breaks around", "\n{\"name\": \"web_search\", \"parameters\": {\"query\": \"price\"}}\n", kTools, price},
      {"Unicode white space around", "\u3000\u00a0{\"name\":\"web_search\",\"arguments\":{\"query\":\"price\"}}\u2029",
       kTools, price},
      {"parameters before arguments", R"({"name":"web_search","arguments":{"a":1},"parameters":{"query":"price"}})",
       kTools, price},
      {"null parameters kept", R"({"name":"recall","parameters":null,"arguments":{"a":1}})", kTools,
       ToolCall{"call_leaked", "recall", nullptr}},
      {"text arguments not parsed", R"({"name":"recall","arguments":"{\"a\":1}"})", kTools,
       ToolCall{"call_leaked", "recall", "{\"a\":1}"}},
      {"no input", R"({"name":"recall"})", kTools, ToolCall{"call_leaked", "recall", json::object()}},
      {"tool not offered", R"({"name":"send_bch","parameters":{}})", kTools, std::nullopt},
      {"empty tool list", R"({"name":"web_search","parameters":{}})", {}, std::nullopt},
      {"name compared exactly", R"({"name":"Web_search","parameters":{}})", kTools, std::nullopt},
      {"name not a text", R"({"name":1,"parameters":{}})", {json{{"name", 1}}}, std::nullopt},
      {"two objects", R"({"name":"recall"} {"name":"recall"})", kTools, std::nullopt},
      {"text after the object", R"({"name":"recall"} done)", kTools, std::nullopt},
      {"text before the object", R"(Sure: {"name":"recall"})", kTools, std::nullopt},
      {"not JSON", "{name: recall}", kTools, std::nullopt},
      {"blank", " \n ", kTools, std::nullopt},
      {"array", R"([{"name":"recall"}])", kTools, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_leaked_tool_call(c.text, c.tools), c.expected) << c.name;
}

// The ollama form sends one "tool" message per result and leaves the call id out, so the order of
// results is what ties them to their calls. The other form packs the results into one user
// message, each block naming its call in tool_use_id. With no results the first gives no messages,
// while the second still gives one message with an empty content list.
TEST(ToolResultsMessage, OllamaGetsOneToolMessageEachOthersOneUserMessageOfBlocks) {
  const std::vector<ToolResult> two = {{"toolu_1", "first"}, {"toolu_2", "second"}};
  const MindConfig ollama{"ollama", "", "", "m"};
  const MindConfig anthropic{"anthropic", "", "", "m"};

  auto messages = tool_results_message(ollama, two);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].dump(), R"({"content":"first","role":"tool"})");
  EXPECT_EQ(messages[1].dump(), R"({"content":"second","role":"tool"})");
  EXPECT_TRUE(tool_results_message(ollama, {}).empty());

  // "Ollama" with a capital gets the block form: the provider is compared exactly here as well,
  // and unknown names share that form.
  for (const MindConfig& other : {anthropic, MindConfig{"Ollama", "", "", "m"}, MindConfig{"groq", "", "", "m"}}) {
    messages = tool_results_message(other, two);
    ASSERT_EQ(messages.size(), 1u) << other.provider;
    EXPECT_EQ(messages[0].dump(),
              R"({"content":[{"content":"first","tool_use_id":"toolu_1","type":"tool_result"},)"
              R"({"content":"second","tool_use_id":"toolu_2","type":"tool_result"}],"role":"user"})")
        << other.provider;
  }
  messages = tool_results_message(anthropic, {});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].dump(), R"({"content":[],"role":"user"})");
}

// A message from the reply is passed on whole, tool calls included, and the fallback text is
// ignored. A null pointer means the reply had none, so an assistant message is made from the text
// or from an empty string.
TEST(AssistantMessage, KeepsTheRepliesMessageOrMakesOne) {
  const json message = json::parse(R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"a"}}]})");
  EXPECT_EQ(assistant_message_or_text(&message, "ignored"), message);
  EXPECT_EQ(assistant_message_or_empty(&message), message);
  EXPECT_EQ(assistant_message_or_text(nullptr, "leaked").dump(), R"({"content":"leaked","role":"assistant"})");
  EXPECT_EQ(assistant_message_or_empty(nullptr).dump(), R"({"content":"","role":"assistant"})");
}

}  // namespace
}  // namespace dozez::llm

#pragma once
// Tools on the wire: the records of a tool call and its result, and their translation to and
// from each provider's form. Anthropic takes tool definitions unchanged and its "tool_use"
// blocks are read by the tool-enabled call itself; Ollama wants definitions in function form,
// sends calls in "tool_calls" (or, now and then, writes one out as plain JSON text), and takes
// results as "tool" messages. All pure: values in, new values out, never a failure.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/mind.hpp"

namespace dozez::llm {

// One tool call the model asked for.
struct ToolCall {
  std::string id;       // the provider's, or made up: "call_{index}", "call_leaked"
  std::string name;     // empty when the reply gave none
  nlohmann::json input;  // the arguments, as a rule an object

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One tool outcome handed back to the model.
struct ToolResult {
  std::string call_id;  // the `id` of the call it answers
  std::string content;  // as the tool executor worded it

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// Tool definitions ({"name", "description", "input_schema"}) in the function form Ollama reads:
// {"type": "function", "function": {"name", "description", "parameters"}}, in the same order.
// A missing name or description becomes null; a missing schema an empty object schema.
std::vector<nlohmann::json> openai_tool_schema(std::span<const nlohmann::json> defs);

// The elements of an Ollama reply's "/message/tool_calls", each read by parse_tool_call with its
// index counted from 0.
std::vector<ToolCall> tool_calls(const nlohmann::json& elements);

// One element of "tool_calls": its "id" or "call_{index}"; the function's "name" or empty; its
// "arguments" as they are, parsed when they are a JSON text (an empty object when that text is no
// JSON or the arguments are missing), null kept as null.
ToolCall parse_tool_call(const nlohmann::json& element, std::size_t index);

// A tool call written out as the whole reply text, less surrounding white space: one JSON object
// naming an offered tool, with its input in "parameters" (preferred) or "arguments". Its id is
// "call_leaked". Nothing when the text is anything else or the tool is not offered.
std::optional<ToolCall> parse_leaked_tool_call(std::string_view text, std::span<const nlohmann::json> tools);

// The messages carrying results back: one "tool" message per result for the provider "ollama",
// else one "user" message of "tool_result" blocks (with an empty block list when there are no
// results).
std::vector<nlohmann::json> tool_results_message(const MindConfig& config, std::span<const ToolResult> results);
// {"content": content, "role": "tool"} per result, in order.
std::vector<nlohmann::json> ollama_tool_messages(std::span<const ToolResult> results);
// {"content": content, "tool_use_id": call_id, "type": "tool_result"} per result, as a JSON array.
nlohmann::json anthropic_tool_result_blocks(std::span<const ToolResult> results);

// The assistant message kept for the next request of an Ollama tool pass: the reply's "message"
// when it has one, else an assistant message with `text` (a leaked call) or with an empty text.
nlohmann::json assistant_message_or_text(const nlohmann::json* message, std::string_view text);
nlohmann::json assistant_message_or_empty(const nlohmann::json* message);

}  // namespace dozez::llm

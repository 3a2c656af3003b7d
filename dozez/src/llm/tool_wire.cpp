/*
 * Translates tools between the program's records and the providers' JSON. Definitions go out
 * through openai_tool_schema; calls come back through tool_calls, or through
 * parse_leaked_tool_call when the model wrote one as text; results return through
 * tool_results_message. Replies are read by way of member, so a missing or misshapen field yields
 * a fallback value rather than an exception.
 */
#include "llm/tool_wire.hpp"

#include <utility>

#include "json/read.hpp"
#include "text/text.hpp"

namespace dozez::llm {

namespace {

using nlohmann::json;

// The member `key` of `value` when `value` is an object that has it.
const json* member(const json& value, std::string_view key) {
  // The pointer returned refers into `value`, which must outlive it. A member holding JSON null is
  // still found, so callers can tell null from missing.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member's text, or empty when it is missing or not a text.
std::string text_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// The fallback stands in only for a missing member: a definition whose "input_schema" is null
// keeps null parameters. A fallback of nullptr becomes a JSON null.
json copy_or(const json* value, json fallback) { return value != nullptr ? *value : std::move(fallback); }

}  // namespace

std::vector<json> openai_tool_schema(std::span<const json> defs) {
  std::vector<json> out;
  out.reserve(defs.size());
  for (const json& def : defs) {
    json function = json::object();
    function["name"] = copy_or(member(def, "name"), nullptr);
    function["description"] = copy_or(member(def, "description"), nullptr);
    function["parameters"] =
        copy_or(member(def, "input_schema"), json{{"type", "object"}, {"properties", json::object()}});
    out.push_back(json{{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

std::vector<ToolCall> tool_calls(const json& elements) {
  std::vector<ToolCall> out;
  if (!elements.is_array()) return out;
  out.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) out.push_back(parse_tool_call(elements[i], i));
  return out;
}

ToolCall parse_tool_call(const json& element, std::size_t index) {
  // Without a "function" this is a JSON null, in which member finds nothing, so the call gets an
  // empty name and an empty object as input.
  const json function = copy_or(member(element, "function"), nullptr);
  ToolCall call;
  const json* arguments = member(function, "arguments");
  if (arguments == nullptr) {
    call.input = json::object();
  } else if (arguments->is_string()) {
    call.input = dozez::json::parse_generic(arguments->get_ref<const std::string&>()).value_or(json::object());
  } else {
    call.input = *arguments;  // null stays null
  }
  const json* id = member(element, "id");
  // The made-up id is unique only within one reply: the third element without a text id becomes
  // "call_2" in every reply.
  call.id = id != nullptr && id->is_string() ? id->get<std::string>() : "call_" + std::to_string(index);
  call.name = text_member(function, "name");
  return call;
}

// `tools` must be the plain definitions with "name" at the top level. In the output of
// openai_tool_schema the name sits under "function", so no tool would match.
std::optional<ToolCall> parse_leaked_tool_call(std::string_view text, std::span<const json> tools) {
  const std::string_view trimmed = dozez::text::trim_white_space(text);
  // A cheap test that spares ordinary prose the parse. Text such as "{a} and {b}" passes it and is
  // left to the parser.
  if (trimmed.empty() || !trimmed.starts_with('{') || !trimmed.ends_with('}')) return std::nullopt;
  const std::optional<json> document = dozez::json::parse_generic(trimmed);
  if (!document) return std::nullopt;
  const json* name = member(*document, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  bool offered = false;
  for (const json& tool : tools) {
    const json* offered_name = member(tool, "name");
    if (offered_name != nullptr && offered_name->is_string() && *offered_name == *name) {
      offered = true;
      break;
    }
  }
  // Keeps an ordinary JSON answer that happens to have a "name" from being run as a call.
  if (!offered) return std::nullopt;
  ToolCall call;
  call.id = "call_leaked";
  call.name = name->get<std::string>();
  if (const json* parameters = member(*document, "parameters")) {
    call.input = *parameters;
  } else {
    call.input = copy_or(member(*document, "arguments"), json::object());
  }
  return call;
}

std::vector<json> tool_results_message(const MindConfig& config, std::span<const ToolResult> results) {
  if (config.provider == "ollama") return ollama_tool_messages(results);
  return {json{{"role", "user"}, {"content", anthropic_tool_result_blocks(results)}}};
}

std::vector<json> ollama_tool_messages(std::span<const ToolResult> results) {
  std::vector<json> out;
  out.reserve(results.size());
  // The call id is not sent in this form, so the order of the results is all that ties them to
  // their calls.
  for (const ToolResult& result : results) out.push_back(json{{"role", "tool"}, {"content", result.content}});
  return out;
}

json anthropic_tool_result_blocks(std::span<const ToolResult> results) {
  json blocks = json::array();
  for (const ToolResult& result : results) {
    blocks.push_back(json{{"type", "tool_result"}, {"tool_use_id", result.call_id}, {"content", result.content}});
  }
  return blocks;
}

json assistant_message_or_text(const json* message, std::string_view text) {
  // Only a null pointer selects the text; a message that is itself JSON null is copied as it is.
  if (message != nullptr) return *message;
  return json{{"role", "assistant"}, {"content", std::string(text)}};
}

json assistant_message_or_empty(const json* message) { return assistant_message_or_text(message, ""); }

}  // namespace dozez::llm

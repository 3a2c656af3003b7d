#pragma once
// One whole, non-streamed reply from a Vesk's mind with tools on offer: either the reply text or
// the tool calls the model asked for, with the assistant message to keep for the next request.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "llm/call_limits.hpp"
#include "llm/mind.hpp"
#include "llm/tool_wire.hpp"

namespace dozez::llm {

// The outcome of one successful tool-enabled call.
struct ToolTurn {
  // The model answered without calling a tool; the text may be empty.
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The model asked for tools: `calls` is never empty, in the reply's order; `assistant` is the
  // model's own message, appended to the messages before the results.
  struct Calls {
    std::vector<ToolCall> calls;
    nlohmann::json assistant;
    friend bool operator==(const Calls&, const Calls&) = default;
  };

  std::variant<Text, Calls> value;

  const Text* text() const { return std::get_if<Text>(&value); }
  const Calls* calls() const { return std::get_if<Calls>(&value); }
  friend bool operator==(const ToolTurn&, const ToolTurn&) = default;
};

// Asks `config`'s model once, offering `tools` (ToolDef values; may be empty). `messages` are
// message values in the provider's form: the turns, then the assistant and tool-result messages
// of earlier passes. Gives the ToolTurn, or one line of error text naming the provider:
// "cannot reach {provider}: {error}", "{provider} answered {status}: {excerpt}", "bad response:
// {cause}", or the first-answer and stall texts of the limits in `options`. The exchange runs on
// the blocking pool with an HTTP client of its own; a stop through `options.stop` ends it at once.
boost::asio::awaitable<std::expected<ToolTurn, std::string>> chat_with_tools(MindConfig config, std::string system,
                                                                             std::vector<nlohmann::json> messages,
                                                                             std::vector<nlohmann::json> tools,
                                                                             ToolChatOptions options = {});

// The request body, keys in ascending byte order; "tools" only when there are tools.
//  - Anthropic: "max_tokens" 2048, "messages" unchanged, "model", "system", "tools" unchanged;
//  - Ollama: the system message then the messages, "model", "options", "stream" false, "tools"
//    in function form;
//  - OpenAI-compatible: the system message then the messages, and "model": no tools offered.
nlohmann::json tool_request_body(const MindConfig& config, std::string_view system,
                                 std::span<const nlohmann::json> messages, std::span<const nlohmann::json> tools);

// Reads a parsed reply body by wire format. A reply lacking the expected members is a Text
// (empty, or with whatever text was found), never an error.
ToolTurn read_tool_reply(WireFormat format, const nlohmann::json& reply, std::span<const nlohmann::json> tools);

}  // namespace dozez::llm

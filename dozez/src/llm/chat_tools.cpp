/*
 * Makes one non-streamed model call that can come back with tool calls instead of text.
 * chat_with_tools builds the body with tool_request_body, then waits while exchange runs on the
 * blocking pool, sends it, sorts out failures and passes the parsed reply to read_tool_reply. The
 * wire format picks both the body's shape and the reader, so the two switches must agree: the
 * OpenAI-style body offers no tools, and its reader looks for text alone.
 */
#include "llm/chat_tools.hpp"

#include <exception>
#include <utility>

#include "llm/failure.hpp"
#include "runtime/blocking.hpp"

namespace dozez::llm {

namespace {

using nlohmann::json;

// Twice the streaming call's: a reply that also carries tool calls needs the room.
constexpr int kAnthropicToolMaxTokens = 2048;

json array_of(std::span<const json> values) {
  json out = json::array();
  for (const json& value : values) out.push_back(value);
  return out;
}

json message_list(std::string_view system, std::span<const json> messages) {
  json out = json::array();
  out.push_back(message_value(ChatTurn{"system", std::string(system)}));
  for (const json& message : messages) out.push_back(message);
  return out;
}

// Joins the text blocks and collects the tool_use blocks in order; one call is enough to make the
// result Calls. A reply without "content" leaves blocks empty and so gives an empty Text, as does
// a "content" that is not an array.
ToolTurn read_anthropic(const json& reply) {
  json blocks = json::array();
  if (reply.is_object()) {
    if (const auto it = reply.find("content"); it != reply.end()) {
      if (!it->is_array()) return {ToolTurn::Text{}};
      blocks = *it;
    }
  }
  std::string text;
  std::vector<ToolCall> calls;
  for (const json& block : blocks) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string()) continue;
    if (*type == "text") {
      const auto piece = block.find("text");
      if (piece != block.end() && piece->is_string()) text += piece->get_ref<const std::string&>();
    } else if (*type == "tool_use") {
      // A missing or non-string id or name does not drop the call; that member just keeps its
      // default.
      ToolCall call;
      if (const auto id = block.find("id"); id != block.end() && id->is_string()) call.id = id->get<std::string>();
      if (const auto name = block.find("name"); name != block.end() && name->is_string()) {
        call.name = name->get<std::string>();
      }
      const auto input = block.find("input");
      // Without "input" the call gets an empty object, not null, so a tool that takes no arguments
      // still receives an object.
      call.input = input != block.end() ? *input : json::object();
      calls.push_back(std::move(call));
    }
  }
  if (calls.empty()) return {ToolTurn::Text{std::move(text)}};
  // Every block goes back, text blocks too: the text reaches the caller only in this message.
  return {ToolTurn::Calls{std::move(calls), json{{"role", "assistant"}, {"content", std::move(blocks)}}}};
}

ToolTurn read_ollama(const json& reply, std::span<const json> tools) {
  // Stays null when the reply has no message; the helpers that build the assistant message below
  // are given the pointer as it is.
  const json* message = reply.is_object() && reply.contains("message") ? &reply.at("message") : nullptr;
  // An empty list counts as no call and falls through to the text, so the usual answer is not
  // mistaken for a tool request.
  if (const json* listed = find_pointer(reply, "/message/tool_calls"); listed != nullptr && listed->is_array() &&
                                                                        !listed->empty()) {
    return {ToolTurn::Calls{tool_calls(*listed), assistant_message_or_empty(message)}};
  }
  const json* content = find_pointer(reply, "/message/content");
  std::string text = content != nullptr && content->is_string() ? content->get<std::string>() : std::string();
  // A model may write its tool call into the text instead of the list. The text is tried as a call
  // only once the list has yielded none, and is not moved from before this point because the
  // assistant message may need it.
  if (std::optional<ToolCall> leaked = parse_leaked_tool_call(text, tools)) {
    std::vector<ToolCall> calls;
    calls.push_back(std::move(*leaked));
    return {ToolTurn::Calls{std::move(calls), assistant_message_or_text(message, text)}};
  }
  return {ToolTurn::Text{std::move(text)}};
}

// Tool calls in such a reply are not looked at, in keeping with a request that offered no tools.
ToolTurn read_openai(const json& reply) {
  const json* content = find_pointer(reply, "/choices/0/message/content");
  return {ToolTurn::Text{content != nullptr && content->is_string() ? content->get<std::string>() : std::string()}};
}

// The whole exchange; blocks its thread.
std::expected<ToolTurn, std::string> exchange(const MindConfig& config, const json& body, std::span<const json> tools,
                                              const ToolChatOptions& options) {
  http_client::ClientRequest request = chat_request(config, body);
  apply_limits(request, config.provider, options);

  std::expected<http_client::ClientResponse, http_client::Error> result;
  try {
    http_client::Client client;
    result = client.send(request);
  } catch (const std::exception& e) {
    return std::unexpected(cannot_reach_text(config.provider, redact(e.what(), config.apiKey)));
  }
  if (!result) return std::unexpected(limited_call_failure(config, result.error(), options.limits, "bad response: "));
  // The status is checked before parsing, because an error body need not be JSON and its text
  // belongs in the error line.
  if (!result->ok()) {
    return std::unexpected(answered_text(config.provider, result->status, result->body, config.apiKey));
  }
  auto reply = http_client::parse_json(result->body);
  if (!reply) return std::unexpected("bad response: " + reply.error());
  return read_tool_reply(wire_format(config.provider), *reply, tools);
}

}  // namespace

json tool_request_body(const MindConfig& config, std::string_view system, std::span<const json> messages,
                       std::span<const json> tools) {
  json body = json::object();
  body["model"] = config.model;
  switch (wire_format(config.provider)) {
    case WireFormat::anthropic:
      // "stream" is left out here, since the Anthropic API streams only when asked to.
      body["max_tokens"] = kAnthropicToolMaxTokens;
      body["system"] = std::string(system);
      body["messages"] = array_of(messages);
      if (!tools.empty()) body["tools"] = array_of(tools);
      break;
    case WireFormat::ollama:
      body["messages"] = message_list(system, messages);
      // Ollama's chat endpoint streams unless told otherwise, and exchange parses the body as a
      // single JSON value.
      body["stream"] = false;
      body["options"] = ollama_options();
      if (!tools.empty()) body["tools"] = array_of(openai_tool_schema(tools));
      break;
    case WireFormat::openai:
      body["messages"] = message_list(system, messages);
      break;
  }
  return body;
}

// Takes the parsed reply and no connection, so each format's reading can be run on a plain JSON
// value.
ToolTurn read_tool_reply(WireFormat format, const json& reply, std::span<const json> tools) {
  switch (format) {
    case WireFormat::anthropic: return read_anthropic(reply);
    case WireFormat::ollama: return read_ollama(reply, tools);
    case WireFormat::openai: break;
  }
  return read_openai(reply);
}

boost::asio::awaitable<std::expected<ToolTurn, std::string>> chat_with_tools(MindConfig config, std::string system,
                                                                             std::vector<json> messages,
                                                                             std::vector<json> tools,
                                                                             ToolChatOptions options) {
  // The parameters are taken by value because the work outlasts the call: the lambda borrows
  // config, tools and options, and body too, from this coroutine's frame. The frame must therefore
  // stay alive until the exchange has ended.
  const json body = tool_request_body(config, system, messages, tools);
  co_return co_await runtime::run_blocking([&] { return exchange(config, body, tools, options); });
}

}  // namespace dozez::llm

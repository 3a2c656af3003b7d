#include "llm/chat_stream.hpp"

#include <exception>
#include <utility>

#include "json/read.hpp"
#include "llm/failure.hpp"
#include "text/text.hpp"

namespace dozez::llm {

namespace {

constexpr int kAnthropicStreamMaxTokens = 1024;

std::string_view text_pointer(WireFormat format) {
  switch (format) {
    case WireFormat::anthropic: return "/delta/text";
    case WireFormat::ollama: return "/message/content";
    case WireFormat::openai: break;
  }
  return "/choices/0/delta/content";
}

}  // namespace

nlohmann::json stream_request_body(const MindConfig& mind, std::string_view system, std::span<const ChatTurn> turns) {
  const WireFormat format = wire_format(mind.provider);
  std::vector<ChatTurn> normalized = normalize_turns(turns);
  nlohmann::json body = nlohmann::json::object();
  body["model"] = mind.model;
  body["stream"] = true;
  if (format == WireFormat::anthropic) {
    body["system"] = std::string(system);
    body["max_tokens"] = kAnthropicStreamMaxTokens;
    body["messages"] = turn_values(std::move(normalized));
    return body;
  }
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back(message_value(ChatTurn{"system", std::string(system)}));
  body["messages"] = message_values(std::move(normalized), std::move(messages));
  if (format == WireFormat::ollama) body["options"] = ollama_options();
  return body;
}

std::optional<std::string> stream_piece(WireFormat format, std::string_view line) {
  std::string_view payload = text::trim_white_space(line);
  if (format != WireFormat::ollama) {
    if (!payload.starts_with("data: ")) return std::nullopt;
    payload.remove_prefix(6);
  }
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  const auto value = json::parse_generic(payload);
  if (!value) return std::nullopt;
  const nlohmann::json* piece = find_pointer(*value, text_pointer(format));
  if (piece == nullptr || !piece->is_string()) return std::nullopt;
  return piece->get<std::string>();
}

std::expected<std::string, std::string> chat_stream(MindConfig mind, std::string_view system,
                                                    std::span<const ChatTurn> turns, TokenSender tokens,
                                                    const StreamOptions& options) {
  const std::string& provider = mind.provider;
  const WireFormat format = wire_format(provider);

  http_client::ClientRequest request = chat_request(mind, stream_request_body(mind, system, turns));
  // The silence limit also bounds an error body that never ends, so a stuck server cannot hold
  // a Vesk's turn for ever.
  apply_limits(request, provider, options);
  // Text after the last line feed is discarded unread.
  request.deliver_unterminated_line = false;

  std::string reply;
  // The client hands over whole lines decoded as UTF-8, so a character split between two
  // network chunks arrives intact.
  request.on_line = [&](std::string_view line) {
    std::optional<std::string> piece = stream_piece(format, line);
    if (!piece) return true;
    reply += *piece;
    tokens.send(std::move(*piece), options.stop);
    return !options.stop.stop_requested();
  };

  std::expected<http_client::ClientResponse, http_client::Error> result;
  try {
    http_client::Client client;
    result = client.send(request);
  } catch (const std::exception& e) {
    const std::string cause = redact(e.what(), mind.apiKey);
    return std::unexpected(reply.empty() ? cannot_reach_text(provider, cause) : "stream broke: " + cause);
  }

  if (!result) return std::unexpected(limited_call_failure(mind, result.error(), options.limits, "stream broke: "));
  if (!result->ok()) return std::unexpected(answered_text(provider, result->status, result->body, mind.apiKey));
  if (reply.empty()) return std::unexpected(provider + " returned an empty reply");
  return reply;
}

}  // namespace dozez::llm

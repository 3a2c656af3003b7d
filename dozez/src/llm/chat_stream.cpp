/*
 * Streams one chat reply from a model server, passing each piece on while gathering the whole.
 * chat_stream and chat_stream_async both build the request with streamed_chat, run each received
 * line through stream_piece, append its text to reply and then hand it over, the first to a token
 * queue, the second to an awaited handler. When the client returns, streamed_outcome turns its
 * result and the reply into the return value; a caught exception goes through thrown_text instead.
 * On failure the gathered text is not returned, though its pieces have already been handed over.
 */
#include "llm/chat_stream.hpp"

#include <exception>
#include <utility>

#include "json/read.hpp"
#include "llm/failure.hpp"
#include "text/text.hpp"

namespace dozez::llm {

namespace {

// The Anthropic Messages API requires max_tokens in each request, so this body has to name a cap.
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

// Anthropic takes the system prompt as a member of its own; the other formats take it as the first
// message. It is added after normalize_turns has run, so that step sees the conversation's turns
// alone.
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

// Gives nothing, rather than an error, for a line without text: event names, blank lines, broken
// JSON or a piece that is not a string. For the OpenAI format, data:
// {"choices":[{"delta":{"content":"Hi"}}]} gives Hi.
std::optional<std::string> stream_piece(WireFormat format, std::string_view line) {
  std::string_view payload = text::trim_white_space(line);
  if (format != WireFormat::ollama) {
    // The line is already trimmed, so a data line with nothing after its space has become "data:"
    // and is dropped here.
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

namespace {

// The request of a streamed chat with its limits; the caller takes its lines.
http_client::ClientRequest streamed_chat(const MindConfig& mind, std::string_view system, std::span<const ChatTurn> turns,
                                         const StreamOptions& options) {
  http_client::ClientRequest request = chat_request(mind, stream_request_body(mind, system, turns));
  // The silence limit also bounds an error body that never ends, so a stuck server cannot hold
  // a Vesk's turn for ever.
  apply_limits(request, mind.provider, options);
  // Text after the last line feed is discarded unread.
  request.deliver_unterminated_line = false;
  return request;
}

// What a streamed chat comes to, once the client has ended it: the reply, or the error text.
std::expected<std::string, std::string> streamed_outcome(const MindConfig& mind,
                                                         const std::expected<http_client::ClientResponse, http_client::Error>& result,
                                                         std::string reply, const StreamOptions& options) {
  // The order matters: without a response there is no status to read, and an error status must be
  // reported as such before its missing text could pass for an empty reply.
  if (!result) return std::unexpected(limited_call_failure(mind, result.error(), options.limits, "stream broke: "));
  if (!result->ok()) return std::unexpected(answered_text(mind.provider, result->status, result->body, mind.apiKey));
  if (reply.empty()) return std::unexpected(mind.provider + " returned an empty reply");
  return reply;
}

// Text already received proves that the server was reached, so the wording depends on whether
// reply is empty.
std::string thrown_text(const MindConfig& mind, const std::string& reply, const std::exception& e) {
  const std::string cause = redact(e.what(), mind.apiKey);
  return reply.empty() ? cannot_reach_text(mind.provider, cause) : "stream broke: " + cause;
}

}  // namespace

std::expected<std::string, std::string> chat_stream(MindConfig mind, std::string_view system,
                                                    std::span<const ChatTurn> turns, TokenSender tokens,
                                                    const StreamOptions& options) {
  const WireFormat format = wire_format(mind.provider);
  http_client::ClientRequest request = streamed_chat(mind, system, turns, options);
  std::string reply;
  // The client hands over whole lines decoded as UTF-8, so a character split between two
  // network chunks arrives intact.
  request.on_line = [&](std::string_view line) {
    // True keeps the exchange going, so a line without text does not end the reply.
    std::optional<std::string> piece = stream_piece(format, line);
    if (!piece) return true;
    // Appended before the send, because the send moves the string away.
    reply += *piece;
    tokens.send(std::move(*piece), options.stop);
    // Looked at after the send, since a stop can also be what ended a wait for room in the queue.
    return !options.stop.stop_requested();
  };

  std::expected<http_client::ClientResponse, http_client::Error> result;
  try {
    http_client::Client client;
    result = client.send(request);
  } catch (const std::exception& e) {
    return std::unexpected(thrown_text(mind, reply, e));
  }
  return streamed_outcome(mind, result, std::move(reply), options);
}

bool streams_on_caller(const MindConfig& mind) {
  // The scheme is compared without regard to case. For an https address the first seven characters
  // are "https:/", which do not match; an address shorter than seven gives a shorter view and does
  // not match either.
  return text::ascii_iequals(std::string_view(mind.baseUrl).substr(0, 7), "http://");
}

// The body runs when the coroutine is awaited, not when it is called, so what system and turns
// view must live at least until the request has been built. mind, on_piece and options are taken
// by value and stay in the coroutine's frame.
boost::asio::awaitable<std::expected<std::string, std::string>> chat_stream_async(MindConfig mind,
                                                                                  std::string_view system,
                                                                                  std::span<const ChatTurn> turns,
                                                                                  PieceHandler on_piece,
                                                                                  StreamOptions options) {
  const WireFormat format = wire_format(mind.provider);
  const http_client::ClientRequest request = streamed_chat(mind, system, turns, options);
  std::string reply;
  std::expected<http_client::ClientResponse, http_client::Error> result;
  try {
    http_client::Client client;
    result = co_await client.send_async(request, [&](std::string line) -> boost::asio::awaitable<bool> {
      std::optional<std::string> piece = stream_piece(format, line);
      if (!piece) co_return true;
      reply += *piece;
      // The handler is awaited first, so the next line is not taken until it has finished with
      // this piece; the stop is looked at only if it returned true.
      co_return co_await on_piece(std::move(*piece)) && !options.stop.stop_requested();
    });
  } catch (const std::exception& e) {
    co_return std::unexpected(thrown_text(mind, reply, e));
  }
  co_return streamed_outcome(mind, result, std::move(reply), options);
}

}  // namespace dozez::llm

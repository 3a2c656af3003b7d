#pragma once
// One streamed reply from a Vesk's mind. The call blocks its thread for the whole exchange (the
// HTTP client is blocking), so asynchronous callers run it on the blocking pool and read the
// token queue from another task.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "llm/call_limits.hpp"
#include "llm/mind.hpp"
#include "llm/tokens.hpp"

namespace dozez::llm {

// Sends the system prompt and the turns with streaming on, puts every piece of text into
// `tokens` as it arrives (waiting while the queue is full) and returns the whole reply, or one
// line of error text naming the provider. `tokens` is released when the call returns.
std::expected<std::string, std::string> chat_stream(MindConfig mind, std::string_view system,
                                                    std::span<const ChatTurn> turns, TokenSender tokens,
                                                    const StreamOptions& options = {});

// The request body of a streamed chat.
nlohmann::json stream_request_body(const MindConfig& mind, std::string_view system, std::span<const ChatTurn> turns);

// The piece of text that one line of a stream carries, if any: "data: " lines for the
// server-sent event formats, whole lines for Ollama.
std::optional<std::string> stream_piece(WireFormat format, std::string_view line);

}  // namespace dozez::llm

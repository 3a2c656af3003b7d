#pragma once
// One streamed reply from a Vesk's mind. The call blocks its thread for the whole exchange (the
// HTTP client is blocking), so asynchronous callers run it on the blocking pool and read the
// token queue from another task.
#include <chrono>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm/mind.hpp"
#include "llm/tokens.hpp"

namespace dozez::llm {

using Millis = std::chrono::milliseconds;

struct StreamLimits {
  Millis first_answer{30'000};          // until the response head, any provider but "ollama"
  Millis ollama_first_answer{180'000};  // the same for "ollama": a cold model load takes long
  Millis stall{90'000};                 // silence between two pieces of the body
};

struct StreamOptions {
  StreamLimits limits;
  // Set when the caller abandons the call: the request is dropped, a wait for room in the token
  // queue ends, and the call returns at once.
  std::stop_token stop;
};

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

#pragma once
// The time limits every model call shares, so that a provider that never answers, or falls
// silent mid-answer, cannot hold a Vesk's turn (and a blocking thread) for ever. Tests shorten
// them; the texts then name the shortened values.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "llm/mind.hpp"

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

// The tool-enabled call takes the same limits and stop token.
using ToolChatOptions = StreamOptions;

// The head limit for this provider ("ollama" exactly gets the longer one).
Millis first_answer_limit(std::string_view provider, const StreamLimits& limits);

// Puts the limits on a chat request: the head limit covers connecting and sending too, the
// stall limit bounds every silence in the body (an error body's too), and the whole exchange
// has no limit, so a slow reply that keeps moving is never cut.
void apply_limits(http_client::ClientRequest& request, std::string_view provider, const StreamOptions& options);

// The error text of a limited call that got no usable answer: the first-answer text, the stall
// text while a 2xx body was read, `broken_prefix` followed by the client's error for any other
// failure of a 2xx body, else "cannot reach" or "answered" (failure.hpp).
std::string limited_call_failure(const MindConfig& mind, const http_client::Error& error, const StreamLimits& limits,
                                 std::string_view broken_prefix);

}  // namespace dozez::llm

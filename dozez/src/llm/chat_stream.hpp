#pragma once
// One streamed reply from a Vesk's mind. chat_stream blocks its thread for the whole exchange
// (the HTTP client is blocking), so asynchronous callers run it on the blocking pool and read the
// token queue from another task; chat_stream_async serves a mind at a plain http address on the
// caller's own thread.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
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

// Whether chat_stream_async can serve this mind: its address is plain http (a model server on
// this machine, mostly), so the exchange needs no TLS work on the caller's thread.
bool streams_on_caller(const MindConfig& mind);

// Takes one piece of a streamed reply; false ends the call. It may wait, and the call waits
// with it.
using PieceHandler = std::function<boost::asio::awaitable<bool>(std::string piece)>;

// As chat_stream, run on the calling coroutine's own thread (the mind must be one that
// streams_on_caller): each piece goes to `on_piece` as it arrives, without a hand-over between
// threads, so it reaches the browser one wake-up sooner.
boost::asio::awaitable<std::expected<std::string, std::string>> chat_stream_async(MindConfig mind,
                                                                                  std::string_view system,
                                                                                  std::span<const ChatTurn> turns,
                                                                                  PieceHandler on_piece,
                                                                                  StreamOptions options = {});

// The request body of a streamed chat.
nlohmann::json stream_request_body(const MindConfig& mind, std::string_view system, std::span<const ChatTurn> turns);

// The piece of text that one line of a stream carries, if any: "data: " lines for the
// server-sent event formats, whole lines for Ollama.
std::optional<std::string> stream_piece(WireFormat format, std::string_view line);

}  // namespace dozez::llm

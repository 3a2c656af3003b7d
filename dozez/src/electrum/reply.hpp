#pragma once
// The wire rules of the Electrum client that need no socket: the request line, and what one
// reply line means for the pending request.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "text/text.hpp"

namespace dozez::electrum {

// `{"id":…,"jsonrpc":"2.0","method":…,"params":…}` and a line feed; keys in sorted order.
std::string request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params);

// What a line read while waiting for reply `id` means.
struct PassOver {};  // not JSON, a notification, another id: keep reading
struct Answer {
  nlohmann::json result;  // null when the reply has none
};
struct Rejection {
  std::string text;  // the owner-facing sentence
};
using LineMeaning = std::variant<PassOver, Answer, Rejection>;

// `line` must be valid UTF-8 (the reader refuses anything else before this point).
LineMeaning read_reply(std::string_view line, std::uint64_t id);

// How a Rejection's text begins: the server's error message follows.
inline constexpr std::string_view kRejectedPrefix = "The Electrum server rejected the request — ";

// Whether `error`, a request's error text, is the server's own error reply (a Rejection) rather
// than a failure to get an answer at all.
inline bool is_rejection(std::string_view error) { return error.starts_with(kRejectedPrefix); }

// The one UTF-8 check the daemon uses; lines that fail it are refused before read_reply.
using text::is_valid_utf8;

}  // namespace dozez::electrum

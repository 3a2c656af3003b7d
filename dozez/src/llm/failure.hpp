#pragma once
// The failure texts every model request can produce. Each is one line naming the provider by
// its `provider` text; callers put it inside a sentence of their own and never parse it.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "http/status_text.hpp"

namespace dozez::llm {

// How many characters of an error body the "answered" text quotes.
inline constexpr std::size_t kExcerptChars = 200;

// "404 Not Found"; a code without a standard reason reads "599 <unknown status code>".
using http::status_text;

// `text` with every occurrence of a non-empty `secret` replaced by "***".
std::string redact(std::string text, std::string_view secret);

// "cannot reach {provider}: {error}".
std::string cannot_reach_text(std::string_view provider, std::string_view error);

// "{provider} answered {status}: {excerpt}": the first 200 characters of the body read as text.
// An API key quoted back by the provider is hidden before the body is cut, so no part of it shows.
std::string answered_text(std::string_view provider, long status, std::string_view body, std::string_view api_key);

// The text of a request that got no usable answer: "cannot reach" before a head arrived, the
// "answered" text with an empty excerpt when an error status came but its body broke off.
std::string request_failure_text(std::string_view provider, const http_client::Error& error, std::string_view api_key);

// "{provider} didn't answer within {seconds}s", with " — even a cold model load should fit; is
// Ollama running?" after it for Ollama. Whole seconds read "30"; shorter limits "0.25".
std::string first_answer_text(std::string_view provider, std::chrono::milliseconds limit, bool ollama);

// "{provider} stalled mid-reply (no data for {seconds}s)".
std::string stalled_text(std::string_view provider, std::chrono::milliseconds limit);

}  // namespace dozez::llm

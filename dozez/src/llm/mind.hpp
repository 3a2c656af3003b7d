#pragma once
// What every model call shares: the record naming a mind, the conversation turns handed to a
// call, their clean-up and wire form, and the address and headers of each provider's format.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client/client.hpp"

namespace dozez::llm {

// The mind of a Vesk (or of the newborn). Every call works on its own copy, so a settings
// change never alters a call in flight.
struct MindConfig {
  std::string provider;  // the owner's preset; also the name used in failure texts
  std::string baseUrl;
  std::string apiKey;  // may be empty; never written into an error text
  std::string model;

  friend bool operator==(const MindConfig&, const MindConfig&) = default;
};

// A mind as the owner chooses it, before a Vesk exists or for one of them.
struct ProviderSettings {
  std::string preset;
  std::string base_url;  // baseUrl
  std::string model;
  std::string api_key;   // apiKey; never logged

  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

// The chosen mind as a model call takes it: field for field, the preset becoming the provider.
MindConfig mind_config(const ProviderSettings& mind);

// One conversation turn: role "user" or "assistant", and its text.
struct ChatTurn {
  std::string role;
  std::string content;

  friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};

// Merges neighbouring turns of the same role (joined by a line feed) and drops leading
// "assistant" turns, which the providers refuse. The input is left as it was.
std::vector<ChatTurn> normalize_turns(std::span<const ChatTurn> turns);

// The wire form of one turn: {"content": ..., "role": ...}.
nlohmann::json message_value(const ChatTurn& turn);
// The message values of a run of turns, in order, as a JSON array.
nlohmann::json turn_message_values(std::span<const ChatTurn> turns);
// As turn_message_values, consuming the list.
nlohmann::json turn_values(std::vector<ChatTurn> turns);
// `messages` (a JSON array) with the turns' message values appended in order.
nlohmann::json message_values(std::vector<ChatTurn> turns, nlohmann::json messages);
// turn_values(normalize_turns(turns)).
nlohmann::json normalized_messages(std::span<const ChatTurn> turns);

// The three wire formats, chosen by exact comparison of `provider`.
enum class WireFormat { anthropic, ollama, openai };
WireFormat wire_format(std::string_view provider);

// The text without any trailing '/'.
std::string_view strip_trailing_slashes(std::string_view base);

// The root address of an Ollama runtime: trailing slashes removed, then one trailing "/v1",
// so the OpenAI-compatible address of a runtime reaches its own API too. May be empty.
std::string ollama_root(std::string_view base);

// The context size sent to Ollama, from VESKS_OLLAMA_NUM_CTX (read at every call).
inline constexpr std::uint64_t kDefaultOllamaNumCtx = 8192;
std::uint64_t ollama_num_ctx();
// {"num_ctx": N}, the "options" of an Ollama request body.
nlohmann::json ollama_options();

// The value at a JSON Pointer (RFC 6901) inside `value`, or null when the pointer leads nowhere.
const nlohmann::json* find_pointer(const nlohmann::json& value, std::string_view pointer);

// Where a chat request goes and what it carries besides its JSON body.
struct Endpoint {
  WireFormat format = WireFormat::openai;
  std::string url;
  http_client::ClientHeaders headers;  // credentials and version headers; the content type is set with the body
};
Endpoint chat_endpoint(const MindConfig& mind);

// The POST request to the chat endpoint with `body` as its JSON content. The API key is also
// listed among the request's secrets, so no error text of the client can carry it.
http_client::ClientRequest chat_request(const MindConfig& mind, const nlohmann::json& body);

}  // namespace dozez::llm

/*
 * Turns a chosen mind and a conversation into what goes over HTTP. The turns are merged and
 * trimmed by normalize_turns and then become JSON messages; separately, chat_endpoint picks the
 * address and headers from the wire format, and chat_request joins them with a body the caller has
 * already built. find_pointer serves the other direction, reading a value out of a JSON document
 * without copying it. Nothing is kept between calls; the only outside input is the environment
 * variable read by ollama_num_ctx.
 */
#include "llm/mind.hpp"

#include <charconv>
#include <utility>

#include "runtime/env.hpp"

namespace dozez::llm {

MindConfig mind_config(const ProviderSettings& mind) {
  // The values are matched by position, and the two records order them differently: here the key
  // comes before the model. All four are strings, so a swap would compile and send the key as the
  // model name.
  return MindConfig{mind.preset, mind.base_url, mind.api_key, mind.model};
}

std::vector<ChatTurn> normalize_turns(std::span<const ChatTurn> turns) {
  std::vector<ChatTurn> out;
  out.reserve(turns.size());
  for (const auto& turn : turns) {
    // Merging runs before the leading turns are dropped. Assistant "a", assistant "b", user "c"
    // first becomes assistant "a\nb", user "c", and then just user "c". A list of assistant turns
    // alone ends up empty.
    if (!out.empty() && out.back().role == turn.role) {
      auto& content = out.back().content;
      content += '\n';
      content += turn.content;
    } else {
      out.push_back(turn);
    }
  }
  std::size_t leading = 0;
  while (leading < out.size() && out[leading].role == "assistant") ++leading;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(leading));
  return out;
}

nlohmann::json message_value(const ChatTurn& turn) {
  return nlohmann::json{{"content", turn.content}, {"role", turn.role}};
}

nlohmann::json turn_message_values(std::span<const ChatTurn> turns) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& turn : turns) out.push_back(message_value(turn));
  return out;
}

nlohmann::json turn_values(std::vector<ChatTurn> turns) { return turn_message_values(turns); }

nlohmann::json message_values(std::vector<ChatTurn> turns, nlohmann::json messages) {
  // Anything but an array is discarded, so the result is an array even for a null or an object.
  if (!messages.is_array()) messages = nlohmann::json::array();
  for (const auto& turn : turns) messages.push_back(message_value(turn));
  return messages;
}

nlohmann::json normalized_messages(std::span<const ChatTurn> turns) { return turn_values(normalize_turns(turns)); }

WireFormat wire_format(std::string_view provider) {
  if (provider == "anthropic") return WireFormat::anthropic;
  if (provider == "ollama") return WireFormat::ollama;
  return WireFormat::openai;
}

std::string_view strip_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

std::string ollama_root(std::string_view base) {
  base = strip_trailing_slashes(base);
  // Slashes go first so that "host/v1/" is recognised too and gives "host". Only one "/v1" is
  // removed.
  if (base.size() >= 3 && base.ends_with("/v1")) base.remove_suffix(3);
  return std::string(base);
}

std::uint64_t ollama_num_ctx() {
  const auto value = env::get("VESKS_OLLAMA_NUM_CTX");
  if (!value) return kDefaultOllamaNumCtx;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes no plus sign, hence the one stripped above. Empty text, a lone "+", spaces
  // and a minus sign all fall back to the default here, and a number too large for 64 bits does so
  // below; "0" is accepted as it is.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kDefaultOllamaNumCtx;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return kDefaultOllamaNumCtx;
  return n;
}

nlohmann::json ollama_options() { return nlohmann::json{{"num_ctx", ollama_num_ctx()}}; }

// Walks one token per round: "/a~1b/0" on {"a/b": [5]} first finds the key "a/b", then index 0,
// and returns the 5. An empty pointer gives the whole value, while "/" looks up the empty key. The
// result points into `value`, so it must not be used after that is changed or destroyed.
const nlohmann::json* find_pointer(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* at = &value;
  if (pointer.empty()) return at;
  if (!pointer.starts_with('/')) return nullptr;
  pointer.remove_prefix(1);
  for (;;) {
    const auto slash = pointer.find('/');
    const std::string_view raw = pointer.substr(0, slash);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
        continue;
      }
      // Both escapes are decoded in a single pass, so "~01" becomes "~1" and is not decoded again
      // into "/". A tilde followed by anything else makes the whole pointer invalid.
      if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return nullptr;
      token += raw[i + 1] == '0' ? '~' : '/';
      ++i;
    }
    if (at->is_object()) {
      const auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An index: decimal digits without a leading zero.
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos ||
          (token.size() > 1 && token.front() == '0')) {
        return nullptr;
      }
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc{} || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return at;
    pointer.remove_prefix(slash + 1);
  }
}

Endpoint chat_endpoint(const MindConfig& mind) {
  Endpoint endpoint;
  endpoint.format = wire_format(mind.provider);
  // The paths added below differ in what they expect of the base: the Anthropic one brings its own
  // "/v1", the OpenAI one relies on the base to hold any version prefix, and the Ollama one works
  // with or without it.
  const std::string base(strip_trailing_slashes(mind.baseUrl));
  switch (endpoint.format) {
    case WireFormat::anthropic:
      endpoint.url = base + "/v1/messages";
      endpoint.headers.push_back({"x-api-key", mind.apiKey});
      endpoint.headers.push_back({"anthropic-version", "2023-06-01"});
      break;
    case WireFormat::ollama:
      endpoint.url = ollama_root(mind.baseUrl) + "/api/chat";
      break;
    case WireFormat::openai:
      endpoint.url = base + "/chat/completions";
      if (!mind.apiKey.empty()) endpoint.headers.push_back({"Authorization", "Bearer " + mind.apiKey});
      break;
  }
  return endpoint;
}

http_client::ClientRequest chat_request(const MindConfig& mind, const nlohmann::json& body) {
  Endpoint endpoint = chat_endpoint(mind);
  http_client::ClientRequest request;
  request.method = "POST";
  request.url = std::move(endpoint.url);
  request.headers = std::move(endpoint.headers);
  http_client::set_json_body(request, body);
  if (!mind.apiKey.empty()) request.secrets.push_back(mind.apiKey);
  return request;
}

}  // namespace dozez::llm

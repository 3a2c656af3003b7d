#pragma once
// The conversation with the owner before the first Vesk is minted: what has been said, the mind
// the owner chose and the name proposed. Held by the shared state under the "prebirth lock".
#include <optional>
#include <string>
#include <vector>

namespace dozez::prebirth {

// A mind as the owner chose it.
struct ProviderSettings {
  std::string preset;
  std::string base_url;  // baseUrl
  std::string model;
  std::string api_key;   // apiKey; never logged

  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

struct Turn {
  std::string role;  // "user" or "assistant"
  std::string content;

  friend bool operator==(const Turn&, const Turn&) = default;
};

struct PrebirthState {
  std::vector<Turn> transcript;
  std::optional<ProviderSettings> mind;
  std::optional<std::string> name;
};

}  // namespace dozez::prebirth

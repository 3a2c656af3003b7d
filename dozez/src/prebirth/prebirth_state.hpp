#pragma once
// The conversation with the owner before a Vesk is minted: what has been said, the mind the
// owner chose and the name proposed. Held by the shared state under the "prebirth lock".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/mind.hpp"
#include "runtime/named_mutex.hpp"

namespace dozez::prebirth {

// A mind as the owner chose it.
struct ProviderSettings {
  std::string preset;
  std::string base_url;  // baseUrl
  std::string model;
  std::string api_key;   // apiKey; never logged

  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

// Role "user" (the owner's lines and the awakening turn) or "assistant" (the newborn's replies).
using Turn = llm::ChatTurn;

struct PrebirthState {
  std::vector<Turn> transcript;
  std::optional<ProviderSettings> mind;
  std::optional<std::string> name;
  // Advanced by every clear: a reply spawned before it finds another number and appends nothing.
  std::uint64_t generation = 0;
};

using PrebirthLock = runtime::NamedMutex<PrebirthState>;

}  // namespace dozez::prebirth

#pragma once
// What the mint takes from the pre-birth conversation: copies, made under the "prebirth lock";
// the conversation itself is left as it was.
#include <optional>
#include <string>
#include <vector>

#include "prebirth/prebirth_state.hpp"
#include "runtime/named_mutex.hpp"

namespace dozez::prebirth {

struct MintSnapshot {
  std::optional<ProviderSettings> mind;
  std::optional<std::string> name;
  std::vector<Turn> transcript;
};

// A poisoned lock throws the FatalError naming it.
MintSnapshot take_for_mint(runtime::NamedMutex<PrebirthState>& prebirth);

}  // namespace dozez::prebirth

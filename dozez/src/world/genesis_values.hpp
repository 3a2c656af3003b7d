#pragma once
// Values the genesis mint works out from what it copied of the World: the name it carves and
// the identity digest beside the inscription. Pure; no lock.
#include <optional>
#include <string>
#include <string_view>

#include <vesk/crypto.hpp>
#include <vesk/keys.hpp>

namespace dozez::world {

// What an unnamed Vesk is called.
inline constexpr std::string_view kDefaultName = "Vesk";

// The name, or "Vesk" when there is none.
std::string name_or_default(const std::optional<std::string>& name);

// Double SHA-256 of the name's bytes, the origin's bytes (each left out when absent), the
// 33-byte compressed agent key and the 32-byte memory root, in that order.
vesk::crypto::Hash256 identity_digest(std::optional<std::string_view> name,
                                      std::optional<std::string_view> origin,
                                      const vesk::PublicKey& agent_key,
                                      const vesk::crypto::Hash256& memory_root);

}  // namespace dozez::world

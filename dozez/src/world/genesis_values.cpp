/*
 * Supplies a name to show and hashes the identity fields into one digest. A missing name is
 * replaced in the first but adds no bytes in the second, so passing the default name to
 * identity_digest gives a different digest.
 */
#include "world/genesis_values.hpp"

#include <vesk/bytes.hpp>

namespace dozez::world {

std::string name_or_default(const std::optional<std::string>& name) {
  return name ? *name : std::string(kDefaultName);
}

vesk::crypto::Hash256 identity_digest(std::optional<std::string_view> name,
                                      std::optional<std::string_view> origin,
                                      const vesk::PublicKey& agent_key,
                                      const vesk::crypto::Hash256& memory_root) {
  // The fields are joined bare, which makes their order part of the digest.
  vesk::Bytes preimage;
  const auto append = [&preimage](vesk::ByteView bytes) { preimage.insert(preimage.end(), bytes.begin(), bytes.end()); };
  if (name) append(vesk::as_bytes(*name));
  if (origin) append(vesk::as_bytes(*origin));
  append(agent_key.view());
  append(memory_root.view());
  return vesk::crypto::sha256d(preimage);
}

}  // namespace dozez::world

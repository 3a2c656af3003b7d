#pragma once
// POST /v1/vault/create (post_vault_create) and POST /v1/vault/unlock (post_vault_unlock), both
// with a PassphraseBody: open the vault and boot every registered Vesk. Success is a bare 200;
// a refusal is its message as plain text, 400 for create and 401 for unlock. The key stretching
// runs on the blocking pool, so the rest of the API keeps answering meanwhile.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/table.hpp"
#include "app/app_state.hpp"
#include "runtime/async_mutex.hpp"
#include "vault/create_unlock.hpp"
#include "vesk/keystore.hpp"

namespace dozez::api {

// Boots every registered Vesk with the opened vault: stores the phrase, opens the Worlds and
// publishes them. Fails with its message when the vault stays locked (the phrase does not parse,
// or rows exist and none opened).
using BootWorlds = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    std::shared_ptr<AppState>, vault::OpenedVault)>;

// Registry rows with their folders but no phrase to open them: a new phrase would open none of
// them and would set their memories aside as damaged.
inline constexpr std::string_view kOrphanedVesks =
    "this machine already has Vesks but neither their keystore nor their recovery phrase — put "
    "keystore.vk (or seed.phrase) back in the data directory instead of creating a new vault";
// The registry is there but cannot be read, so it is unknown which Vesks would be orphaned.
inline constexpr std::string_view kRegistryUnreadable =
    "cannot create a vault while the Vesk registry cannot be read: ";

struct VaultRoutes {
  BootWorlds boot_worlds;
  // The cost of the keystore that create writes; the default outside tests.
  vesk::keystore::KdfParams keystore_kdf = vesk::keystore::kDefaultKdf;
  // Create and unlock run one at a time: two unlocks never both boot, and a second one finds the
  // Worlds of the first loaded. Taken before any lock of AppState, never while one is held.
  std::shared_ptr<runtime::AsyncMutex> gate = std::make_shared<runtime::AsyncMutex>();
};

Endpoint post_vault_create(std::shared_ptr<AppState> state, VaultRoutes routes);
Endpoint post_vault_unlock(std::shared_ptr<AppState> state, VaultRoutes routes);

}  // namespace dozez::api

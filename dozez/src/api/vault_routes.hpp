#pragma once
// POST /v1/vault/create (post_vault_create) and POST /v1/vault/unlock (post_vault_unlock), both
// with a PassphraseBody: open the vault and boot every registered Vesk. Success is a bare 200;
// a refusal is its message as plain text, 400 for create and 401 for unlock. The key stretching
// runs on the blocking pool, so the rest of the API keeps answering meanwhile.
#include <memory>
#include <string_view>

#include "api/requests.hpp"
#include "api/table.hpp"
#include "app/app_state.hpp"
#include "http/message.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keystore.hpp"

namespace dozez::api {

// Registry rows but no phrase to open them: a Vesk id comes from the phrase, so a new phrase
// would open none of them (and would set the memories of those with folders aside as damaged).
inline constexpr std::string_view kOrphanedVesks =
    "this machine already has Vesks but neither their keystore nor their recovery phrase — put "
    "keystore.vk (or seed.phrase) back in the data directory instead of creating a new vault";
// The registry is there but cannot be read, so it is unknown which Vesks would be orphaned.
inline constexpr std::string_view kRegistryUnreadable =
    "cannot create a vault while the Vesk registry cannot be read: ";

// The passphrase leaves the body and the record for memory that is wiped when it goes.
vesk::SecureString take_passphrase(http::Request& req, PassphraseBody& body);

// Both routes hold the data directory's lifecycle lock (vault/lifecycle.hpp) from before they
// look at the keystore until the boot has ended, so create, unlock, mint and melt run one at a
// time: a second unlock finds the Worlds of the first loaded and answers at once.
//
// Beyond the refusals of vault::create_vault and vault::unlock_vault, a sealed phrase that does
// not parse leaves the vault locked and is answered with the boot's message, 401 on unlock and
// 400 on create, never as a success. Once the phrase parses the answer is 200 and the vault
// unlocked, whatever the Vesks do: one that does not open is reported on the console.

// `keystore_kdf` is the cost of the keystore that create writes: the default outside tests.
Endpoint post_vault_create(std::shared_ptr<AppState> state,
                           vesk::keystore::KdfParams keystore_kdf = vesk::keystore::kDefaultKdf);
Endpoint post_vault_unlock(std::shared_ptr<AppState> state);

}  // namespace dozez::api

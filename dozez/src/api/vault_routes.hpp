#pragma once
// POST /v1/vault/create (post_vault_create) and POST /v1/vault/unlock (post_vault_unlock), both
// with a PassphraseBody: open the vault and boot every registered Vesk. Success is a bare 200,
// but a create that drew a new phrase answers 200 {"seed": [its 24 words, in order]}, the one
// time they are shown, and keeps them only once that answer has gone out whole (vault::Handover);
// a refusal is its message as plain text, 400 for create and 401 for unlock. The key stretching
// runs on the blocking pool, so the rest of the API keeps answering meanwhile.
#include <memory>
#include <string_view>

#include "api/requests.hpp"
#include "api/table.hpp"
#include "app/app_state.hpp"
#include "http/message.hpp"
#include "vault/create_unlock.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keystore.hpp"

namespace dozez::api {

// The passphrase leaves the body and the record for memory that is wiped when it goes.
vesk::SecureString take_passphrase(http::Request& req, PassphraseBody& body);

// The answer that shows a drawn phrase's words, told to settle `handover` once the server knows
// whether it went out whole (none: the answer as it is).
http::Response handing_over(http::Response answer, std::shared_ptr<vault::Handover> handover);

// The routes hand the passphrase to vault::create and vault::unlock, which hold the data
// directory's lifecycle lock (vault/lifecycle.hpp) from before they look at the keystore until
// the boot has ended, so create, unlock, mint and melt run one at a time: a second unlock finds
// the Worlds of the first loaded and answers at once. Every VaultError is a refusal: 400 on
// create and 401 on unlock, a sealed phrase that does not parse included, never a success. Once
// the phrase parses the answer is 200 and the vault unlocked, whatever the Vesks do: one that
// does not open is reported on the console.

// `keystore_kdf` is the cost of the keystore that create writes: the default outside tests; so
// is no `probe` (vault::CreateProbe). A create short of descriptors or memory is thrown, which
// the server answers 503.
Endpoint post_vault_create(std::shared_ptr<AppState> state,
                           vesk::keystore::KdfParams keystore_kdf = vesk::keystore::kDefaultKdf,
                           vault::CreateProbe probe = {});
Endpoint post_vault_unlock(std::shared_ptr<AppState> state);

}  // namespace dozez::api

#pragma once
// Minting a new Vesk at the end of the pre-birth conversation. With the vault in "setup" the
// newborn founds the machine's bloodline: a new recovery phrase sealed under the owner's
// passphrase, account 0, and the phrase's words handed back once. With the vault "unlocked" it
// is a sibling at the next free account index of the held phrase. "locked" is refused.
//
// Nothing is half done: the registry row is written only after the newborn's folder and files
// are in place, and a first mint that fails after sealing the keystore removes the keystore
// again (its words were never shown), the newborn's folder and row with it. So does one whose
// answer does not reach the owner (its Handover), which also unloads the newborn and keeps the
// conversation for the next mint. A sibling whose World does not open stays registered on disk
// for the next boot.
//
// A want of descriptors or memory at any step is the daemon's, not the owner's: it is thrown
// (std::system_error, answered 503) and the conversation stays for the retry. A sibling the mint
// had registered by then is kept with the conversation (prebirth::RegisteredNewborn), and the
// retry opens it rather than mint another; a sibling's home written before its row is resumed
// by the retry at the same account.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "chain/chain_tip.hpp"
#include "prebirth/prebirth_state.hpp"
#include "store/registry.hpp"
#include "vault/error.hpp"
#include "vault/handover.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keystore.hpp"
#include "vesk/seed.hpp"

namespace dozez::vault {

struct PassphraseBody {
  vesk::SecureString passphrase;
};

// What a mint made: the first Vesk of a machine, whose new phrase's words are handed back this
// once, or a sibling at an account of the held phrase.
struct Minted {
  struct FirstVesk {
    std::vector<std::string> words;  // the 24 words, in order
  };
  struct Sibling {
    std::string id;
    std::uint32_t index = 0;
  };
  std::variant<FirstVesk, Sibling> what;
  // A first Vesk's: settled by whether the answer showing the words went out (vault/handover.hpp).
  std::shared_ptr<Handover> handover = nullptr;

  // {"seed": [words]} or {"id": id, "index": index, "sibling": true}, keys in byte order.
  nlohmann::json to_json() const;
};

// The steps of a mint that write or open files, in order: the keystore (a first Vesk only), the
// newborn's home, its registry row, and the opening of its World (a first Vesk's boot).
enum class MintStep : std::uint8_t { keystore, home, registry, open };
// Called before each step; tests make the daemon short there. The daemon passes none.
using MintProbe = std::function<void(MintStep)>;

// Refusals, in the order they are tried: NoMindOrName; then for a first Vesk
// PassphraseTooShort, HasBloodline (KeystoreDamaged when it cannot be a keystore),
// LegacyPhrasePresent (LegacyPhraseUnread when anything named seed.phrase does not read, a link
// to nothing or a link loop included), Unnamed,
// RegistryError, OrphanedVesks (registered Vesks, or an older single-Vesk layout's files, with
// neither keystore nor phrase: the create's refusal), the keystore writer's errors,
// KeyDerivationFailed, HomeNotWritten, NotRegistered, the boot's SeedInvalid or NewbornNotOpened,
// CouldNotWrite when the keystore cannot take its place (Handover::place); for a sibling Unnamed,
// MustBeUnlocked, BloodlineSeedInvalid, RegistryError, KeyDerivationFailed or NoFreeIndex,
// HomeNotWritten, NotRegistered, HomeNotOpened, OracleDerivationFailed, NewbornNotOpened. A
// want of descriptors or memory is thrown (std::system_error), never a refusal (see above).
// `kdf` other than the default, and a probe, are for tests.
boost::asio::awaitable<std::expected<Minted, VaultError>> mint(
    std::shared_ptr<AppState> state, PassphraseBody body,
    vesk::keystore::KdfParams kdf = vesk::keystore::kDefaultKdf, MintProbe probe = {});

// The newborn's folder <data>/vesks/<id> with its first state.json (the name, ceremony done, its
// creation by the machine's clock and `tip`, the chain's tip the mint saw, when it has one) and
// settings.json (the mind, its API key sealed under the settings key; no apiKeyEnc for an
// empty key). HomeNotWritten with the operating system's words when the folder cannot be made,
// or with the save's own when a file cannot be written (the newborn must not lose its name or
// key). A want of descriptors or memory is thrown (std::system_error); what was written stays.
std::expected<void, VaultError> write_newborn_home(const std::filesystem::path& data_dir,
                                                   const vesk::seed::RecoveryPhrase& phrase,
                                                   const std::string& id, const std::string& name,
                                                   const prebirth::ProviderSettings& mind,
                                                   const std::optional<chain::ChainTip>& tip = std::nullopt);

// The account a sibling takes: the first index above the largest in `rows` (0 for none) whose
// Vesk id has no registry row, no folder and no grave, so a melted Vesk's keys, address and
// grave are never inherited. A folder of that id holding only a newborn's first files is the
// home of a mint that crashed before its row was written: that account is taken, and the mint
// writes the home anew. NoFreeIndex past the last account below the oracle keys.
struct NextIndex {
  std::uint32_t index = 0;
  std::string id;
};
std::expected<NextIndex, VaultError> next_free_index(const std::filesystem::path& data_dir,
                                                     const vesk::seed::RecoveryPhrase& phrase,
                                                     const std::vector<store::VeskEntry>& rows);

}  // namespace dozez::vault

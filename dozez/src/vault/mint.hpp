#pragma once
// Minting a new Vesk at the end of the pre-birth conversation. With the vault in "setup" the
// newborn founds the machine's bloodline: a new recovery phrase sealed under the owner's
// passphrase, account 0, and the phrase's words handed back once. With the vault "unlocked" it
// is a sibling at the next free account index of the held phrase. "locked" is refused.
//
// Nothing is half done: the registry row is written only after the newborn's folder and files
// are in place, and a first mint that fails after sealing the keystore removes the keystore
// again (its words were never shown), the newborn's folder and row with it. A sibling whose
// World does not open stays registered on disk for the next boot.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "prebirth/prebirth_state.hpp"
#include "store/registry.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keystore.hpp"
#include "vesk/seed.hpp"

namespace dozez::vault {

struct PassphraseBody {
  vesk::SecureString passphrase;
};

inline constexpr std::string_view kNoMindOrName = "no mind or name set yet";
inline constexpr std::string_view kHasBloodline =
    "this machine already has a bloodline — unlock it and mint a sibling";
inline constexpr std::string_view kLegacyPhrasePresent =
    "this machine still holds an older Vesk's recovery phrase — create the vault to carry it "
    "over, then mint a sibling";
inline constexpr std::string_view kUnnamed = "a Vesk must be named before it can be minted";
inline constexpr std::string_view kMustBeUnlocked = "the vault must be unlocked to draw a new soul";
inline constexpr std::string_view kBloodlineSeedInvalid = "bloodline seed invalid: ";
inline constexpr std::string_view kHomeNotWritten = "could not write the newborn's home: ";
inline constexpr std::string_view kHomeNotOpened = "could not open the newborn's home: ";
inline constexpr std::string_view kNotRegistered = "could not register the newborn: ";
inline constexpr std::string_view kWorldNotOpened = "could not open the newborn's world: ";
inline constexpr std::string_view kNoFreeIndex = "no free account index is left for a sibling";

// Answers, always as a JSON object with its keys in byte order:
//   {"error": text} | {"seed": [24 words]} (first Vesk) | {"id", "index", "sibling": true}.
// `kdf` other than the default is for tests.
boost::asio::awaitable<nlohmann::json> mint(
    std::shared_ptr<AppState> state, PassphraseBody body,
    vesk::keystore::KdfParams kdf = vesk::keystore::kDefaultKdf);

// The newborn's folder <data>/vesks/<id> with its first state.json (the name, ceremony done)
// and settings.json (the mind, its API key sealed under the settings key; no apiKeyEnc for an
// empty key). Fails with the operating system's text when the folder cannot be made, or with
// the save's own text when a file cannot be written (the newborn must not lose its name or
// key).
std::expected<void, std::string> write_newborn_home(const std::filesystem::path& data_dir,
                                                    const vesk::seed::RecoveryPhrase& phrase,
                                                    const std::string& id, const std::string& name,
                                                    const prebirth::ProviderSettings& mind);

// The account a sibling takes: the first index above the largest in `rows` (0 for none) whose
// Vesk id has no registry row, no folder and no grave, so a melted Vesk's keys, address and
// grave are never inherited. A folder of that id holding only a newborn's first files is the
// home of a mint that crashed before its row was written: that account is taken, and the mint
// writes the home anew. kNoFreeIndex past the last account below the oracle keys.
struct NextIndex {
  std::uint32_t index = 0;
  std::string id;
};
std::expected<NextIndex, std::string> next_free_index(const std::filesystem::path& data_dir,
                                                      const vesk::seed::RecoveryPhrase& phrase,
                                                      const std::vector<store::VeskEntry>& rows);

}  // namespace dozez::vault

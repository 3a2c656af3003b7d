#pragma once
// The vault's two entry points short of booting the worlds: creating the vault (seal a phrase
// under the owner's passphrase for the first time, taking over an older installation's
// plaintext key files) and unlocking it (open the keystore with the passphrase). Both give the
// phrase and the oracle key for the boot; their refusals are the texts the routes answer with.
// Neither takes a lock: the unlock route first answers at once when a World is loaded
// (AppState::has_worlds), and the boot stores what these give.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "vesk/keystore.hpp"

namespace dozez::vault {

namespace fs = std::filesystem;

inline constexpr std::size_t kMinPassphraseChars = 8;
inline constexpr std::string_view kPassphraseTooShort = "passphrase must be at least 8 characters";
inline constexpr std::string_view kKeystoreExists = "a keystore already exists — unlock it instead";
inline constexpr std::string_view kNoKeystore = "no keystore to unlock";
inline constexpr std::string_view kPayloadCorrupt = "keystore payload is corrupt";
inline constexpr std::string_view kOracleMalformed = "oracle key is malformed";
inline constexpr std::string_view kSignatureError = "signature error";

// What the boot needs. The phrase is the bundle's text, not re-parsed here.
struct OpenedVault {
  vesk::SecureString phrase;
  std::optional<vesk::SecretKey> oracle_key;  // always set by create
};

// Creating the vault:
//  1. a passphrase of fewer than 8 characters is refused (kPassphraseTooShort), before the data
//     directory is looked at; an existing keystore is refused (kKeystoreExists);
//  2. the phrase is the legacy "seed.phrase" when it reads as one, with the key of
//     "oracle.devkey" when that reads as one; otherwise a new phrase; a missing or unusable
//     oracle key is drawn fresh;
//  3. the bundle is written with write_keystore; its error text is the refusal and nothing else
//     changes;
//  4. the plaintext files whose contents were sealed are deleted. A plaintext file that was not
//     sealed (unreadable, or not used) is left in place with a console line: it may hold the
//     only copy of a key an old covenant depends on.
// `kdf` other than the default is for tests.
boost::asio::awaitable<std::expected<OpenedVault, std::string>> create_vault(
    fs::path data_dir, vesk::SecureString passphrase,
    vesk::keystore::KdfParams kdf = vesk::keystore::kDefaultKdf);

// Unlocking the vault: read "keystore.vk" (kNoKeystore), parse its header (the keystore error's
// message), open it on the blocking pool (the keystore error's message: a wrong passphrase,
// bad costs; a failed job ends with its text), read the bundle (kPayloadCorrupt), and take the
// oracle key: none when empty, kOracleMalformed when not hex, kSignatureError when not a key
// (32 bytes, or 24 to 31 with zeros in front, in [1, n-1]).
boost::asio::awaitable<std::expected<OpenedVault, std::string>> unlock_vault(
    fs::path data_dir, vesk::SecureString passphrase);

}  // namespace dozez::vault

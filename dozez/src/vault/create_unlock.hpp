#pragma once
// The vault's two entry points: creating the vault (seal a phrase under the owner's passphrase
// for the first time, taking over an older installation's plaintext key files) and unlocking it
// (open the keystore with the passphrase), each followed by the boot of the worlds. Their
// refusals are VaultErrors, which the routes answer with.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "vault/error.hpp"
#include "vault/handover.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "vesk/keystore.hpp"

namespace dozez::vault {

namespace fs = std::filesystem;

inline constexpr std::size_t kMinPassphraseChars = 8;

// What the boot needs. The phrase is the bundle's text, not re-parsed here.
struct OpenedVault {
  vesk::SecureString phrase;
  std::optional<vesk::SecretKey> oracle_key;  // always set by create
  bool drawn = false;  // create drew the phrase: nobody has seen its words yet
};

// What a create answers: the words of the phrase it drew, in order, shown to the owner this once
// and nowhere else; none when it sealed the owner's own seed.phrase.
struct Created {
  std::vector<std::string> drawn_words;
  // With drawn words: settled by whether the answer showing them went out (Handover::settle).
  std::shared_ptr<Handover> handover = nullptr;
};

// The words of a canonical phrase text, in order: what a create or a first mint shows the owner.
std::vector<std::string> phrase_words(std::string_view text);

// The refusal for a keystore.vk that is there but cannot be read as one, with its sentence
// (store::keystore_damage_text), also printed as one console line. The file is left as it is:
// it may be the only copy of the owner's keys.
VaultError damaged_keystore(std::string text);

// The refusal for a seed.phrase that is there but does not read as a recovery phrase, naming it
// and why (store::legacy_phrase_refusal), never its words; none when it is missing or reads. The
// file is left as it is. File work; a shortage throws.
std::optional<VaultError> unread_legacy_phrase(const fs::path& data_dir);

// Creating the vault, short of the boot; takes no lock:
//  1. a passphrase of fewer than 8 characters is refused (PassphraseTooShort), before the data
//     directory is looked at; an existing keystore is refused (KeystoreExists), one that is not
//     readable as a keystore with its damage (KeystoreDamaged: store::keystore_damage);
//  2. anything named seed.phrase that does not read (a link to nothing or a link loop included)
//     is refused (LegacyPhraseUnread, with why), Vesks registered or none: the owner holds those
//     words, and a new phrase sealed in their place would not be theirs; registered Vesks whose phrase is gone are refused
//     (OrphanedVesks: a new phrase would open none of them), the files of an older single-Vesk
//     layout included, and so is a registry that cannot be read (RegistryUnreadable);
//  3. the phrase is the legacy "seed.phrase" when it reads as one, with the key of
//     "oracle.devkey" when that reads as one; otherwise a new phrase (`drawn`); a missing or
//     unusable oracle key is drawn fresh;
//  4. the bundle is written with write_keystore, a drawn phrase's as keystore.vk.unshown (it
//     becomes keystore.vk once its words are shown: vault/handover.hpp); its error is the refusal
//     and nothing else changes;
//  5. the plaintext files whose contents were sealed are deleted. A plaintext file that was not
//     sealed (unreadable, or not used) is left in place with a console line, which says why a
//     seed.phrase did not read: it may hold the only copy of a key an old covenant depends on.
// A want of descriptors or memory on the way (reading the key files, writing the keystore) is
// thrown as std::system_error, never a refusal. `kdf` other than the default is for tests.
boost::asio::awaitable<std::expected<OpenedVault, VaultError>> create_vault(
    fs::path data_dir, vesk::SecureString passphrase,
    vesk::keystore::KdfParams kdf = vesk::keystore::kDefaultKdf);

// Unlocking the vault, short of the boot: read "keystore.vk" (NoKeystore when missing,
// KeystoreDamaged when something else stands there that was not read, or bytes that can be no
// keystore: store::keystore_flaw), open it on the blocking pool (WrongPassphrase, with the way
// back should no passphrase open it; KeystoreDamaged when the passphrase fits but the sealed part
// does not open: cut short or altered; Keystore: bad costs; JobFailed when the job itself
// fails), read the bundle (PayloadCorrupt), and take
// the oracle key: none when empty, OracleMalformed when not hex, SignatureError when not a key
// (32 bytes, or 24 to 31 with zeros in front, in [1, n-1]). Takes no lock. A want of
// descriptors or memory while reading is thrown (std::system_error), never a refusal.
boost::asio::awaitable<std::expected<OpenedVault, VaultError>> unlock_vault(
    fs::path data_dir, vesk::SecureString passphrase);

// Called by create after the keystore is written, just before the boot; tests make the daemon
// short there. The daemon passes none.
using CreateProbe = std::function<void()>;

// POST /v1/vault/create: create_vault, then boot the worlds with its phrase and oracle key.
// Holds the data directory's lifecycle lock (vault/lifecycle.hpp) from before the keystore is
// looked at until the boot has ended; the passphrase's length is refused before the lock is
// waited for. A sealed phrase that does not parse leaves the vault locked and is refused with
// the boot's SeedInvalid; once it parses the vault is unlocked, whatever the Vesks do. A drawn
// phrase's words are handed back for the answer with its Handover, which holds the lifecycle lock
// until the answer is known to have gone out: no Vesk can live under them before the owner has
// been shown them. Its keystore takes its place as keystore.vk as the create's last step
// (Handover::place), refused with CouldNotWrite and nothing kept when it cannot. A create whose boot fails after drawing one (refused, or short of descriptors
// or memory and thrown) takes its keystore away again (remove_unshown_keystore) and holds no
// phrase: the vault is in setup, and the next create draws a new one. One that sealed the owner's
// own seed.phrase keeps its keystore: it holds their words.
boost::asio::awaitable<std::expected<Created, VaultError>> create(
    std::shared_ptr<AppState> state, vesk::SecureString passphrase,
    vesk::keystore::KdfParams kdf = vesk::keystore::kDefaultKdf, CreateProbe probe = {});

// POST /v1/vault/unlock: under the lifecycle lock, succeeds at once when a World is loaded (the
// keystore is not read, the passphrase not checked); otherwise unlock_vault, then the boot,
// refused like create's. A seed.phrase found beside the keystore once the vault is open is
// removed when it holds the sealed phrase as a create reads one, as a create removes it (the same
// warning when it cannot be); any other (the sealed words laid out otherwise, other words, none
// that read, a file not read) is made owner-only and left in place with a console line naming it
// for what it holds (store::legacy_phrase_kept_text).
boost::asio::awaitable<std::expected<void, VaultError>> unlock(std::shared_ptr<AppState> state,
                                                               vesk::SecureString passphrase);

}  // namespace dozez::vault

#pragma once
// Writing "keystore.vk": seal the bundle under the owner's passphrase, open the sealed file
// again to prove it opens to exactly what was sealed, and only then write it. The key
// stretching (Argon2id, 64 MiB) runs on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "vault/error.hpp"
#include "vault/key_bundle.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keystore.hpp"

namespace dozez::vault {

namespace fs = std::filesystem;

// Blocking: seals `plaintext` and opens the result again with the same passphrase. Fails with
// the keystore's error or SelfCheckFailed.
std::expected<vesk::keystore::KeystoreFile, VaultError> seal_checked(
    vesk::ByteView passphrase, vesk::ByteView plaintext, const vesk::keystore::KdfParams& kdf);

// Where the keystore is written: keystore.vk, or for a phrase the daemon drew, whose words the
// owner has not been shown yet, keystore.vk.unshown (store::kUnshownKeystoreFile), which takes its
// place as keystore.vk right before the answer showing them is written (vault/handover.hpp).
enum class KeystorePlace : std::uint8_t { vault, unshown };

// Blocking: the whole write. Serialises the bundle (BundleUnwritable on failure), seals and
// checks it, then writes <data>/keystore.vk or keystore.vk.unshown (mode 0600, replaced
// atomically, so a crash never leaves a torn keystore). Refuses with WouldReplace when a keystore
// file is already there; CouldNotWrite when the write fails, unless for want of descriptors or
// memory: that is thrown as std::system_error. Nothing is written unless every earlier step
// succeeded.
std::expected<void, VaultError> write_keystore_blocking(
    const fs::path& data_dir, std::string_view passphrase, const KeyBundle& bundle,
    const vesk::keystore::KdfParams& kdf = vesk::keystore::kDefaultKdf, KeystorePlace place = KeystorePlace::vault);

// write_keystore_blocking on the blocking pool. A failure of the job itself (an exception) is
// JobFailed with its text; a shortage goes on to the caller as thrown. `kdf` other than the default is for tests.
boost::asio::awaitable<std::expected<void, VaultError>> write_keystore(
    fs::path data_dir, vesk::SecureString passphrase, KeyBundle bundle,
    vesk::keystore::KdfParams kdf = vesk::keystore::kDefaultKdf, KeystorePlace place = KeystorePlace::vault);

// Removes <data>/keystore.vk.unshown, which sealed a new phrase whose words the owner was never
// shown (the create or first mint that drew it failed, or its answer did not go out), so that no
// Vesk comes to live under them; a console line when it stays. Called on the way out of a failed
// request, short of memory or descriptors perhaps: one unlink, no descriptor, where the caller is.
void remove_unshown_keystore(const fs::path& data_dir);

}  // namespace dozez::vault

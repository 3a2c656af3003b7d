#pragma once
// Writing "keystore.vk": seal the bundle under the owner's passphrase, open the sealed file
// again to prove it opens to exactly what was sealed, and only then write it. The key
// stretching (Argon2id, 64 MiB) runs on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vault/key_bundle.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keystore.hpp"

namespace dozez::vault {

namespace fs = std::filesystem;

inline constexpr std::string_view kSelfCheckFailed =
    "keystore self-check failed — refusing to proceed";
inline constexpr std::string_view kCouldNotWrite = "could not write keystore: ";
// A keystore is written once per machine. Two creations racing past their callers' checks must
// not let the later one replace a keystore whose phrase the earlier one already handed out.
inline constexpr std::string_view kWouldReplace =
    "a keystore already exists — refusing to replace it";

// Blocking: seals `plaintext` and opens the result again with the same passphrase. Fails with
// the keystore error's message or kSelfCheckFailed.
std::expected<vesk::keystore::KeystoreFile, std::string> seal_checked(
    vesk::ByteView passphrase, vesk::ByteView plaintext, const vesk::keystore::KdfParams& kdf);

// Blocking: the whole write. Serialises the bundle (the JSON writer's error text on failure),
// seals and checks it, then writes <data>/keystore.vk (mode 0600, replaced atomically, so a
// crash never leaves a torn keystore). Refuses with kWouldReplace when a keystore file is
// already there; "could not write keystore: {os error}" when the write fails. Nothing is
// written unless every earlier step succeeded.
std::expected<void, std::string> write_keystore_blocking(
    const fs::path& data_dir, std::string_view passphrase, const KeyBundle& bundle,
    const vesk::keystore::KdfParams& kdf = vesk::keystore::kDefaultKdf);

// write_keystore_blocking on the blocking pool. A failure of the job itself (an exception)
// ends with its text. `kdf` other than the default is for tests.
boost::asio::awaitable<std::expected<void, std::string>> write_keystore(
    fs::path data_dir, vesk::SecureString passphrase, KeyBundle bundle,
    vesk::keystore::KdfParams kdf = vesk::keystore::kDefaultKdf);

}  // namespace dozez::vault

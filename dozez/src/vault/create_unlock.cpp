#include "vault/create_unlock.hpp"

#include <exception>

#include "json/utf8.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"
#include "store/keystore_files.hpp"
#include "vault/decode_hex.hpp"
#include "vault/key_bundle.hpp"
#include "vault/keystore_writer.hpp"
#include "vesk/seed.hpp"

namespace dozez::vault {

namespace keystore = vesk::keystore;

namespace {

std::string job_failure(const std::exception& e) {
  return std::string("keystore job failed: ") + e.what();
}

void report_left_in_place(const fs::path& data_dir, std::string_view name) {
  if (!store::entry_exists(data_dir / name)) return;
  console::failure("plaintext " + std::string(name) +
                   " left in place: its contents were not sealed into the keystore");
}

}  // namespace

std::size_t count_characters(std::string_view utf8) { return json::count_characters(utf8); }

boost::asio::awaitable<std::expected<OpenedVault, std::string>> create_vault(
    fs::path data_dir, vesk::SecureString passphrase, keystore::KdfParams kdf) {
  if (count_characters(passphrase.view()) < kMinPassphraseChars) {
    co_return std::unexpected(std::string(kPassphraseTooShort));
  }
  if (store::keystore_exists(data_dir)) co_return std::unexpected(std::string(kKeystoreExists));

  OpenedVault opened;
  store::PlaintextKeys sealed{.phrase = false, .oracle = false};
  if (auto legacy = store::read_legacy_phrase(data_dir)) {
    opened.phrase = std::move(*legacy);
    sealed.phrase = true;
    if (auto oracle = store::read_legacy_oracle(data_dir)) {
      opened.oracle_key = std::move(*oracle);
      sealed.oracle = true;
    }
  } else {
    opened.phrase = vesk::seed::clone_phrase(vesk::seed::generate_phrase());
  }
  if (!opened.oracle_key) opened.oracle_key = vesk::SecretKey::generate();

  KeyBundle bundle{opened.phrase, encode_hex(opened.oracle_key->view())};
  auto written = co_await write_keystore(data_dir, std::move(passphrase), std::move(bundle), kdf);
  if (!written) co_return std::unexpected(std::move(written.error()));

  store::remove_plaintext_keys(data_dir, sealed);
  if (!sealed.phrase) report_left_in_place(data_dir, store::kLegacyPhraseFile);
  if (!sealed.oracle) report_left_in_place(data_dir, store::kLegacyOracleFile);
  co_return opened;
}

boost::asio::awaitable<std::expected<OpenedVault, std::string>> unlock_vault(
    fs::path data_dir, vesk::SecureString passphrase) {
  auto bytes = store::read_keystore(data_dir);
  if (!bytes) co_return std::unexpected(std::string(kNoKeystore));
  auto file = keystore::from_file_bytes(*bytes);
  if (!file) co_return std::unexpected(std::string(keystore::error_message(file.error())));

  std::expected<vesk::SecureBytes, keystore::KeystoreError> plaintext =
      std::unexpected(keystore::KeystoreError::Malformed);
  try {
    plaintext = co_await runtime::run_blocking(
        [&] { return keystore::decrypt(vesk::as_bytes(passphrase.view()), *file); });
  } catch (const std::exception& e) {
    co_return std::unexpected(job_failure(e));
  }
  if (!plaintext) co_return std::unexpected(std::string(keystore::error_message(plaintext.error())));

  auto bundle = KeyBundle::deserialize(*plaintext);
  if (!bundle) co_return std::unexpected(std::string(kPayloadCorrupt));

  OpenedVault opened;
  if (!bundle->oracle_key_hex.empty()) {
    auto raw = decode_hex(bundle->oracle_key_hex.view());
    if (!raw) co_return std::unexpected(std::string(kOracleMalformed));
    auto key = store::oracle_key_from_bytes(*raw);
    if (!key) co_return std::unexpected(std::string(kSignatureError));
    opened.oracle_key = std::move(*key);
  }
  opened.phrase = std::move(bundle->seed_phrase);
  co_return opened;
}

}  // namespace dozez::vault

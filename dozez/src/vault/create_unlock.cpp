#include "vault/create_unlock.hpp"

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"
#include "store/keystore_files.hpp"
#include "store/layout.hpp"
#include "store/registry.hpp"
#include "text/text.hpp"
#include "vault/boot.hpp"
#include "vault/key_bundle.hpp"
#include "vault/keystore_writer.hpp"
#include "vault/lifecycle.hpp"
#include "vesk/hex.hpp"
#include "vesk/seed.hpp"

namespace dozez::vault {

namespace keystore = vesk::keystore;
using Kind = VaultError::Kind;

namespace {

void report_left_in_place(const fs::path& data_dir, std::string_view name, std::string_view why = {}) {
  if (!store::entry_exists(data_dir / name)) return;
  console::failure("plaintext " + std::string(name) + " left in place: its contents were not sealed into the keystore" +
                   (why.empty() ? "" : " (it " + std::string(why) + ")"));
}

// What an older installation left to carry over: its phrase, and with it its oracle key.
struct LegacyKeys {
  std::optional<vesk::SecureString> phrase;
  std::optional<vesk::SecretKey> oracle;
};

// The older installation's keys, read once, unless creating must be refused: over a seed.phrase
// that does not read it would seal a phrase nobody was shown, over registered Vesks whose phrase
// is gone it would boot them under a new phrase, and a registry that cannot be read may list such
// Vesks. File work, for the blocking pool.
std::expected<LegacyKeys, VaultError> legacy_keys_unless_orphaning(const fs::path& data_dir) {
  auto rows = store::read_registry_checked(data_dir);
  if (!rows) return fail(Kind::RegistryUnreadable, std::move(rows.error()));
  LegacyKeys keys;
  keys.phrase = store::read_legacy_phrase(data_dir);
  if (!keys.phrase) {
    // Found but not read: the owner wrote it to bring Vesks back (registered or still to be),
    // and is told why it fails; a new phrase sealed in its place would not be theirs.
    if (auto unread = unread_legacy_phrase(data_dir)) return std::unexpected(std::move(*unread));
    // The files of a single-Vesk layout are a Vesk too: the boot would carry them over under the
    // new phrase, which opens none of its memory.
    if (!rows->empty() || store::has_flat_files(data_dir)) return fail(Kind::OrphanedVesks);
    return keys;
  }
  keys.oracle = store::read_legacy_oracle(data_dir);
  return keys;
}

// Either way in, the boot decides: a phrase that does not parse leaves the vault locked.
boost::asio::awaitable<std::expected<void, VaultError>> boot(std::shared_ptr<AppState> state,
                                                             OpenedVault opened) {
  auto booted = co_await boot_worlds_locked(std::move(state), std::move(opened.phrase),
                                            std::move(opened.oracle_key));
  if (!booted) co_return std::unexpected(std::move(booted.error()));
  co_return std::expected<void, VaultError>{};
}

// A seed.phrase beside an open keystore: the recovery phrase in plain text. The keystore's own, as
// a create would have sealed it, goes as a create takes it away; anything else stays, named for
// what it is known to hold, and owner-only: other words may be the only copy of another
// bloodline's, and a file laid out otherwise or not read is the owner's to look at. Not read just
// now (the daemon short), it stays for the next unlock or start to name.
void settle_legacy_phrase(const fs::path& data_dir, const vesk::SecureString& sealed) {
  if (!store::legacy_phrase_exists(data_dir)) return;
  try {
    const store::PhraseBeside beside = store::legacy_phrase_against(data_dir, sealed.view());
    if (beside.kind == store::PhraseBeside::Kind::missing) return;
    if (beside.kind == store::PhraseBeside::Kind::sealed_text) {
      store::remove_plaintext_keys(data_dir, {.phrase = true, .oracle = false});
      return;
    }
    store::make_legacy_phrase_private(data_dir);
    console::failure(store::legacy_phrase_kept_text(data_dir, beside));
  } catch (const std::system_error& e) {
    console::failure(std::string("seed.phrase beside the keystore not read just now: ") + e.what());
  }
}

}  // namespace

VaultError damaged_keystore(std::string text) {
  console::failure(text);
  return VaultError(Kind::KeystoreDamaged, std::move(text));
}

std::optional<VaultError> unread_legacy_phrase(const fs::path& data_dir) {
  auto refusal = store::legacy_phrase_refusal(data_dir);
  if (!refusal) return std::nullopt;
  return VaultError(Kind::LegacyPhraseUnread, std::move(*refusal));
}

std::vector<std::string> phrase_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

boost::asio::awaitable<std::expected<OpenedVault, VaultError>> create_vault(
    fs::path data_dir, vesk::SecureString passphrase, keystore::KdfParams kdf) {
  if (text::count_chars(passphrase.view()) < kMinPassphraseChars) {
    co_return fail(Kind::PassphraseTooShort);
  }
  auto refusal = co_await runtime::run_blocking([&]() -> std::optional<VaultError> {
    if (!store::keystore_exists(data_dir)) return std::nullopt;
    if (auto damage = store::keystore_damage(data_dir)) return damaged_keystore(std::move(*damage));
    return Kind::KeystoreExists;
  });
  if (refusal) co_return std::unexpected(std::move(*refusal));
  auto legacy =
      co_await runtime::run_blocking([&] { return legacy_keys_unless_orphaning(data_dir); });
  if (!legacy) co_return std::unexpected(std::move(legacy.error()));

  OpenedVault opened;
  store::PlaintextKeys sealed{.phrase = false, .oracle = false};
  if (legacy->phrase) {
    opened.phrase = std::move(*legacy->phrase);
    sealed.phrase = true;
    if (legacy->oracle) {
      opened.oracle_key = std::move(*legacy->oracle);
      sealed.oracle = true;
    }
  } else {
    opened.phrase = vesk::seed::clone_phrase(vesk::seed::generate_phrase());
    opened.drawn = true;
  }
  if (!opened.oracle_key) opened.oracle_key = vesk::SecretKey::generate();

  KeyBundle bundle{opened.phrase, vesk::hex::encode<vesk::SecureString>(opened.oracle_key->view())};
  const KeystorePlace place = opened.drawn ? KeystorePlace::unshown : KeystorePlace::vault;
  auto written = co_await write_keystore(data_dir, std::move(passphrase), std::move(bundle), kdf, place);
  if (!written) co_return std::unexpected(std::move(written.error()));

  store::remove_plaintext_keys(data_dir, sealed);
  if (!sealed.phrase) report_left_in_place(data_dir, store::kLegacyPhraseFile);
  if (!sealed.oracle) report_left_in_place(data_dir, store::kLegacyOracleFile);
  co_return opened;
}

boost::asio::awaitable<std::expected<OpenedVault, VaultError>> unlock_vault(
    fs::path data_dir, vesk::SecureString passphrase) {
  auto bytes = co_await runtime::run_blocking([&] { return store::read_keystore(data_dir); });
  if (!bytes) {
    if (bytes.error().missing()) co_return fail(Kind::NoKeystore);
    co_return std::unexpected(damaged_keystore(store::keystore_damage_text(data_dir, bytes.error())));
  }
  // Told apart by its structure alone: a whole file that does not open may still be the
  // owner's keystore under another passphrase.
  if (auto flaw = store::keystore_flaw(data_dir, *bytes)) {
    co_return std::unexpected(damaged_keystore(std::move(*flaw)));
  }
  auto file = keystore::from_file_bytes(*bytes);
  if (!file) co_return std::unexpected(VaultError::keystore(file.error()));

  std::expected<vesk::SecureBytes, keystore::OpenFailure> plaintext =
      std::unexpected(keystore::OpenFailure{keystore::KeystoreError::Malformed});
  try {
    plaintext = co_await runtime::run_blocking([&] {
      return keystore::decrypt_knowing_start(vesk::as_bytes(passphrase.view()), *file,
                                             vesk::as_bytes(store::kSealedBundleStart));
    });
  } catch (const std::bad_alloc&) {
    throw;  // the daemon was short of memory, not the passphrase wrong: answered as such
  } catch (const std::exception& e) {
    co_return fail(Kind::JobFailed, e.what());
  }
  if (!plaintext) {
    const keystore::OpenFailure& failed = plaintext.error();
    // Only the passphrase tells a keystore cut short inside its sealed part from a whole one.
    if (failed.passphrase_fits) co_return std::unexpected(damaged_keystore(store::keystore_altered_text(data_dir)));
    if (failed.error == keystore::KeystoreError::WrongPassphrase) co_return fail(Kind::WrongPassphrase);
    co_return std::unexpected(VaultError::keystore(failed.error));
  }

  auto bundle = KeyBundle::deserialize(*plaintext);
  if (!bundle) co_return fail(Kind::PayloadCorrupt);

  OpenedVault opened;
  if (!bundle->oracle_key_hex.empty()) {
    auto raw = vesk::hex::decode<vesk::SecureBytes>(bundle->oracle_key_hex.view());
    if (!raw) co_return fail(Kind::OracleMalformed);
    auto key = store::oracle_key_from_bytes(*raw);
    if (!key) co_return fail(Kind::SignatureError);
    opened.oracle_key = std::move(*key);
  }
  opened.phrase = std::move(bundle->seed_phrase);
  co_return opened;
}

boost::asio::awaitable<std::expected<Created, VaultError>> create(std::shared_ptr<AppState> state,
                                                                  vesk::SecureString passphrase,
                                                                  keystore::KdfParams kdf,
                                                                  CreateProbe probe) {
  // Refused without waiting for another vault operation to end.
  if (text::count_chars(passphrase.view()) < kMinPassphraseChars) {
    co_return fail(Kind::PassphraseTooShort);
  }
  auto lifecycle = co_await lifecycle_mutex(state->data_dir()).lock();
  auto opened = co_await create_vault(state->data_dir(), std::move(passphrase), kdf);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Created created;
  const bool drawn = opened->drawn;
  if (drawn) created.drawn_words = phrase_words(opened->phrase.view());
  std::expected<void, VaultError> booted;
  std::exception_ptr thrown;  // short of descriptors or memory (503), or anything else
  try {
    if (probe) probe();
    booted = co_await boot(state, std::move(*opened));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (drawn && (thrown || !booted)) {
    // The words are not answered, so nothing of them stays: the next create draws afresh.
    state->forget_phrase();
    remove_unshown_keystore(state->data_dir());
  }
  if (thrown) std::rethrow_exception(thrown);
  if (!booted) co_return std::unexpected(std::move(booted.error()));
  // The boot opened no Vesk (none is registered under a new phrase): the phrase held and the
  // keystore are all there is to keep or undo.
  if (drawn) {
    created.handover = std::make_shared<Handover>(state, std::move(lifecycle), Handover::Made{});
    // The last step: the answer showing the words follows without a wait.
    auto placed = co_await Handover::place(created.handover);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
  }
  co_return created;
}

boost::asio::awaitable<std::expected<void, VaultError>> unlock(std::shared_ptr<AppState> state,
                                                               vesk::SecureString passphrase) {
  auto lifecycle = co_await lifecycle_mutex(state->data_dir()).lock();
  // Already open: the keystore is not read and the passphrase not checked.
  if (state->has_worlds()) co_return std::expected<void, VaultError>{};
  auto opened = co_await unlock_vault(state->data_dir(), std::move(passphrase));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const vesk::SecureString sealed = opened->phrase;
  auto booted = co_await boot(state, std::move(*opened));
  if (!booted) co_return booted;
  co_await runtime::run_blocking([&] { settle_legacy_phrase(state->data_dir(), sealed); });
  co_return booted;
}

}  // namespace dozez::vault

/*
 * Loads and saves a Vesk's settings, and keeps the API key in them sealed. settings_key derives
 * the sealing key from a seed; seal_api_key and open_api_key use it to turn the key into hex text
 * and back. api_key_of picks the key to use from the settings, and migrate_api_key replaces a
 * plaintext one with its sealed form on disk. Settings in memory change only after the file was
 * written, so the two stay in step.
 */
#include "store/vesk_settings.hpp"

#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"
#include "text/text.hpp"
#include "vesk/hex.hpp"

namespace dozez::store {

nlohmann::ordered_json to_json(const StoredSettings& s) {
  nlohmann::ordered_json j;
  j["preset"] = s.preset;
  j["baseUrl"] = s.base_url;
  j["model"] = s.model;
  // The two key fields are left out when unset, so an absent key reads back as absent rather than
  // as an empty string.
  if (s.api_key_enc) j["apiKeyEnc"] = *s.api_key_enc;
  if (s.api_key) j["apiKey"] = *s.api_key;
  j["spendMode"] = s.spend_mode;
  j["spendPerTxCap"] = s.spend_per_tx_cap;
  j["spendDailyCap"] = s.spend_daily_cap;
  j["electrumFallback"] = s.electrum_fallback;
  j["electrumFallbackServer"] = s.electrum_fallback_server;
  j["voicePath"] = s.voice_path;
  j["voiceEnabled"] = s.voice_enabled;
  return j;
}

std::string settings_text(const StoredSettings& settings) {
  return json::write_pretty(to_json(settings));
}

std::optional<StoredSettings> load_settings(const fs::path& folder) {
  // Missing, damaged and unreadable all become nullopt here. A caller that would write defaults
  // over the file needs load_settings_checked to tell a failed read apart.
  return load_settings_checked(folder).value_or(std::nullopt);
}

std::expected<std::optional<StoredSettings>, ReadError> load_settings_checked(const fs::path& folder) {
  const fs::path file = folder / kSettingsFile;
  auto text = read_file(file, kRecordLimit);
  if (!text) {
    if (text.error().missing()) return std::nullopt;
    // What no writer leaves in its place (a FIFO, a folder, a file too large) is damaged.
    if (!text.error().refused()) return std::unexpected(std::move(text.error()));
    (void)move_aside(file, text.error().why);
    return std::nullopt;
  }
  auto settings = json::read<StoredSettings>(*text);
  if (!settings) {
    // The reader's errors name keys and positions, never a string's content, so no key leaks.
    (void)move_aside(file, "is damaged (" + settings.error().message + ")");
    return std::nullopt;
  }
  return std::move(*settings);
}

// A failure is returned in each case, but the console hears of a write error only when it is not a
// shortage.
std::expected<void, Failure> save_settings(const fs::path& folder, const StoredSettings& settings) {
  std::string text;
  try {
    text = settings_text(settings);
  } catch (const json::WriteError& e) {
    std::string line = std::string("cannot serialize settings: ") + e.what();
    console::failure(line);
    return std::unexpected(Failure{std::move(line), {}});
  }
  // The file may hold a sealed key: readable by the owner only.
  if (auto written = write_atomic(folder / kSettingsFile, text, 0600); !written) {
    const Failure failure{"cannot persist settings", written.error()};
    // A shortage is the request's to tell (answered 503), not the file's.
    if (!shortage(written.error())) console::failure(failure.text());
    return std::unexpected(failure);
  }
  return {};
}

vesk::keystore::Key settings_key(vesk::ByteView seed) {
  // The same seed and label give the same key again, so nothing about it is stored. A changed
  // label would leave existing sealed keys unopenable.
  return vesk::keystore::derive_key(vesk::as_bytes(kSettingsKeyLabel), seed);
}

std::optional<std::string> seal_api_key(const vesk::keystore::Key& key, std::string_view api_key) {
  // No key is stored as no field, so an empty string is never sealed.
  if (api_key.empty()) return std::nullopt;
  return vesk::hex::encode(vesk::keystore::seal(key, vesk::as_bytes(api_key)));
}

std::optional<vesk::SecureString> open_api_key(const vesk::keystore::Key& key,
                                               std::string_view api_key_enc) {
  // Bad hex, a seal that does not open and bytes that are not UTF-8 all give nullopt, so the
  // caller cannot tell which it was.
  auto sealed = vesk::hex::decode(api_key_enc);
  if (!sealed) return std::nullopt;
  auto opened = vesk::keystore::open(key, *sealed);
  if (!opened) return std::nullopt;
  vesk::SecureString text(opened->begin(), opened->end());
  if (!text::is_valid_utf8(text.view())) return std::nullopt;
  return text;
}

vesk::SecureString api_key_of(const StoredSettings& settings, const vesk::keystore::Key& key) {
  // A sealed key wins over a plaintext one even when it does not open: the result is then empty,
  // with no fallback. migrate_api_key handles that case when both are present.
  if (settings.api_key_enc) {
    auto opened = open_api_key(key, *settings.api_key_enc);
    return opened ? std::move(*opened) : vesk::SecureString();
  }
  return settings.api_key ? vesk::SecureString(settings.api_key->begin(), settings.api_key->end())
                          : vesk::SecureString();
}

vesk::SecureString migrate_api_key(const fs::path& folder, StoredSettings& settings,
                                   const vesk::keystore::Key& key) {
  // Nothing to migrate without a non-empty plaintext key. Past this line seal_api_key gets text,
  // so its result holds a value.
  if (!settings.api_key || settings.api_key->empty()) return api_key_of(settings, key);

  // Edited as a copy: if the save fails, `settings` keeps its plaintext key and a later call tries
  // again.
  StoredSettings updated = settings;
  updated.api_key.reset();
  if (settings.api_key_enc) {
    if (auto opened = open_api_key(key, *settings.api_key_enc)) {
      // Already sealed: only the plaintext copy has to go.
      if (save_settings(folder, updated)) {
        settings = std::move(updated);
        console::failure("removed the plaintext API key — it is already encrypted at rest");
      }
      // Returned whether or not the save worked, since a failed clean-up does not make the opened
      // key less usable.
      return std::move(*opened);
    }
    // A sealed key that does not open is worth less than the plaintext one: seal that instead.
  }
  // Copied out first, because the assignment to `settings` below drops the plaintext string it
  // came from.
  vesk::SecureString plain(settings.api_key->begin(), settings.api_key->end());
  updated.api_key_enc = seal_api_key(key, plain.view());
  if (save_settings(folder, updated)) {
    settings = std::move(updated);
    console::failure("migrated plaintext API key → encrypted at rest");
  }
  return plain;
}

}  // namespace dozez::store

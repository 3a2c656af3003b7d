#pragma once
// The owner's choices for one Vesk, <folder>/settings.json: its mind (preset, endpoint, model
// and the sealed API key), spend policy, Electrum fallback and voice. Written whole (pretty,
// keys in field order, the two key fields only when present); read strictly.
//
// The API key is only ever written sealed: `apiKeyEnc` is the lowercase hex of
// keystore::seal(settings key, key bytes). `apiKey` is the plaintext form older files hold;
// migrate_api_key converts it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "store/files.hpp"
#include "vesk/bytes.hpp"
#include "vesk/keystore.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kSettingsFile = "settings.json";

// Fields in the order of the written keys (JSON keys in the comments).
struct StoredSettings {
  std::string preset;                        // preset (required)
  std::string base_url;                      // baseUrl (required)
  std::string model;                         // model (required)
  std::optional<std::string> api_key_enc;    // apiKeyEnc
  std::optional<std::string> api_key;        // apiKey: read, never written by this system
  std::string spend_mode;                    // spendMode: "confirm_each", "cap", "autonomous"
  std::uint64_t spend_per_tx_cap = 0;        // spendPerTxCap
  std::uint64_t spend_daily_cap = 0;         // spendDailyCap
  bool electrum_fallback = false;            // electrumFallback
  std::string electrum_fallback_server;      // electrumFallbackServer: empty means the default
  std::string voice_path;                    // voicePath: absolute path of the selected clip
  bool voice_enabled = false;                // voiceEnabled

  static constexpr std::string_view kName = "StoredSettings";
  static constexpr bool kHoldsSecrets = true;  // an API key, in the clear in older files
  void fields(auto& f) {
    f.required("preset", preset);
    f.required("baseUrl", base_url);
    f.required("model", model);
    f.defaulted("apiKeyEnc", api_key_enc);
    f.defaulted("apiKey", api_key);
    f.defaulted("spendMode", spend_mode);
    f.defaulted("spendPerTxCap", spend_per_tx_cap);
    f.defaulted("spendDailyCap", spend_daily_cap);
    f.defaulted("electrumFallback", electrum_fallback);
    f.defaulted("electrumFallbackServer", electrum_fallback_server);
    f.defaulted("voicePath", voice_path);
    f.defaulted("voiceEnabled", voice_enabled);
  }

  friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};

nlohmann::ordered_json to_json(const StoredSettings& settings);
// The written form. Throws json::WriteError for text that is not valid UTF-8.
std::string settings_text(const StoredSettings& settings);

// The record in <folder>/settings.json, or none when the file is missing, unreadable or
// damaged. A damaged file (one that does not parse, or a FIFO, a folder or a file over
// kRecordLimit in its place) is moved aside ("settings.json.damaged", numbered) so that the next
// save does not destroy what it held.
std::optional<StoredSettings> load_settings(const fs::path& folder);

// load_settings, telling a file that could not be read just now (short of descriptors or memory,
// an I/O or permission error) apart: that one is left as it is and given as the error, for the
// opening to try again later rather than write the defaults over it.
std::expected<std::optional<StoredSettings>, ReadError> load_settings_checked(const fs::path& folder);

// Replaces <folder>/settings.json atomically. A failure is printed ("dozez: cannot serialize
// settings: ..." or "dozez: cannot persist settings: ...") and returned as that line without
// "dozez: ", with the system's code; the file is then unchanged. A shortage of descriptors or
// memory is not printed: the request that wrote is answered as such. The folder is never
// created here.
std::expected<void, Failure> save_settings(const fs::path& folder, const StoredSettings& settings);

inline constexpr std::string_view kSettingsKeyLabel = "duze-pantries-cog-r4";

// The key every Vesk of the machine seals its API key under: SHA-256 of the label followed by
// the 64-byte recovery seed.
vesk::keystore::Key settings_key(vesk::ByteView seed);

// The `apiKeyEnc` text for a key (a fresh nonce each time); none for the empty key.
std::optional<std::string> seal_api_key(const vesk::keystore::Key& key, std::string_view api_key);

// The key inside an `apiKeyEnc` text; none when it is not hex, does not open under this key or
// is not UTF-8.
std::optional<vesk::SecureString> open_api_key(const vesk::keystore::Key& key,
                                               std::string_view api_key_enc);

// The API key the record holds: the sealed one when `apiKeyEnc` is present (empty when it does
// not open), else the plaintext `apiKey`, else empty.
vesk::SecureString api_key_of(const StoredSettings& settings, const vesk::keystore::Key& key);

// Run once when a Vesk is opened: the record's API key, with no plaintext key left on disk.
// A non-empty `apiKey` is sealed into `apiKeyEnc` (unless an `apiKeyEnc` that opens is already
// there) and the file is saved without it; `settings` follows the file only once the save
// succeeded. Conversion prints "dozez: migrated plaintext API key → encrypted at rest".
vesk::SecureString migrate_api_key(const fs::path& folder, StoredSettings& settings,
                                   const vesk::keystore::Key& key);

}  // namespace dozez::store

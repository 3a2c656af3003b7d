#include "store/keystore_files.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/console.hpp"
#include "store/files.hpp"
#include "text/text.hpp"
#include "vesk/seed.hpp"

namespace dozez::store {

namespace {

// The key files are a few hundred bytes at most; anything far larger is not one of them.
constexpr std::uint64_t kKeyFileLimit = 64 * 1024;

// Follows links: a dangling link counts as absent, as it cannot be read either.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

void remove_one(const fs::path& data_dir, std::string_view name) {
  const fs::path path = data_dir / name;
  if (!entry_exists(path)) return;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    console::failure("WARNING — could not remove plaintext " + std::string(name) + ": " +
                     ec.message());
  }
}

}  // namespace

fs::path keystore_path(const fs::path& data_dir) { return data_dir / kKeystoreFile; }

bool keystore_exists(const fs::path& data_dir) { return entry_exists(keystore_path(data_dir)); }

bool legacy_phrase_exists(const fs::path& data_dir) {
  return metadata_readable(data_dir / kLegacyPhraseFile);
}

std::expected<vesk::Bytes, ReadError> read_keystore(const fs::path& data_dir) {
  auto text = read_file(keystore_path(data_dir), kKeyFileLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  return vesk::Bytes(text->begin(), text->end());
}

std::string keystore_damage_text(const fs::path& data_dir, const ReadError& error) {
  const std::string_view lead =
      error.refused() ? "keystore file is damaged: " : "keystore file is unreadable: ";
  return std::string(lead) + keystore_path(data_dir).string() + " " + error.why;
}

std::optional<std::string> keystore_damage(const fs::path& data_dir) {
  auto refused = read_refusal(keystore_path(data_dir), kKeyFileLimit);
  if (!refused || refused->missing()) return std::nullopt;
  return keystore_damage_text(data_dir, *refused);
}

std::optional<vesk::SecureString> read_legacy_phrase(const fs::path& data_dir) {
  auto bytes = read_secret_file(data_dir / kLegacyPhraseFile, kKeyFileLimit);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(text);
  if (!vesk::seed::parse_phrase(trimmed)) return std::nullopt;
  return vesk::SecureString(trimmed.data(), trimmed.size());
}

std::optional<vesk::SecretKey> oracle_key_from_bytes(vesk::ByteView bytes) {
  if (bytes.size() < 24 || bytes.size() > vesk::SecretKey::kSize) return std::nullopt;
  vesk::SecretArray<vesk::SecretKey::kSize> padded;
  std::copy(bytes.begin(), bytes.end(), padded.bytes.end() - static_cast<long>(bytes.size()));
  return vesk::SecretKey::parse(padded.view());
}

std::optional<vesk::SecretKey> read_legacy_oracle(const fs::path& data_dir) {
  auto bytes = read_secret_file(data_dir / kLegacyOracleFile, kKeyFileLimit);
  if (!bytes) return std::nullopt;
  return oracle_key_from_bytes(*bytes);
}

void remove_plaintext_keys(const fs::path& data_dir, PlaintextKeys which) {
  if (which.phrase) remove_one(data_dir, kLegacyPhraseFile);
  if (which.oracle) remove_one(data_dir, kLegacyOracleFile);
}

}  // namespace dozez::store

#include "store/keystore_files.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/console.hpp"
#include "store/files.hpp"
#include "text/text.hpp"
#include "vesk/keystore.hpp"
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

// A key file is not read for want of descriptors or memory: the daemon's failure, not the file's,
// thrown so that the request is answered as such and the file is taken for neither none nor
// damaged. The text names the file, never calls it unreadable.
void throw_on_shortage(const ReadError& error, std::string_view name) {
  if (shortage(error.code)) throw std::system_error(error.code, "reading " + std::string(name));
}

// Whatever the flaw, the keystore can never open; the owner's way back is the recovery phrase.
std::string damaged_text(const fs::path& data_dir, std::string_view why) {
  return "keystore file is damaged: " + keystore_path(data_dir).string() + " " + std::string(why) +
         " — to restore, move it out of the data folder, write the 24 words of your recovery "
         "phrase to seed.phrase there and create the vault again";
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
  if (!text) {
    throw_on_shortage(text.error(), kKeystoreFile);
    return std::unexpected(std::move(text.error()));
  }
  return vesk::Bytes(text->begin(), text->end());
}

std::size_t shortest_keystore() {
  static const std::size_t size = [] {
    std::size_t shortest_word = SIZE_MAX;
    for (const std::string_view word : vesk::seed::english_words()) {
      shortest_word = std::min(shortest_word, word.size());
    }
    return vesk::keystore::kHeaderSize + vesk::seed::kWordCount * (shortest_word + 1) - 1 +
           vesk::keystore::kTagSize;
  }();
  return size;
}

std::string keystore_damage_text(const fs::path& data_dir, const ReadError& error) {
  if (!error.refused()) {
    return "keystore file is unreadable: " + keystore_path(data_dir).string() + " " + error.why;
  }
  return damaged_text(data_dir, error.why);
}

std::optional<std::string> keystore_flaw(const fs::path& data_dir, vesk::ByteView bytes) {
  if (bytes.empty()) return damaged_text(data_dir, "is empty");
  if (bytes.size() < shortest_keystore()) {
    return damaged_text(data_dir,
                        "is " + std::to_string(bytes.size()) + " bytes, too short for a keystore");
  }
  if (!vesk::keystore::from_file_bytes(bytes)) {
    return damaged_text(data_dir, "does not begin with a known keystore header");
  }
  return std::nullopt;
}

std::optional<std::string> keystore_damage(const fs::path& data_dir) {
  auto bytes = read_keystore(data_dir);
  if (!bytes) {
    if (bytes.error().missing()) return std::nullopt;
    return keystore_damage_text(data_dir, bytes.error());
  }
  return keystore_flaw(data_dir, *bytes);
}

std::optional<vesk::SecureString> read_legacy_phrase(const fs::path& data_dir) {
  auto bytes = read_secret_file(data_dir / kLegacyPhraseFile, kKeyFileLimit);
  if (!bytes) {
    throw_on_shortage(bytes.error(), kLegacyPhraseFile);
    return std::nullopt;
  }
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
  if (!bytes) {
    throw_on_shortage(bytes.error(), kLegacyOracleFile);
    return std::nullopt;
  }
  return oracle_key_from_bytes(*bytes);
}

void remove_plaintext_keys(const fs::path& data_dir, PlaintextKeys which) {
  if (which.phrase) remove_one(data_dir, kLegacyPhraseFile);
  if (which.oracle) remove_one(data_dir, kLegacyOracleFile);
}

}  // namespace dozez::store

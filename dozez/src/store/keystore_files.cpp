#include "store/keystore_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "runtime/console.hpp"
#include "store/files.hpp"
#include "text/text.hpp"
#include "vesk/seed.hpp"

namespace dozez::store {

namespace {

// The plaintext key files are a few dozen bytes; anything far larger is not one of them.
constexpr off_t kMaxSecretFile = 64 * 1024;

// Reads a small secret file straight into wiping memory (no intermediate buffers).
std::optional<vesk::SecureBytes> read_secret_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSecretFile) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte of room beyond the size seen, to notice a file that grew meanwhile.
  vesk::SecureBytes out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled == out.size()) return std::nullopt;  // changed under us; not worth chasing
  out.resize(filled);
  return out;
}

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

bool keystore_exists(const fs::path& data_dir) {
  return metadata_readable(keystore_path(data_dir));
}

bool legacy_phrase_exists(const fs::path& data_dir) {
  return metadata_readable(data_dir / kLegacyPhraseFile);
}

std::optional<vesk::Bytes> read_keystore(const fs::path& data_dir) {
  auto text = read_file(keystore_path(data_dir));
  if (!text) return std::nullopt;
  return vesk::Bytes(text->begin(), text->end());
}

std::optional<vesk::SecureString> read_legacy_phrase(const fs::path& data_dir) {
  auto bytes = read_secret_file(data_dir / kLegacyPhraseFile);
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
  auto bytes = read_secret_file(data_dir / kLegacyOracleFile);
  if (!bytes) return std::nullopt;
  return oracle_key_from_bytes(*bytes);
}

void remove_plaintext_keys(const fs::path& data_dir, PlaintextKeys which) {
  if (which.phrase) remove_one(data_dir, kLegacyPhraseFile);
  if (which.oracle) remove_one(data_dir, kLegacyOracleFile);
}

}  // namespace dozez::store

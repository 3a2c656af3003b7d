#pragma once
// The passphrase-sealed keystore file (Argon2id + AES-256-GCM) and the small sealing tools the
// daemon uses for its other secrets. Bytes in, bytes out: callers do the file I/O.
#include <cstdint>
#include <expected>
#include <string_view>

#include "vesk/bytes.hpp"

namespace vesk::keystore {

// Argon2id costs: memory in KiB, passes, lanes.
struct KdfParams {
  std::uint32_t m_cost = 65536;
  std::uint32_t t_cost = 3;
  std::uint32_t p_cost = 1;
  bool operator==(const KdfParams&) const = default;
};

// What new files are written with.
inline constexpr KdfParams kDefaultKdf{};

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 45;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

// Layout, integers little-endian: "VKS1", version (1 byte), m_cost, t_cost, p_cost (u32 each),
// salt (16), nonce (12), then the ciphertext with its 16-byte tag.
struct KeystoreFile {
  std::uint8_t version = kVersion;
  KdfParams kdf;
  ByteArray<kSaltSize> salt{};
  ByteArray<kNonceSize> nonce{};
  Bytes ciphertext;
  bool operator==(const KeystoreFile&) const = default;
};

enum class KeystoreError { WrongPassphrase, Malformed, KeyDerivation };

std::string_view error_message(KeystoreError error) noexcept;

using Key = SecretArray<kKeySize>;

// Seals `payload` under `passphrase` with a fresh salt and nonce and the default costs.
std::expected<KeystoreFile, KeystoreError> encrypt(ByteView passphrase, ByteView payload);
// The same with other costs (cheap ones keep tests fast); costs outside what decrypt accepts
// give KeyDerivation.
std::expected<KeystoreFile, KeystoreError> encrypt(ByteView passphrase, ByteView payload,
                                                   const KdfParams& kdf);
// Opens a file with the costs stored in it.
std::expected<SecureBytes, KeystoreError> decrypt(ByteView passphrase, const KeystoreFile& file);

// Why a file did not open. `passphrase_fits`, with WrongPassphrase only: the sealed part, read
// under the passphrase's key without its tag, begins as every payload of its kind does, so the
// passphrase is right and the file has changed since it was sealed (cut short or altered).
struct OpenFailure {
  KeystoreError error = KeystoreError::WrongPassphrase;
  bool passphrase_fits = false;
};

// decrypt, for payloads that all begin with `known_start`: a file that does not authenticate is
// told apart as above (one key stretching, as decrypt). 16 bytes of known start or more leave a
// wrong key no real chance of fitting.
std::expected<SecureBytes, OpenFailure> decrypt_knowing_start(ByteView passphrase,
                                                              const KeystoreFile& file,
                                                              ByteView known_start);

Bytes to_file_bytes(const KeystoreFile& file);
// Malformed for fewer than 45 bytes, another magic or another version; the fields are otherwise
// taken as stored and checked only when the file is opened.
std::expected<KeystoreFile, KeystoreError> from_file_bytes(ByteView bytes);

// SHA-256 of `first` immediately followed by `second`.
Key derive_key(ByteView first, ByteView second);

// A fresh random 12-byte nonce, then the AES-256-GCM ciphertext and its 16-byte tag.
Bytes seal(const Key& key, ByteView plaintext);
// Malformed for fewer than 12 bytes; WrongPassphrase when the value does not authenticate.
std::expected<SecureBytes, KeystoreError> open(const Key& key, ByteView sealed);

}  // namespace vesk::keystore

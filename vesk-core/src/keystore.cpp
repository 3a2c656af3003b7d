/*
 * Protects a payload with a passphrase: Argon2id stretches passphrase and random salt into a key,
 * and AES-256-GCM seals the payload under it. Costs, salt and nonce are kept in clear beside the
 * ciphertext, because decryption must repeat the same stretch before it can open anything. The
 * file form is a fixed header followed by the ciphertext. A second, faster path seals under a
 * ready-made key with no stretching and carries its nonce in front of the sealed bytes.
 */
#include "vesk/keystore.hpp"

#include <algorithm>
#include <optional>

#include "vesk/crypto.hpp"

namespace vesk::keystore {
namespace {

constexpr std::string_view kMagic = "VKS1";
// The file functions use fixed offsets, so a changed field size must stop the build here.
static_assert(4 + 1 + 3 * 4 + kSaltSize + kNonceSize == kHeaderSize);
static_assert(kNonceSize == crypto::kGcmNonceSize && kTagSize == crypto::kGcmTagSize);

// Costs are read from a file and so are untrusted. Beyond Argon2's own limits, anything far
// past the defaults (16 times the memory, the passes, the lanes or the total work) is refused
// before any memory is taken: a damaged byte must not ask for terabytes or hours.
constexpr std::uint64_t kCostFactor = 16;
constexpr std::uint64_t kMaxMemoryKib = kCostFactor * kDefaultKdf.m_cost;
constexpr std::uint64_t kMaxPasses = kCostFactor * kDefaultKdf.t_cost;
constexpr std::uint64_t kMaxLanes = kCostFactor * kDefaultKdf.p_cost;
// The separate limits on memory and passes would together allow 16 * 16 = 256 times the default
// work; this holds their product to 16 times.
constexpr std::uint64_t kMaxWork =
    kCostFactor * std::uint64_t{kDefaultKdf.m_cost} * kDefaultKdf.t_cost;

// Argon2 needs 8 KiB for each lane, so 4 lanes require an m_cost of at least 32. Products are
// taken in 64 bits so that large costs cannot wrap to an acceptable value.
bool costs_acceptable(const KdfParams& k) {
  const bool within_argon2 = k.p_cost >= 1 && k.p_cost <= 0xFFFFFFu && k.t_cost >= 1 &&
                             k.m_cost >= 8 && std::uint64_t{k.m_cost} >= 8ull * k.p_cost;
  const bool affordable = k.m_cost <= kMaxMemoryKib && k.t_cost <= kMaxPasses &&
                          k.p_cost <= kMaxLanes &&
                          std::uint64_t{k.m_cost} * k.t_cost <= kMaxWork;
  return within_argon2 && affordable;
}

// Both encrypting and decrypting pass through this check, so a file cannot be written with costs
// that would be refused on reading.
std::optional<SecureBytes> stretch(ByteView passphrase, ByteView salt, const KdfParams& k) {
  if (!costs_acceptable(k)) return std::nullopt;
  return crypto::argon2id(passphrase, salt, k.t_cost, k.m_cost, k.p_cost, kKeySize);
}

// Least significant byte first: 0x01020304 is stored as 04 03 02 01. get_u32 reads it back from
// the top byte down.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(ByteView in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

std::string_view error_message(KeystoreError error) noexcept {
  switch (error) {
    case KeystoreError::WrongPassphrase:
      return "wrong passphrase, or the keystore was tampered with";
    case KeystoreError::Malformed:
      return "keystore file is malformed or from an unknown version";
    case KeystoreError::KeyDerivation:
      return "key derivation failed";
  }
  return "key derivation failed";
}

std::expected<KeystoreFile, KeystoreError> encrypt(ByteView passphrase, ByteView payload) {
  return encrypt(passphrase, payload, kDefaultKdf);
}

// Salt and nonce are drawn anew on each call, so the same passphrase and payload give different
// files. The costs go into the file, which keeps it readable if the defaults change.
std::expected<KeystoreFile, KeystoreError> encrypt(ByteView passphrase, ByteView payload,
                                                   const KdfParams& kdf) {
  KeystoreFile file;
  file.kdf = kdf;
  file.salt = crypto::random_array<kSaltSize>();
  file.nonce = crypto::random_array<kNonceSize>();
  const auto key = stretch(passphrase, file.salt, kdf);
  if (!key) return std::unexpected(KeystoreError::KeyDerivation);
  file.ciphertext = crypto::aes256gcm_seal(*key, file.nonce, payload);
  return file;
}

// A wrong passphrase and altered data both fail the same tag check and cannot be told apart here.
// An altered salt or cost yields another key and ends the same way, unless the costs are refused
// first.
std::expected<SecureBytes, KeystoreError> decrypt(ByteView passphrase, const KeystoreFile& file) {
  const auto key = stretch(passphrase, file.salt, file.kdf);
  if (!key) return std::unexpected(KeystoreError::KeyDerivation);
  auto plain = crypto::aes256gcm_open(*key, file.nonce, file.ciphertext);
  if (!plain) return std::unexpected(KeystoreError::WrongPassphrase);
  // Without the move the plaintext would be copied, since *plain is an lvalue.
  return std::move(*plain);
}

std::expected<SecureBytes, OpenFailure> decrypt_knowing_start(ByteView passphrase,
                                                              const KeystoreFile& file,
                                                              ByteView known_start) {
  const auto key = stretch(passphrase, file.salt, file.kdf);
  if (!key) return std::unexpected(OpenFailure{KeystoreError::KeyDerivation, false});
  auto plain = crypto::aes256gcm_open(*key, file.nonce, file.ciphertext);
  if (plain) return std::move(*plain);
  // Reuses the derived key to ask whether the ciphertext begins with known_start. A match suggests
  // the passphrase was right and the file is damaged; the data is still not returned.
  const bool fits = crypto::aes256gcm_starts_with(*key, file.nonce, file.ciphertext, known_start);
  return std::unexpected(OpenFailure{KeystoreError::WrongPassphrase, fits});
}

// Offsets: magic 0, version 4, costs 5, 9 and 13, salt 17, nonce 33, then the ciphertext from
// kHeaderSize.
Bytes to_file_bytes(const KeystoreFile& file) {
  Bytes out(kHeaderSize + file.ciphertext.size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = file.version;
  put_u32(out.data() + 5, file.kdf.m_cost);
  put_u32(out.data() + 9, file.kdf.t_cost);
  put_u32(out.data() + 13, file.kdf.p_cost);
  std::copy(file.salt.begin(), file.salt.end(), out.begin() + 17);
  std::copy(file.nonce.begin(), file.nonce.end(), out.begin() + 33);
  std::copy(file.ciphertext.begin(), file.ciphertext.end(), out.begin() + kHeaderSize);
  return out;
}

std::expected<KeystoreFile, KeystoreError> from_file_bytes(ByteView bytes) {
  // The size test comes first because the later reads use fixed offsets. Costs are not judged here
  // but in stretch, and a cut ciphertext shows up only on decryption.
  if (bytes.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()) ||
      bytes[4] != kVersion) {
    return std::unexpected(KeystoreError::Malformed);
  }
  KeystoreFile file;
  file.version = bytes[4];
  file.kdf = {get_u32(bytes, 5), get_u32(bytes, 9), get_u32(bytes, 13)};
  std::copy_n(bytes.begin() + 17, kSaltSize, file.salt.begin());
  std::copy_n(bytes.begin() + 33, kNonceSize, file.nonce.begin());
  file.ciphertext.assign(bytes.begin() + kHeaderSize, bytes.end());
  return file;
}

Key derive_key(ByteView first, ByteView second) {
  SecureBytes joined;
  // Reserving the full length avoids reallocation, so the joined secret stays in one buffer.
  joined.reserve(first.size() + second.size());
  joined.insert(joined.end(), first.begin(), first.end());
  joined.insert(joined.end(), second.begin(), second.end());
  return Key(crypto::sha256(joined).bytes());
}

Bytes seal(const Key& key, ByteView plaintext) {
  // GCM must not see one nonce twice under the same key, and this key is reused between calls, so
  // each call draws its own.
  const auto nonce = crypto::random_array<kNonceSize>();
  Bytes out(nonce.begin(), nonce.end());
  const Bytes sealed = crypto::aes256gcm_seal(key.view(), nonce, plaintext);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::expected<SecureBytes, KeystoreError> open(const Key& key, ByteView sealed) {
  // Guards first and subspan, which require at least kNonceSize bytes.
  if (sealed.size() < kNonceSize) return std::unexpected(KeystoreError::Malformed);
  auto plain = crypto::aes256gcm_open(key.view(), sealed.first(kNonceSize),
                                      sealed.subspan(kNonceSize));
  if (!plain) return std::unexpected(KeystoreError::WrongPassphrase);
  return std::move(*plain);
}

}  // namespace vesk::keystore

#pragma once
// The machine's recovery phrase (BIP-39, English, 24 words) and the keys derived from it
// (BIP-32 along m/44'/145'/account'/0/0). Every secret here lives in wiping containers.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"

namespace vesk::seed {

inline constexpr std::size_t kWordListSize = 2048;
inline constexpr std::size_t kEntropySize = 32;
inline constexpr std::size_t kWordCount = 24;
inline constexpr std::size_t kSeedSize = 64;
// BIP-44 coin type of Bitcoin Cash.
inline constexpr std::uint32_t kCoinType = 145;
// Child indexes at or above this are hardened.
inline constexpr std::uint32_t kHardened = 0x80000000u;

inline constexpr std::string_view kInvalidPhrase = "invalid recovery phrase";
inline constexpr std::string_view kBadPath = "bad derivation path";
inline constexpr std::string_view kHdFailedPrefix = "HD derivation failed: ";

// The BIP-39 English word list, in its standard order (sorted, so it can be searched).
std::span<const std::string_view, kWordListSize> english_words() noexcept;

using Seed = SecretArray<kSeedSize>;

// A parsed phrase: its entropy and its canonical text (the 24 words joined by single spaces).
// Made only by generate_phrase, phrase_from_entropy and parse_phrase.
class RecoveryPhrase {
 public:
  // Neither accessor works on a temporary: the answer would point into a phrase already wiped.
  const SecretArray<kEntropySize>& entropy() const& noexcept { return entropy_; }
  const SecretArray<kEntropySize>& entropy() const&& = delete;
  std::string_view text() const& noexcept { return text_.view(); }
  std::string_view text() const&& = delete;
  // In constant time, through SecretArray.
  bool operator==(const RecoveryPhrase& other) const noexcept { return entropy_ == other.entropy_; }

 private:
  RecoveryPhrase() = default;
  SecretArray<kEntropySize> entropy_;
  SecureString text_;
  friend RecoveryPhrase phrase_from_entropy(const SecretArray<kEntropySize>& entropy);
};

// A new phrase from 32 bytes of the operating system's random source.
RecoveryPhrase generate_phrase();
// The phrase whose entropy is given (the words carry the SHA-256 checksum in the last word).
RecoveryPhrase phrase_from_entropy(const SecretArray<kEntropySize>& entropy);
// Trims surrounding Unicode white space, then demands 24 list words separated by single spaces
// and a correct checksum. Any failure is kInvalidPhrase, without its cause.
std::expected<RecoveryPhrase, std::string> parse_phrase(std::string_view text);
// A copy of the canonical text.
SecureString clone_phrase(const RecoveryPhrase& phrase);
// The BIP-39 seed: PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic" + passphrase.
Seed to_seed(const RecoveryPhrase& phrase, std::string_view passphrase);

// A BIP-32 extended private key.
class ExtendedPrivateKey {
 public:
  // The master key of a seed (HMAC-SHA512 keyed with "Bitcoin seed"). Fails, with the cause,
  // only in the negligible case that the left half is not a valid secret key.
  static std::expected<ExtendedPrivateKey, std::string> from_seed(ByteView seed);

  // The child at `index` (hardened when index >= kHardened). Fails, with the cause, when the
  // child key is out of range (BIP-32 then says to skip the index) or the depth would pass 255.
  std::expected<ExtendedPrivateKey, std::string> derive_child(std::uint32_t index) const;

  // The accessors that hand out references refuse temporaries (`derive_key(...).value()`), whose
  // key is wiped before the next statement could use it.
  const SecretKey& private_key() const& noexcept { return key_; }
  const SecretKey& private_key() const&& = delete;
  PublicKey public_key() const { return key_.public_key(); }
  const SecretArray<32>& chain_code() const& noexcept { return chain_code_; }
  const SecretArray<32>& chain_code() const&& = delete;
  std::uint8_t depth() const noexcept { return depth_; }
  // First 4 bytes of HASH160 of the parent's public key; zeros for a master key.
  const ByteArray<4>& parent_fingerprint() const& noexcept { return parent_fingerprint_; }
  const ByteArray<4>& parent_fingerprint() const&& = delete;
  std::uint32_t child_number() const noexcept { return child_number_; }

 private:
  ExtendedPrivateKey(SecretKey key, const SecretArray<32>& chain_code)
      : key_(std::move(key)), chain_code_(chain_code) {}
  SecretKey key_;
  SecretArray<32> chain_code_;
  std::uint8_t depth_ = 0;
  ByteArray<4> parent_fingerprint_{};
  std::uint32_t child_number_ = 0;
};

// "m/44'/145'/0'/0/0" → child indexes. A hardened step is marked with ' or h; each number must
// be below 2^31. Absent for anything else (also for more than 255 steps).
std::optional<std::vector<std::uint32_t>> parse_path(std::string_view path);

// Walks `path` from `root`; the error is the cause from derive_child.
std::expected<ExtendedPrivateKey, std::string> derive_path(const ExtendedPrivateKey& root,
                                                           std::span<const std::uint32_t> path);

// The key at m/44'/145'/account'/0/0 of the phrase's seed with `passphrase`. Errors: kBadPath for
// an account of 2^31 or more; kHdFailedPrefix followed by the cause when derivation fails.
std::expected<ExtendedPrivateKey, std::string> derive_key(const RecoveryPhrase& phrase,
                                                          std::uint32_t account,
                                                          std::string_view passphrase);

}  // namespace vesk::seed

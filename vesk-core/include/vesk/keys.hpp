#pragma once
// secp256k1 keys and ECDSA over libsecp256k1. A SecretKey or PublicKey only exists once parsed,
// so an invalid key cannot be held as a value.
#include <optional>

#include "vesk/bytes.hpp"

namespace vesk {

class PublicKey {
 public:
  static constexpr std::size_t kSize = 33;
  // Accepts compressed (33) or uncompressed (65) SEC1 points; always kept compressed.
  static std::optional<PublicKey> parse(ByteView bytes);

  // A temporary hands out a copy of its bytes and no view, so nothing points into it once it
  // is gone.
  const ByteArray<kSize>& compressed() const& noexcept { return bytes_; }
  ByteArray<kSize> compressed() && noexcept { return bytes_; }
  ByteView view() const& noexcept { return {bytes_.data(), kSize}; }
  ByteView view() const&& = delete;
  bool operator==(const PublicKey&) const = default;

 private:
  explicit PublicKey(const ByteArray<kSize>& b) : bytes_(b) {}
  ByteArray<kSize> bytes_{};
  friend class SecretKey;
};

// A 32-byte scalar in [1, n-1]; wiped when dropped.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  static std::optional<SecretKey> parse(ByteView bytes);
  // A fresh key from the operating system's random source.
  static SecretKey generate();

  PublicKey public_key() const;
  // (this + tweak) mod n; absent when the tweak is out of range or the sum is zero.
  std::optional<SecretKey> tweak_add(ByteView tweak32) const;

  // ECDSA over a 32-byte digest: RFC 6979 nonce, normalised to low S, strict DER.
  Bytes sign_der(ByteView digest32) const;
  // The same signature as 64 bytes, r then s, each big-endian.
  ByteArray<64> sign_compact(ByteView digest32) const;

  ByteView view() const& noexcept { return secret_.view(); }
  ByteView view() const&& = delete;
  // In constant time, through SecretArray.
  bool operator==(const SecretKey&) const = default;

 private:
  SecretKey() = default;
  SecretArray<kSize> secret_;
};

// A public key in the form libsecp256k1 verifies with, so that many signatures under one key
// (every entry of a memory log) do not each pay to decompress the point again.
class VerifyingKey {
 public:
  explicit VerifyingKey(const PublicKey& key);
  // As verify_der with the key it was made from.
  bool verify_der(ByteView digest32, ByteView der) const;

 private:
  ByteArray<64> point_{};  // libsecp256k1's opaque parsed form
};

// Strict DER; refuses high-S signatures.
bool verify_der(const PublicKey& key, ByteView digest32, ByteView der);
// A signature read from strict DER, as 64-byte r||s: the canonical encoding only, r and s each
// in [1, n-1] (at most 33 bytes with the sign pad). A high S is read; verification refuses it.
std::optional<ByteArray<64>> parse_der_signature(ByteView der);
// 64-byte r||s; refuses high-S signatures.
bool verify_compact(const PublicKey& key, ByteView digest32, ByteView sig64);

// Whether a DER signature has a low S value (what verification demands).
bool is_low_s_der(ByteView der);

}  // namespace vesk

#include "vesk/keys.hpp"

#include <secp256k1.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk/crypto.hpp"

namespace vesk {
namespace {

// One context for the process: created without flags (the 0.2 API), randomised once against
// side channels, then only read, which libsecp256k1 allows from any thread.
const secp256k1_context* ctx() {
  static secp256k1_context* c = [] {
    secp256k1_context* created = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (created == nullptr) {
      std::fputs("vesk-core: secp256k1 context failed\n", stderr);
      std::abort();
    }
    auto seed = crypto::random_array<32>();
    // Blinding is a hardening step only; a failure leaves a context that still signs correctly.
    if (secp256k1_context_randomize(created, seed.data()) != 1) {
      std::fputs("vesk-core: secp256k1 blinding unavailable\n", stderr);
    }
    secure_wipe(seed.data(), seed.size());
    return created;
  }();
  return c;
}

bool parse_pub(const PublicKey& key, secp256k1_pubkey& out) {
  return secp256k1_ec_pubkey_parse(ctx(), &out, key.compressed().data(), PublicKey::kSize) == 1;
}

}  // namespace

std::optional<PublicKey> PublicKey::parse(ByteView bytes) {
  // Only the two SEC1 forms we accept; this also keeps an empty view (null data) away from
  // libsecp256k1, which aborts on it.
  if (bytes.size() != kSize && bytes.size() != 65) return std::nullopt;
  secp256k1_pubkey pk;
  if (secp256k1_ec_pubkey_parse(ctx(), &pk, bytes.data(), bytes.size()) != 1) return std::nullopt;
  ByteArray<kSize> out;
  std::size_t len = kSize;
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return PublicKey(out);
}

std::optional<SecretKey> SecretKey::parse(ByteView bytes) {
  if (bytes.size() != kSize || secp256k1_ec_seckey_verify(ctx(), bytes.data()) != 1) {
    return std::nullopt;
  }
  SecretKey k;
  std::copy(bytes.begin(), bytes.end(), k.secret_.bytes.begin());
  return k;
}

SecretKey SecretKey::generate() {
  for (;;) {
    SecretArray<kSize> candidate;
    crypto::random_bytes(candidate.bytes);
    if (auto k = parse(candidate.view())) return *k;
  }
}

PublicKey SecretKey::public_key() const {
  secp256k1_pubkey pk;
  int ok = secp256k1_ec_pubkey_create(ctx(), &pk, secret_.data());
  assert(ok == 1);
  (void)ok;
  ByteArray<PublicKey::kSize> out;
  std::size_t len = PublicKey::kSize;
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return PublicKey(out);
}

std::optional<SecretKey> SecretKey::tweak_add(ByteView tweak32) const {
  if (tweak32.size() != 32) return std::nullopt;
  SecretKey out = *this;
  if (secp256k1_ec_seckey_tweak_add(ctx(), out.secret_.data(), tweak32.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

namespace {
secp256k1_ecdsa_signature sign_raw(const SecretArray<32>& secret, ByteView digest32) {
  assert(digest32.size() == 32);
  secp256k1_ecdsa_signature sig;
  // Default nonce function is RFC 6979 with no extra data, so signatures are deterministic.
  int ok = secp256k1_ecdsa_sign(ctx(), &sig, digest32.data(), secret.data(), nullptr, nullptr);
  assert(ok == 1);
  (void)ok;
  secp256k1_ecdsa_signature_normalize(ctx(), &sig, &sig);
  return sig;
}
}  // namespace

Bytes SecretKey::sign_der(ByteView digest32) const {
  secp256k1_ecdsa_signature sig = sign_raw(secret_, digest32);
  Bytes der(72);
  std::size_t len = der.size();
  secp256k1_ecdsa_signature_serialize_der(ctx(), der.data(), &len, &sig);
  der.resize(len);
  return der;
}

ByteArray<64> SecretKey::sign_compact(ByteView digest32) const {
  secp256k1_ecdsa_signature sig = sign_raw(secret_, digest32);
  ByteArray<64> out;
  secp256k1_ecdsa_signature_serialize_compact(ctx(), out.data(), &sig);
  return out;
}

namespace {
// Strict DER only: libsecp256k1's parser takes some lax encodings and reads an r or s at or
// above the order as zero, so the bytes must re-serialise exactly and neither may be zero.
bool parse_der_strict(ByteView der, secp256k1_ecdsa_signature& sig) {
  if (der.empty()) return false;
  if (secp256k1_ecdsa_signature_parse_der(ctx(), &sig, der.data(), der.size()) != 1) return false;
  ByteArray<72> again;
  std::size_t len = again.size();
  secp256k1_ecdsa_signature_serialize_der(ctx(), again.data(), &len, &sig);
  if (len != der.size() || !std::equal(der.begin(), der.end(), again.begin())) return false;
  ByteArray<64> compact;
  secp256k1_ecdsa_signature_serialize_compact(ctx(), compact.data(), &sig);
  const auto zero = [](auto first, auto last) {
    return std::all_of(first, last, [](std::uint8_t b) { return b == 0; });
  };
  return !zero(compact.begin(), compact.begin() + 32) && !zero(compact.begin() + 32, compact.end());
}
}  // namespace

VerifyingKey::VerifyingKey(const PublicKey& key) {
  static_assert(sizeof(secp256k1_pubkey) == sizeof(point_));
  secp256k1_pubkey pk;
  // A PublicKey only exists once parsed, so this cannot fail.
  const bool ok = parse_pub(key, pk);
  assert(ok);
  (void)ok;
  std::memcpy(point_.data(), &pk, sizeof(pk));
}

bool VerifyingKey::verify_der(ByteView digest32, ByteView der) const {
  if (digest32.size() != 32) return false;
  secp256k1_pubkey pk;
  std::memcpy(&pk, point_.data(), sizeof(pk));
  secp256k1_ecdsa_signature sig;
  if (!parse_der_strict(der, sig)) return false;
  return secp256k1_ecdsa_verify(ctx(), &sig, digest32.data(), &pk) == 1;
}

bool verify_der(const PublicKey& key, ByteView digest32, ByteView der) {
  return VerifyingKey(key).verify_der(digest32, der);
}

std::optional<ByteArray<64>> parse_der_signature(ByteView der) {
  secp256k1_ecdsa_signature sig;
  if (!parse_der_strict(der, sig)) return std::nullopt;
  ByteArray<64> compact;
  secp256k1_ecdsa_signature_serialize_compact(ctx(), compact.data(), &sig);
  return compact;
}

bool verify_compact(const PublicKey& key, ByteView digest32, ByteView sig64) {
  if (digest32.size() != 32 || sig64.size() != 64) return false;
  secp256k1_pubkey pk;
  secp256k1_ecdsa_signature sig;
  if (!parse_pub(key, pk)) return false;
  if (secp256k1_ecdsa_signature_parse_compact(ctx(), &sig, sig64.data()) != 1) return false;
  return secp256k1_ecdsa_verify(ctx(), &sig, digest32.data(), &pk) == 1;
}

bool is_low_s_der(ByteView der) {
  if (der.empty()) return false;
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_der(ctx(), &sig, der.data(), der.size()) != 1) return false;
  // normalize returns 1 when it had to change the signature, i.e. S was high.
  return secp256k1_ecdsa_signature_normalize(ctx(), nullptr, &sig) == 0;
}

}  // namespace vesk

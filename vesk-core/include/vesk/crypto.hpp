#pragma once
// Thin wrappers over OpenSSL, libargon2 and libsodium: hashes, MACs, key stretching, AES-256-GCM
// and the operating system's random source. Nothing here is hand-written cryptography.
#include <cstdint>
#include <memory>
#include <optional>

#include "vesk/bytes.hpp"
#include "vesk/tagged_bytes.hpp"

namespace vesk::crypto {

struct Hash256Kind {
  static constexpr bool kReversedHex = false;
};
// A SHA-256 (or double SHA-256) digest; ids made from digests are kinds of their own.
using Hash256 = TaggedBytes<Hash256Kind, 32>;
using Hash160 = ByteArray<20>;

Hash256 sha256(ByteView data);
// SHA-256 of SHA-256: what Bitcoin calls HASH256.
Hash256 sha256d(ByteView data);
Hash160 ripemd160(ByteView data);

// SHA-256 of a message fed in pieces (a file read chunk by chunk), through one context for the
// whole message. Not thread-safe.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(ByteView data);
  // The digest of everything fed since the start; the stream then starts over.
  Hash256 finish();

 private:
  struct Ctx;
  struct CtxFree {
    void operator()(Ctx* ctx) const noexcept;
  };
  std::unique_ptr<Ctx, CtxFree> ctx_;
};

ByteArray<32> hmac_sha256(ByteView key, ByteView data);
ByteArray<64> hmac_sha512(ByteView key, ByteView data);

// PBKDF2 with HMAC-SHA-512; `out_len` bytes.
SecureBytes pbkdf2_sha512(ByteView password, ByteView salt, std::uint32_t iterations,
                          std::size_t out_len);

// Argon2id, version 0x13. `memory_kib` in KiB. Absent when the costs are refused; memory that
// cannot be allocated throws std::bad_alloc, a shortage of the machine's and no fault of the costs. The same bytes as argon2id_hash_raw: through libsodium's
// faster kernels where its interface takes the costs (one lane, a 16-byte salt), otherwise
// through libargon2 with working memory mapped and faulted in before the passes start, on huge
// pages where offered.
std::optional<SecureBytes> argon2id(ByteView password, ByteView salt, std::uint32_t time_cost,
                                    std::uint32_t memory_kib, std::uint32_t parallelism,
                                    std::size_t out_len);

inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// AES-256-GCM with empty associated data: returns ciphertext followed by the 16-byte tag.
// Key must be 32 bytes and nonce 12 bytes (asserted).
Bytes aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext);
// Absent when the input is shorter than the tag or the tag does not verify.
std::optional<SecureBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed);
// Whether the first bytes of `ciphertext` decrypt to `expected` under the key, without any tag
// check: for telling a right key from a wrong one where the plaintext's start is known but the
// sealed value no longer authenticates (cut short or altered). The decrypted bytes are compared
// and wiped, never handed out. False when the ciphertext is shorter than `expected`.
bool aes256gcm_starts_with(ByteView key, ByteView nonce, ByteView ciphertext, ByteView expected);

// Fills `out` from the operating system's random source; aborts if the source fails, since
// carrying on with predictable keys is worse than stopping.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
ByteArray<N> random_array() {
  ByteArray<N> out;
  random_bytes(out);
  return out;
}

}  // namespace vesk::crypto

/*
 * Hashes with Argon2id through libsodium when it accepts the request. crypto::argon2id asks fits
 * first to choose between this path and libargon2, and a request that fits does not fall back.
 * hash repeats that test and then initialises libsodium, so an absent result after a passed fits
 * means initialisation failed, while a shortage of memory throws.
 */
#include "argon2_sodium.hpp"

#include <new>
#include <sodium.h>

namespace vesk::crypto::argon2_sodium {

namespace {

// sodium_init gives 1 when already initialised, hence the test for non-negative. The static keeps
// the first outcome, so a failure is not retried.
bool ready() {
  // Picks the kernels for this CPU; safe to call from several threads.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

bool fits(std::size_t password_len, std::size_t salt_len, std::uint32_t time_cost,
          std::uint32_t memory_kib, std::uint32_t parallelism, std::size_t out_len) {
  // Widened before multiplying: 4194304 KiB is 2^32 bytes, which 32-bit arithmetic would turn into
  // 0.
  const std::size_t memory_bytes = std::size_t{memory_kib} * 1024;
  return parallelism == 1 && salt_len == crypto_pwhash_argon2id_SALTBYTES &&
         password_len <= crypto_pwhash_argon2id_PASSWD_MAX &&
         out_len >= crypto_pwhash_argon2id_BYTES_MIN && out_len <= crypto_pwhash_argon2id_BYTES_MAX &&
         time_cost >= crypto_pwhash_argon2id_OPSLIMIT_MIN && time_cost <= crypto_pwhash_argon2id_OPSLIMIT_MAX &&
         memory_bytes >= crypto_pwhash_argon2id_MEMLIMIT_MIN && memory_bytes <= crypto_pwhash_argon2id_MEMLIMIT_MAX;
}

std::optional<SecureBytes> hash(ByteView password, ByteView salt, std::uint32_t time_cost,
                                std::uint32_t memory_kib, std::uint32_t parallelism,
                                std::size_t out_len) {
  if (!fits(password.size(), salt.size(), time_cost, memory_kib, parallelism, out_len) || !ready())
    return std::nullopt;
  SecureBytes out(out_len);
  // With costs it takes, libsodium fails only when the memory cannot be had.
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                    salt.data(), time_cost, std::size_t{memory_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::bad_alloc();
  return out;
}

}  // namespace vesk::crypto::argon2_sodium

#pragma once
// Argon2id through libsodium, whose kernels (picked at run time for the CPU: AVX2, AVX-512) run
// well ahead of libargon2's. Its interface takes one lane and a salt of exactly 16 bytes, which
// every keystore file the daemon writes has; other costs are left to libargon2.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vesk/crypto.hpp"

namespace vesk::crypto::argon2_sodium {

// Whether libsodium takes these costs and lengths as they are.
bool fits(std::size_t password_len, std::size_t salt_len, std::uint32_t time_cost,
          std::uint32_t memory_kib, std::uint32_t parallelism, std::size_t out_len);

// The same bytes as argon2id_hash_raw. Absent when the costs do not fit or libsodium fails
// (memory it cannot allocate).
std::optional<SecureBytes> hash(ByteView password, ByteView salt, std::uint32_t time_cost,
                                std::uint32_t memory_kib, std::uint32_t parallelism,
                                std::size_t out_len);

}  // namespace vesk::crypto::argon2_sodium

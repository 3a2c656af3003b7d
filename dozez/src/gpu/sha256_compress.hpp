#pragma once
// The SHA-256 compression function on its own, for the header midstate that the nonce search
// starts from.
#include <array>
#include <cstdint>

namespace dozez::gpu {

inline constexpr std::array<std::uint32_t, 8> SHA256_INITIAL_STATE = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// state = state + compression(state, block); `block` holds 16 words as SHA-256 reads them
// (big-endian from the message bytes). No padding is added.
void sha256_compress(std::array<std::uint32_t, 8>& state, const std::array<std::uint32_t, 16>& block);

}  // namespace dozez::gpu

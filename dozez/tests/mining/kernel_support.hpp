#pragma once
// What the kernel tests share: block headers, the kernel's definition as a naive scan over full
// header hashes, Params built the way the miner builds them, and the CPU kernel as a reference.
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include <vesk/bytes.hpp>
#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>

#include "gpu/cpu_kernel.hpp"
#include "gpu/kernel.hpp"
#include "mining/block.hpp"

namespace dozez::gpu::test {

using Header = vesk::ByteArray<80>;

inline Header with_nonce(Header h, std::uint32_t nonce) {
  for (int i = 0; i < 4; ++i) h[76 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return h;
}

// The block hash as display words: the digest read as a little-endian 256-bit number.
inline std::array<std::uint32_t, 8> display_words(const Header& header) {
  auto digest = vesk::crypto::sha256d(header);
  std::reverse(digest.begin(), digest.end());
  std::array<std::uint32_t, 8> rr{};
  for (int i = 0; i < 8; ++i) {
    rr[i] = std::uint32_t{digest[4 * i]} << 24 | std::uint32_t{digest[4 * i + 1]} << 16 |
            std::uint32_t{digest[4 * i + 2]} << 8 | std::uint32_t{digest[4 * i + 3]};
  }
  return rr;
}

// The kernel's definition, one full header hash per nonce, in the GPU's nonce order.
inline Output naive_scan(const Params& p, const Header& header) {
  Output out;
  for (std::uint32_t j = 0; j < p.iters; ++j) {
    for (std::uint32_t x = 0; x < p.count; ++x) {
      const std::uint32_t nonce = p.base_nonce + j * p.count + x;
      const auto rr = display_words(with_nonce(header, nonce));
      out.best = std::min(out.best, rr[0]);
      if (rr[0] == 0) out.best2 = std::min(out.best2, rr[1]);
      if (std::lexicographical_compare_three_way(rr.begin(), rr.end(), p.tgt.begin(), p.tgt.end()) <= 0) {
        out.found = std::min(out.found, nonce);
      }
    }
  }
  return out;
}

// Params for a header: midstate and tail from the block functions, the target as words.
inline Params params_for(const Header& header, std::uint32_t base, std::uint32_t count, std::uint32_t iters,
                  const std::array<std::uint32_t, 8>& tgt) {
  dozez::mining::HeaderWords words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = std::uint32_t{header[4 * i]} << 24 | std::uint32_t{header[4 * i + 1]} << 16 |
               std::uint32_t{header[4 * i + 2]} << 8 | std::uint32_t{header[4 * i + 3]};
  }
  Params p;
  p.midstate = dozez::mining::midstate(words);
  p.tail = dozez::mining::header_tail(words);
  p.tgt = tgt;
  p.base_nonce = base;
  p.count = count;
  p.iters = iters;
  return p;
}

inline Output run(const Params& p, CpuImpl impl) {
  Output out;
  cpu_kernel_run(p, 0, p.count, out, impl);
  return out;
}

inline Header random_header(std::mt19937& rng) {
  Header h;
  for (auto& b : h) b = static_cast<std::uint8_t>(rng());
  return h;
}

inline constexpr std::array<std::uint32_t, 8> kAllFF = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};

// The Bitcoin genesis block header and its nonce.
inline Header genesis_header() {
  auto bytes = vesk::hex::decode_array<80>(
      "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e"
      "67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c");
  return *bytes;
}
inline constexpr std::uint32_t kGenesisNonce = 2083236893;

}  // namespace dozez::gpu::test

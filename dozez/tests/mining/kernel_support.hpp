#pragma once
// What the kernel tests share: block headers, the kernel's definition as a naive scan over full
// header hashes, Params built the way the miner builds them, the CPU kernel as a reference, and
// the table of batches that every GPU port of the kernel must run as the CPU kernel does.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// One batch of the GPU ports' table, with what it was built to show whatever the CPU kernel says.
struct KernelBatch {
  std::string what;
  Params params;
  std::uint32_t workgroups = 0;  // enough for `count` invocations, or the miner's full dispatch
  std::optional<std::uint32_t> found{};
  std::optional<std::uint32_t> best{};
  std::optional<std::uint32_t> best2{};
};

// Found at the start, in the middle and at the end of a batch, and nowhere; best2 set and unset;
// equality with the target; nonces that wrap past 2^32; one and sixteen iterations; counts that
// fill no whole workgroup; and the miner's full dispatch over a small count.
inline std::vector<KernelBatch> kernel_batches() {
  std::mt19937 rng(2027);
  const std::array<std::uint32_t, 8> easy = {0x00ffffff, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  const std::array<std::uint32_t, 8> hard = {0x0000ffff, 0, 0, 0, 0, 0, 0, 0};
  const auto difficulty1 = target_words(dozez::mining::bits_to_target(0x1d00ffff));
  const auto sized = [](std::string what, const Params& p) {
    KernelBatch b;
    b.what = std::move(what);
    b.params = p;
    b.workgroups = (p.count + kWorkgroupSize - 1) / kWorkgroupSize;
    return b;
  };
  const auto expecting = [](KernelBatch b, std::optional<std::uint32_t> found, std::optional<std::uint32_t> best = {},
                            std::optional<std::uint32_t> best2 = {}) {
    b.found = found;
    b.best = best;
    b.best2 = best2;
    return b;
  };

  // The smallest hash of a small batch, exactly, and one below it: the target is met by equality
  // alone, then by nothing.
  const Header exact_header = random_header(rng);
  std::uint32_t exact_nonce = 0;
  auto exact_hash = display_words(with_nonce(exact_header, 0));
  for (std::uint32_t n = 1; n < 512; ++n) {
    const auto rr = display_words(with_nonce(exact_header, n));
    if (rr < exact_hash) {
      exact_hash = rr;
      exact_nonce = n;
    }
  }
  auto below_exact = exact_hash;
  for (int i = 7; i >= 0; --i) {
    if (below_exact[i]-- != 0) break;  // borrow from the next word up only past zero
  }

  const Header genesis = genesis_header();
  std::vector<KernelBatch> batches = {
      expecting(sized("genesis mid-batch: its nonce, best 0 and best2 past 32 zero bits",
                      params_for(genesis, kGenesisNonce - 1'000, 256, 8, difficulty1)),
                kGenesisNonce, 0u, 0x0019d668u),
      expecting(sized("genesis as the first nonce of the batch", params_for(genesis, kGenesisNonce, 256, 4, difficulty1)),
                kGenesisNonce, 0u, 0x0019d668u),
      expecting(sized("genesis as the last nonce of the batch",
                      params_for(genesis, kGenesisNonce - (256 * 8 - 1), 256, 8, difficulty1)),
                kGenesisNonce, 0u, 0x0019d668u),
      sized("a few qualify, the count fills no whole workgroup", params_for(random_header(rng), 0, 1'000, 3, easy)),
      expecting(sized("none qualifies", params_for(random_header(rng), 12'345, 257, 5, hard)), kNone, std::nullopt, kNone),
      sized("the nonces wrap past 2^32", params_for(random_header(rng), 0xFFFFFF00, 256, 3, easy)),
      expecting(sized("every nonce qualifies across the wrap", params_for(random_header(rng), 0xFFFFFF00, 256, 3, kAllFF)),
                0u),
      expecting(sized("every nonce qualifies, no wrap", params_for(random_header(rng), 77, 333, 2, kAllFF)), 77u),
      expecting(sized("a lone nonce 0xFFFFFFFF", params_for(random_header(rng), 0xFFFFFFFF, 1, 1, kAllFF)), kNone),
      expecting(sized("a hash equal to the target", params_for(exact_header, 0, 512, 1, exact_hash)), exact_nonce),
      expecting(sized("the target one below that hash", params_for(exact_header, 0, 512, 1, below_exact)), kNone),
      sized("sixteen iterations wrapping mid-batch", params_for(random_header(rng), 0xFFFF0000, 4'352, 16, easy)),
      sized("sixteen iterations of 4,099", params_for(random_header(rng), rng(), 4'099, 16, easy)),
  };
  // The miner's own dispatch of 65,535 workgroups: the invocations past `count` must do nothing.
  KernelBatch full = sized("the full dispatch over a small count", params_for(random_header(rng), rng(), 2'048, 2, easy));
  full.workgroups = kWorkgroups;
  batches.push_back(full);
  return batches;
}

// Each batch's outcome on a GPU port equals the CPU kernel's and what the batch was built to show.
inline void expect_as_cpu_kernel(const std::vector<KernelBatch>& batches, const std::vector<Output>& got) {
  ASSERT_EQ(got.size(), batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const KernelBatch& b = batches[i];
    const Output expected = run(b.params, CpuImpl::Portable);
    EXPECT_EQ(got[i].found, expected.found) << b.what;
    EXPECT_EQ(got[i].best, expected.best) << b.what;
    EXPECT_EQ(got[i].best2, expected.best2) << b.what;
    if (b.found) {
      EXPECT_EQ(got[i].found, *b.found) << b.what;
    }
    if (b.best) {
      EXPECT_EQ(got[i].best, *b.best) << b.what;
    }
    if (b.best2) {
      EXPECT_EQ(got[i].best2, *b.best2) << b.what;
    }
  }
}

}  // namespace dozez::gpu::test

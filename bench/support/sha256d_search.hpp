#pragma once
// Double-SHA-256 nonce searches written for the benchmarks alone, as yardsticks for the miner's
// CPU kernels: they share no code with the daemon. Each tries the nonces first, first + 1, …,
// first + n − 1 of an 80-byte header given by its midstate and its words 16..18, and keeps what
// a nonce search needs on every hash: the smallest first display word, and the lowest nonce
// whose first display word is at most tgt0 (a candidate for the full target test).
#include <cstdint>

namespace bench_support {

struct SearchJob {
  std::uint32_t midstate[8];  // SHA-256 state after the header's first 64 bytes
  std::uint32_t tail[3];      // header words 16..18, read big-endian
  std::uint32_t tgt0;         // the target's most significant word
};

struct SearchResult {
  std::uint32_t best = 0xFFFFFFFF;
  std::uint32_t candidate = 0xFFFFFFFF;
};

// The SHA extensions, four nonces interleaved. n is a multiple of 4.
void search_shani_x4(const SearchJob& job, std::uint32_t first, std::uint32_t n, SearchResult& out);
// AVX-512, sixteen nonces side by side. n is a multiple of 16.
void search_avx512_x16(const SearchJob& job, std::uint32_t first, std::uint32_t n, SearchResult& out);

}  // namespace bench_support

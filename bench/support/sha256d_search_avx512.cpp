// Sixteen nonces side by side in 512-bit vectors, written with the AVX-512 intrinsics: rotates
// and three-input logic are one instruction each.
#include "sha256d_search.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#pragma GCC target("avx512f")
// GCC 12 warns about the deliberately undefined source operand inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace bench_support {

namespace {

using V = __m512i;

inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
inline V splat(std::uint32_t x) { return _mm512_set1_epi32(int(x)); }
// Truth tables of the three-input logic instruction: x ^ y ^ z, choose, majority.
inline V xor3(V x, V y, V z) { return _mm512_ternarylogic_epi32(x, y, z, 0x96); }
inline V choose(V e, V f, V g) { return _mm512_ternarylogic_epi32(e, f, g, 0xCA); }
inline V majority(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0xE8); }

inline V sum0(V a) { return xor3(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22)); }
inline V sum1(V e) { return xor3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25)); }
inline V sigma0(V w) { return xor3(_mm512_ror_epi32(w, 7), _mm512_ror_epi32(w, 18), _mm512_srli_epi32(w, 3)); }
inline V sigma1(V w) { return xor3(_mm512_ror_epi32(w, 17), _mm512_ror_epi32(w, 19), _mm512_srli_epi32(w, 10)); }

inline V swap_bytes(V x) {
  const V low = _mm512_and_si512(_mm512_ror_epi32(x, 24), splat(0x00FF00FF));
  const V high = _mm512_and_si512(_mm512_ror_epi32(x, 8), splat(0xFF00FF00));
  return _mm512_or_si512(low, high);
}

// s = s + compression(s, w); the message window w is rolled in place (16 words, used up).
inline __attribute__((always_inline)) void compress(V (&s)[8], V (&w)[16]) {
  V r[8];
  for (int i = 0; i < 8; ++i) r[i] = s[i];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    if (i >= 16) {
      w[i & 15] = add(add(w[i & 15], sigma0(w[(i + 1) & 15])), add(w[(i + 9) & 15], sigma1(w[(i + 14) & 15])));
    }
    // r holds a..h shifted by i: a = r[(8 - i) & 7], …, h = r[(15 - i) & 7].
    V& a = r[(8 - i) & 7];
    V& b = r[(9 - i) & 7];
    V& c = r[(10 - i) & 7];
    V& d = r[(11 - i) & 7];
    V& e = r[(12 - i) & 7];
    V& f = r[(13 - i) & 7];
    V& g = r[(14 - i) & 7];
    V& h = r[(15 - i) & 7];
    const V t1 = add(add(h, sum1(e)), add(choose(e, f, g), add(splat(kK[i]), w[i & 15])));
    d = add(d, t1);
    h = add(t1, add(sum0(a), majority(a, b, c)));
  }
  for (int i = 0; i < 8; ++i) s[i] = add(s[i], r[i]);
}

}  // namespace

void search_avx512_x16(const SearchJob& job, std::uint32_t first, std::uint32_t n, SearchResult& out) {
  const V lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const V tgt0 = splat(job.tgt0);
  V best = splat(out.best);
  std::uint32_t candidate = out.candidate;
  for (std::uint32_t x = 0; x < n; x += 16) {
    const V nonces = add(splat(first + x), lane);
    V w[16];
    w[0] = splat(job.tail[0]);
    w[1] = splat(job.tail[1]);
    w[2] = splat(job.tail[2]);
    w[3] = swap_bytes(nonces);
    w[4] = splat(0x80000000u);
    for (int i = 5; i < 15; ++i) w[i] = _mm512_setzero_si512();
    w[15] = splat(640);
    V s[8];
    for (int i = 0; i < 8; ++i) s[i] = splat(job.midstate[i]);
    compress(s, w);

    for (int i = 0; i < 8; ++i) w[i] = s[i];
    w[8] = splat(0x80000000u);
    for (int i = 9; i < 15; ++i) w[i] = _mm512_setzero_si512();
    w[15] = splat(256);
    for (int i = 0; i < 8; ++i) s[i] = splat(kIv[i]);
    compress(s, w);

    const V r0 = swap_bytes(s[7]);
    best = _mm512_min_epu32(best, r0);
    const __mmask16 hit = _mm512_cmple_epu32_mask(r0, tgt0);
    if (hit != 0) {
      const std::uint32_t nonce = first + x + std::uint32_t(__builtin_ctz(hit));
      if (nonce < candidate) candidate = nonce;
    }
  }
  out.best = _mm512_reduce_min_epu32(best);
  out.candidate = candidate;
}

}  // namespace bench_support

#endif

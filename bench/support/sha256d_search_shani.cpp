// Four nonces at a time on the SHA extensions. Each SHA256RNDS2 depends on the one before it, so
// four independent hashes are kept in flight to fill the unit while one waits.
#include "sha256d_search.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#pragma GCC target("sha,sse4.1")

namespace bench_support {

namespace {

alignas(16) constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr int kLanes = 4;

// A state as the round instruction holds it: lanes 3..0 are A B E F and C D G H.
struct Abef {
  __m128i abef, cdgh;
};

Abef packed(const std::uint32_t s[8]) {
  return {_mm_set_epi32(int(s[0]), int(s[1]), int(s[4]), int(s[5])),
          _mm_set_epi32(int(s[2]), int(s[3]), int(s[6]), int(s[7]))};
}

std::uint32_t swap_bytes(std::uint32_t x) { return __builtin_bswap32(x); }

// Four compressions side by side; w[l] holds lane l's message as four vectors of four words,
// word 0 in element 0, and is used up.
inline __attribute__((always_inline)) void compress4(Abef (&s)[kLanes], __m128i (&w)[kLanes][4]) {
  Abef start[kLanes];
  for (int l = 0; l < kLanes; ++l) start[l] = s[l];
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g));
#pragma GCC unroll 4
    for (int l = 0; l < kLanes; ++l) {
      __m128i(&m)[4] = w[l];
      if (g >= 4) {
        // m[g%4] holds words g-4..; the others hold the three groups after it.
        const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]),
                                        _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
        m[g & 3] = _mm_sha256msg2_epu32(t, m[(g + 3) & 3]);
      }
      const __m128i wk = _mm_add_epi32(m[g & 3], k);
      s[l].cdgh = _mm_sha256rnds2_epu32(s[l].cdgh, s[l].abef, wk);
      s[l].abef = _mm_sha256rnds2_epu32(s[l].abef, s[l].cdgh, _mm_unpackhi_epi64(wk, wk));
    }
  }
  for (int l = 0; l < kLanes; ++l) {
    s[l].abef = _mm_add_epi32(s[l].abef, start[l].abef);
    s[l].cdgh = _mm_add_epi32(s[l].cdgh, start[l].cdgh);
  }
}

}  // namespace

void search_shani_x4(const SearchJob& job, std::uint32_t first, std::uint32_t n, SearchResult& out) {
  static constexpr std::uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const Abef mid = packed(job.midstate);
  const Abef iv = packed(kIv);
  const __m128i pad = _mm_set_epi32(0, 0, 0, int(0x80000000u));
  const __m128i len80 = _mm_set_epi32(640, 0, 0, 0);
  const __m128i len32 = _mm_set_epi32(256, 0, 0, 0);
  std::uint32_t best = out.best;
  std::uint32_t candidate = out.candidate;
  for (std::uint32_t x = 0; x < n; x += kLanes) {
    Abef s[kLanes];
    __m128i w[kLanes][4];
    for (int l = 0; l < kLanes; ++l) {
      s[l] = mid;
      w[l][0] = _mm_set_epi32(int(swap_bytes(first + x + l)), int(job.tail[2]), int(job.tail[1]),
                              int(job.tail[0]));
      w[l][1] = pad;
      w[l][2] = _mm_setzero_si128();
      w[l][3] = len80;
    }
    compress4(s, w);
    for (int l = 0; l < kLanes; ++l) {
      // The digest as the second message: A B C D, then E F G H.
      w[l][0] = _mm_shuffle_epi32(_mm_unpackhi_epi64(s[l].abef, s[l].cdgh), 0xB1);
      w[l][1] = _mm_shuffle_epi32(_mm_unpacklo_epi64(s[l].abef, s[l].cdgh), 0xB1);
      w[l][2] = pad;
      w[l][3] = len32;
      s[l] = iv;
    }
    compress4(s, w);
    for (int l = 0; l < kLanes; ++l) {
      const std::uint32_t r0 = swap_bytes(std::uint32_t(_mm_cvtsi128_si32(s[l].cdgh)));  // H
      if (r0 < best) best = r0;
      if (r0 <= job.tgt0 && first + x + l < candidate) candidate = first + x + l;
    }
  }
  out.best = best;
  out.candidate = candidate;
}

}  // namespace bench_support

#endif

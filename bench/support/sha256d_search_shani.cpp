// Four nonces at a time on the SHA extensions. Each SHA256RNDS2 depends on the one before it, so
// four independent hashes are kept in flight to fill the unit while one waits.
#include "sha256d_search.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#pragma GCC target("sha,sse4.1")

namespace bench_support {

namespace {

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
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * g));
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

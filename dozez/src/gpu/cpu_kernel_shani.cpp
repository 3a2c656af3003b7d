// The kernel on the SHA extensions, compiled for them alone and only called after the CPU has
// been seen to support them. Several nonces run interleaved so that the rounds of one hide the
// latency of the others.
#include <algorithm>
#include <cstdint>

#include "gpu/cpu_kernel.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("sha,sse4.1")

namespace dozez::gpu {

namespace {
#include "gpu/sha256_lanes.inl"

// Nonces in flight at once: enough to hide the round instruction's latency, few enough that
// their states and schedules fit the sixteen registers the SHA instructions can address (eight
// ways spilled to the stack and ran at two thirds of the speed).
constexpr int kWays = 4;

// The SHA instructions keep the state as two vectors, ABEF and CDGH.
struct State {
  __m128i abef;
  __m128i cdgh;
};

State to_sha_state(const std::uint32_t s[8]) {
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));      // lanes A B C D
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));  // lanes E F G H
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

// Back to two vectors holding A B C D and E F G H in lanes 0..3.
inline void from_sha_state(const State& st, __m128i& abcd, __m128i& efgh) {
  __m128i feba = _mm_shuffle_epi32(st.abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(st.cdgh, 0xB1);
  abcd = _mm_blend_epi16(feba, dchg, 0xF0);
  efgh = _mm_alignr_epi8(dchg, feba, 8);
}

// kWays compressions side by side: st[n] += compression(st[n], m[n]); m is consumed. Inlined
// so that the states stay in registers between the two compressions instead of passing
// through memory.
inline __attribute__((always_inline)) void compress_ways(State (&st)[kWays], __m128i (&m)[kWays][4]) {
  State saved[kWays];
#pragma GCC unroll 4
  for (int n = 0; n < kWays; ++n) saved[n] = st[n];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundK[4 * i]));
#pragma GCC unroll 4
    for (int n = 0; n < kWays; ++n) {
      __m128i msg = _mm_add_epi32(m[n][i & 3], k);
      st[n].cdgh = _mm_sha256rnds2_epu32(st[n].cdgh, st[n].abef, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      st[n].abef = _mm_sha256rnds2_epu32(st[n].abef, st[n].cdgh, msg);
    }
    // Schedule words for the groups ahead: msg2 finishes group i+1, msg1 starts group i+3.
    if (i >= 3 && i <= 14) {
#pragma GCC unroll 4
      for (int n = 0; n < kWays; ++n) {
        const __m128i t = _mm_alignr_epi8(m[n][i & 3], m[n][(i - 1) & 3], 4);
        m[n][(i + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[n][(i + 1) & 3], t), m[n][i & 3]);
      }
    }
    if (i >= 1 && i <= 12) {
#pragma GCC unroll 4
      for (int n = 0; n < kWays; ++n) {
        m[n][(i - 1) & 3] = _mm_sha256msg1_epu32(m[n][(i - 1) & 3], m[n][i & 3]);
      }
    }
  }
#pragma GCC unroll 4
  for (int n = 0; n < kWays; ++n) {
    st[n].abef = _mm_add_epi32(st[n].abef, saved[n].abef);
    st[n].cdgh = _mm_add_epi32(st[n].cdgh, saved[n].cdgh);
  }
}

}  // namespace

void search_shani(const Params& p, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  const State mid = to_sha_state(p.midstate.data());
  const State iv = to_sha_state(kInitialState);
  const std::uint32_t tgt0 = p.tgt[0];
  const __m128i pad1 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  const __m128i zero = _mm_setzero_si128();
  const __m128i len640 = _mm_set_epi32(640, 0, 0, 0);
  const __m128i len256 = _mm_set_epi32(256, 0, 0, 0);

  for (std::uint32_t j = 0; j < p.iters; ++j) {
    const std::uint32_t row = p.base_nonce + j * p.count;  // wraps past 2^32 by design
    for (std::uint32_t x = x_begin; x < x_end; x += kWays) {
      const std::uint32_t first = row + x;
      State st[kWays];
      __m128i m[kWays][4];
      for (int n = 0; n < kWays; ++n) {
        const std::uint32_t nonce = first + static_cast<std::uint32_t>(n);
        st[n] = mid;
        m[n][0] = _mm_set_epi32(static_cast<int>(byte_swap(nonce)), static_cast<int>(p.tail[2]),
                                static_cast<int>(p.tail[1]), static_cast<int>(p.tail[0]));
        m[n][1] = pad1;
        m[n][2] = zero;
        m[n][3] = len640;
      }
      compress_ways(st, m);

      for (int n = 0; n < kWays; ++n) {
        from_sha_state(st[n], m[n][0], m[n][1]);
        m[n][2] = pad1;
        m[n][3] = len256;
        st[n] = iv;
      }
      compress_ways(st, m);

      const std::uint32_t lanes = std::min<std::uint32_t>(kWays, x_end - x);
      for (std::uint32_t n = 0; n < lanes; ++n) {
        __m128i abcd, efgh;
        from_sha_state(st[n], abcd, efgh);
        const std::uint32_t r0 = byte_swap(static_cast<std::uint32_t>(_mm_extract_epi32(efgh, 3)));
        if (!needs_full_look(r0, tgt0)) {
          if (r0 < out.best) out.best = r0;
          continue;
        }
        std::uint32_t h2[8];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h2), abcd);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h2 + 4), efgh);
        take_hash(h2, first + n, p.tgt.data(), out);
      }
    }
  }
}

}  // namespace dozez::gpu

#pragma GCC pop_options

#else

namespace dozez::gpu {
void search_shani(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_portable(params, x_begin, x_end, out);
}
}  // namespace dozez::gpu

#endif

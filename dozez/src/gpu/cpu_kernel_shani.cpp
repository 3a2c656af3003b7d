// The kernel on the SHA extensions, compiled for them alone and only called after the CPU has
// been seen to support them. Several nonces run interleaved so that the rounds of one hide the
// latency of the others, and what does not depend on the nonce is done once per call: the first
// block's first two rounds, the padding words' share of both schedules.
//
// It comes in two layouts that differ only in how many nonces are in flight. Four nearly keep
// their states and schedules in the sixteen registers the SHA instructions can address, and
// measured fastest on an Intel Xeon. Eight spill about a third of theirs to the stack and give
// the round unit more independent work: on an AMD EPYC they ran 7% ahead of four while the
// core's neighbours were quiet and up to 15% behind while they were busy, where four held steady.
// The calibration times both and takes eight only with a clear lead; the CPU back end judges
// them again while it mines (gpu/sha_layout.hpp).
#include <algorithm>
#include <cstdint>

#include "gpu/cpu_kernel.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Every function from here to the end of the region is compiled for these features: GCC by its
// target pragma, clang (which ignores that pragma) by the target attribute on each function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sha,sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sha,sse4.1")
#endif

namespace dozez::gpu {

namespace {
#include "gpu/sha256_lanes.inl"

// The SHA instructions keep the state as two vectors, ABEF and CDGH (A and C in lane 3).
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

inline __m128i round_k(int group) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundK[4 * group]));
}

// Rounds 4g..4g+3 given their words plus constants `wk`.
inline __attribute__((always_inline)) void rounds(State& st, __m128i wk) {
  st.cdgh = _mm_sha256rnds2_epu32(st.cdgh, st.abef, wk);
  st.abef = _mm_sha256rnds2_epu32(st.abef, st.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// What every nonce of a job shares: the work that depends on no nonce, done once per call.
struct Shared {
  State mid;         // the header's midstate
  __m128i first;     // the first block's state after rounds 0 and 1 (ABEF; CDGH is mid.abef)
  __m128i wk1[3];    // the first block's words plus constants of groups 1..3 (padding, length)
  __m128i sigma1[2]; // the first block's SHA256MSG1 of groups 1 and 2, and of groups 2 and 3
  State iv;          // the second hash's initial state
  __m128i wk2[2];    // the second block's words plus constants of groups 2 and 3
  __m128i sigma2;    // the second block's SHA256MSG1 of groups 2 and 3
};

// Groups 4..15 of a compression of Ways nonces side by side: each group's words are scheduled
// from the four before them (held in m, one group a vector, oldest replaced) just before its
// rounds. `Second` says which block: the groups whose first-step schedule is the same for every
// nonce take it from `sh`, and the second block stops after rounds 60 and 61 (the last two are
// left to the rare nonce that needs the whole hash: see look_at).
template <int Ways, bool Second>
inline __attribute__((always_inline)) void groups_4_to_15(State (&st)[Ways], __m128i (&m)[Ways][4],
                                                          const Shared& sh) {
#pragma GCC unroll 12
  for (int g = 4; g < 16; ++g) {
    const __m128i k = round_k(g);
#pragma GCC unroll 8
    for (int n = 0; n < Ways; ++n) {
      __m128i s1;
      if (!Second && g == 5) {
        s1 = sh.sigma1[0];
      } else if (g == 6) {
        s1 = Second ? sh.sigma2 : sh.sigma1[1];
      } else {
        s1 = _mm_sha256msg1_epu32(m[n][g & 3], m[n][(g + 1) & 3]);
      }
      const __m128i t = _mm_add_epi32(s1, _mm_alignr_epi8(m[n][(g + 3) & 3], m[n][(g + 2) & 3], 4));
      m[n][g & 3] = _mm_sha256msg2_epu32(t, m[n][(g + 3) & 3]);
      const __m128i wk = _mm_add_epi32(m[n][g & 3], k);
      if (Second && g == 15) {
        st[n].cdgh = _mm_sha256rnds2_epu32(st[n].cdgh, st[n].abef, wk);
      } else {
        rounds(st[n], wk);
      }
    }
  }
}

// What a nonce's hash gives the output once rounds 60 and 61 are done (`st` after them, `w15` its
// second block's last four words): after them F holds what rounds 62 and 63 leave in H, the
// digest's last word, the first of its display. Only a nonce that needs the whole hash has the
// last two rounds run.
inline __attribute__((always_inline)) void look_at(const State& st, __m128i w15, const Shared& sh,
                                                   std::uint32_t nonce, std::uint32_t tgt0,
                                                   const std::uint32_t tgt[8], Output& out) {
  const std::uint32_t h7 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(st.cdgh)) + kInitialState[7];
  const std::uint32_t r0 = byte_swap(h7);
  if (!needs_full_look(r0, tgt0)) {
    take_first_word(r0, nonce, tgt0, out);
    return;
  }
  State last{_mm_sha256rnds2_epu32(st.abef, st.cdgh, _mm_shuffle_epi32(_mm_add_epi32(w15, round_k(15)), 0x0E)),
             st.cdgh};
  last.abef = _mm_add_epi32(last.abef, sh.iv.abef);
  last.cdgh = _mm_add_epi32(last.cdgh, sh.iv.cdgh);
  __m128i abcd, efgh;
  from_sha_state(last, abcd, efgh);
  std::uint32_t h2[8];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h2), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h2 + 4), efgh);
  take_hash(h2, nonce, tgt, out);
}

// The search with Ways nonces in flight.
template <int Ways>
void search_ways(const Params& p, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  const std::uint32_t tgt0 = p.tgt[0];
  const __m128i pad1 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  const __m128i zero = _mm_setzero_si128();
  const __m128i len640 = _mm_set_epi32(640, 0, 0, 0);
  const __m128i len256 = _mm_set_epi32(256, 0, 0, 0);
  const __m128i tail = _mm_set_epi32(0, static_cast<int>(p.tail[2]), static_cast<int>(p.tail[1]),
                                     static_cast<int>(p.tail[0]));
  Shared sh;
  sh.mid = to_sha_state(p.midstate.data());
  sh.first = _mm_sha256rnds2_epu32(sh.mid.cdgh, sh.mid.abef, _mm_add_epi32(tail, round_k(0)));
  sh.wk1[0] = _mm_add_epi32(pad1, round_k(1));
  sh.wk1[1] = _mm_add_epi32(zero, round_k(2));
  sh.wk1[2] = _mm_add_epi32(len640, round_k(3));
  sh.sigma1[0] = _mm_sha256msg1_epu32(pad1, zero);
  sh.sigma1[1] = _mm_sha256msg1_epu32(zero, len640);
  sh.iv = to_sha_state(kInitialState);
  sh.wk2[0] = _mm_add_epi32(pad1, round_k(2));
  sh.wk2[1] = _mm_add_epi32(len256, round_k(3));
  sh.sigma2 = _mm_sha256msg1_epu32(pad1, len256);

  for (std::uint32_t j = 0; j < p.iters; ++j) {
    const std::uint32_t row = p.base_nonce + j * p.count;  // wraps past 2^32 by design
    for (std::uint32_t x = x_begin; x < x_end; x += Ways) {
      const std::uint32_t first = row + x;
      State st[Ways];
      __m128i m[Ways][4];
      // The first block: rounds 0 and 1 are shared; rounds 2 and 3 take the nonce.
      for (int n = 0; n < Ways; ++n) {
        const std::uint32_t nonce = first + static_cast<std::uint32_t>(n);
        m[n][0] = _mm_insert_epi32(tail, static_cast<int>(byte_swap(nonce)), 3);
        m[n][1] = pad1;
        m[n][2] = zero;
        m[n][3] = len640;
        st[n].cdgh = sh.first;
        st[n].abef = _mm_sha256rnds2_epu32(sh.mid.abef, sh.first,
                                           _mm_shuffle_epi32(_mm_add_epi32(m[n][0], round_k(0)), 0x0E));
      }
#pragma GCC unroll 3
      for (int g = 1; g < 4; ++g) {
#pragma GCC unroll 8
        for (int n = 0; n < Ways; ++n) rounds(st[n], sh.wk1[g - 1]);
      }
      groups_4_to_15<Ways, false>(st, m, sh);

      // The second block: the first digest, padded to 32 bytes.
      for (int n = 0; n < Ways; ++n) {
        st[n].abef = _mm_add_epi32(st[n].abef, sh.mid.abef);
        st[n].cdgh = _mm_add_epi32(st[n].cdgh, sh.mid.cdgh);
        from_sha_state(st[n], m[n][0], m[n][1]);
        m[n][2] = pad1;
        m[n][3] = len256;
        st[n] = sh.iv;
        rounds(st[n], _mm_add_epi32(m[n][0], round_k(0)));
        rounds(st[n], _mm_add_epi32(m[n][1], round_k(1)));
      }
#pragma GCC unroll 2
      for (int g = 2; g < 4; ++g) {
#pragma GCC unroll 8
        for (int n = 0; n < Ways; ++n) rounds(st[n], sh.wk2[g - 2]);
      }
      groups_4_to_15<Ways, true>(st, m, sh);

      // Every way's rounds end here, before the look below. Otherwise the compiler may sink each
      // way's whole hash into the branch that looks at its lane (taken only while lanes remain),
      // one way after the other: GCC does at -O3, and the kernel then runs at 0.6 of its speed.
#pragma GCC unroll 8
      for (int n = 0; n < Ways; ++n) asm volatile("" : "+x"(st[n].cdgh));

      const std::uint32_t lanes = std::min<std::uint32_t>(Ways, x_end - x);
      for (std::uint32_t n = 0; n < lanes; ++n) look_at(st[n], m[n][3], sh, first + n, tgt0, p.tgt.data(), out);
    }
  }
}

}  // namespace

void search_shani(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_ways<4>(params, x_begin, x_end, out);
}

void search_shani_eight_way(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_ways<8>(params, x_begin, x_end, out);
}

}  // namespace dozez::gpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace dozez::gpu {
void search_shani(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_portable(params, x_begin, x_end, out);
}
void search_shani_eight_way(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_portable(params, x_begin, x_end, out);
}
}  // namespace dozez::gpu

#endif

// SHA-256 compression over "lanes": V is either one 32-bit word or a GCC vector of them, so
// the same code serves the portable path and the wide-vector path. Included inside an anonymous
// namespace by each file that compiles it for its own instruction set; not a header of its own.
//
// This is the compression function alone (no padding, no finalisation): the kernel needs the
// raw state words of the header's midstate, which the hashing interfaces of OpenSSL 3 do not
// expose. Tests check it against OpenSSL's SHA-256 on many inputs.

inline constexpr std::uint32_t kRoundK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

template <class V>
inline V rotr(V x, int n) {
  return (x >> n) | (x << (32 - n));
}

template <class V>
inline V byte_swap(V x) {
  return (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
}

// Choose and majority in their shortest forms on words: three and four operations. A file may
// give its vector type its own (one three-input logic instruction each on AVX-512, where the
// compiler makes two of the majority).
template <class V>
inline V choose(V e, V f, V g) {
  return g ^ (e & (f ^ g));
}

template <class V>
inline V majority(V a, V b, V c) {
  return (a & b) | (c & (a | b));
}

// state = state + compression(state, block).
//
// Vectors make each schedule word just before the round that takes it, from a window of the last
// sixteen: expanding all 64 first kept more words alive than the registers hold and sent them
// through the stack. One word at a time it is the other way round: the round's variables fill
// the general registers, and the schedule expanded first is read from memory by the additions.
//
// Always inlined, so that the vector kernels see their constant padding words and loop-invariant
// header words and the compiler folds and hoists a good part of the schedule; the one-word kernel
// calls it through compress_one instead, which measured faster there.
// Schedule word i into w, which holds either a window of the last sixteen words (Mask 15: word
// i - 16 sits where word i goes) or all 64 (Mask 63).
template <int Mask, class V>
inline __attribute__((always_inline)) void schedule_word(V* w, int i) {
  const V x = w[(i - 15) & Mask];
  const V y = w[(i - 2) & Mask];
  w[i & Mask] = w[(i - 16) & Mask] + (rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3)) + w[(i - 7) & Mask] +
                (rotr(y, 17) ^ rotr(y, 19) ^ (y >> 10));
}

template <class V>
inline __attribute__((always_inline)) void compress_lanes(V state[8], const V block[16]) {
  constexpr bool kWindow = sizeof(V) > sizeof(std::uint32_t);
  constexpr int kMask = kWindow ? 15 : 63;
  V w[kMask + 1];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) w[i] = block[i];
  if constexpr (!kWindow) {
#pragma GCC unroll 48
    for (int i = 16; i < 64; ++i) schedule_word<kMask>(w, i);
  }
  V a = state[0], b = state[1], c = state[2], d = state[3];
  V e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    if (kWindow && i >= 16) schedule_word<kMask>(w, i);
    const V t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + choose(e, f, g) + kRoundK[i] + w[i & kMask];
    const V t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + majority(a, b, c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

[[gnu::noinline]] inline void compress_one(std::uint32_t state[8], const std::uint32_t block[16]) {
  compress_lanes(state, block);
}

// The outcome of one hash for the kernel's three words: `h2` is the second digest's state.
inline void take_hash(const std::uint32_t h2[8], std::uint32_t nonce, const std::uint32_t tgt[8],
                      dozez::gpu::Output& out) {
  dozez::gpu::count_full_look();
  std::uint32_t rr[8];
  for (int i = 0; i < 8; ++i) rr[i] = byte_swap(h2[7 - i]);
  if (rr[0] < out.best) out.best = rr[0];
  if (rr[0] == 0 && rr[1] < out.best2) out.best2 = rr[1];
  bool ok = true;
  for (int i = 0; i < 8; ++i) {
    if (rr[i] != tgt[i]) {
      ok = rr[i] < tgt[i];
      break;
    }
  }
  if (ok && nonce < out.found) out.found = nonce;
}

// Whether a hash whose first display word is `rr0` needs its other words: to compare with a target
// whose first word it equals, or for best2. A first word below the target's meets the target
// whatever follows, so an easy target (a regtest node, the calibration's) costs no second look.
inline bool needs_full_look(std::uint32_t rr0, std::uint32_t tgt0) {
  return rr0 == tgt0 || rr0 == 0;
}

// The outcome of a hash that needs no full look, from its first display word alone. Without
// branches: on a regtest node's target half the hashes meet it, at random.
inline void take_first_word(std::uint32_t rr0, std::uint32_t nonce, std::uint32_t tgt0, dozez::gpu::Output& out) {
  out.best = rr0 < out.best ? rr0 : out.best;
  const std::uint32_t met = rr0 < tgt0 ? nonce : 0xFFFFFFFFu;
  out.found = met < out.found ? met : out.found;
}

// The second digest's state for the nonces in `nonce` (one a lane) of the header in `p`.
template <class V>
inline __attribute__((always_inline)) void double_hash(const dozez::gpu::Params& p, V nonce, V s2[8]) {
  V block[16];
  block[0] = V{} + p.tail[0];
  block[1] = V{} + p.tail[1];
  block[2] = V{} + p.tail[2];
  block[3] = byte_swap(nonce);
  block[4] = V{} + 0x80000000u;
  for (int i = 5; i < 15; ++i) block[i] = V{};
  block[15] = V{} + 640u;
  V s1[8];
  for (int i = 0; i < 8; ++i) s1[i] = V{} + p.midstate[i];
  if constexpr (sizeof(V) == sizeof(std::uint32_t)) {
    compress_one(s1, block);
  } else {
    compress_lanes(s1, block);
  }

  V block2[16];
  for (int i = 0; i < 8; ++i) block2[i] = s1[i];
  block2[8] = V{} + 0x80000000u;
  for (int i = 9; i < 15; ++i) block2[i] = V{};
  block2[15] = V{} + 256u;
  for (int i = 0; i < 8; ++i) s2[i] = V{} + kInitialState[i];
  if constexpr (sizeof(V) == sizeof(std::uint32_t)) {
    compress_one(s2, block2);
  } else {
    compress_lanes(s2, block2);
  }
}

// The kernel over invocations [x_begin, x_end) with L lanes side by side; V holds L words.
//
// The lanes read only the second digest's last word (the first of its display), so the compiler
// drops what only the other words need: the last three rounds and most of the one before. A lane
// that needs the whole hash (a first word equal to the target's, or zero) has it made again one
// word at a time.
template <class V, int L>
inline void search_lanes(const dozez::gpu::Params& p, std::uint32_t x_begin, std::uint32_t x_end,
                         dozez::gpu::Output& out) {
  V lane_offset;
  if constexpr (L == 1) {
    lane_offset = 0;
  } else {
    for (int l = 0; l < L; ++l) lane_offset[l] = static_cast<std::uint32_t>(l);
  }
  const std::uint32_t tgt0 = p.tgt[0];
  V best_lanes = V{} + 0xFFFFFFFFu;   // the lanes' smallest first words, outside full looks
  V found_lanes = V{} + 0xFFFFFFFFu;  // the lanes' lowest nonces below the target's first word
  for (std::uint32_t j = 0; j < p.iters; ++j) {
    const std::uint32_t row = p.base_nonce + j * p.count;  // wraps past 2^32 by design
    for (std::uint32_t x = x_begin; x < x_end; x += L) {
      const std::uint32_t first = row + x;
      const V nonces = first + lane_offset;
      V s2[8];
      double_hash(p, nonces, s2);

      const V rr0 = byte_swap(s2[7]);
      const std::uint32_t lanes = std::min<std::uint32_t>(L, x_end - x);
      if constexpr (L > 1) {
        // A full vector is taken in vector form: its first words lower `best`, and those below
        // the target's first word are found by that word alone. Only a lane equal to the
        // target's first word, or zero, is looked at whole, lane by lane: rare whatever the
        // target, so an easy target costs what a hard one does.
        if (lanes == L) {
          best_lanes = rr0 < best_lanes ? rr0 : best_lanes;
          const V tgt = V{} + tgt0;
          const V met = nonces | ~reinterpret_cast<V>(rr0 < tgt);  // the nonce where it met, else all ones
          found_lanes = met < found_lanes ? met : found_lanes;
          const V look = (rr0 == tgt) | (rr0 == V{});
          std::uint32_t any = 0;
          for (int l = 0; l < L; ++l) any |= look[l];
          if (any == 0) continue;
          for (int l = 0; l < L; ++l) {
            if (look[l] == 0) continue;
            std::uint32_t h2[8];
            double_hash<std::uint32_t>(p, first + static_cast<std::uint32_t>(l), h2);
            take_hash(h2, first + static_cast<std::uint32_t>(l), p.tgt.data(), out);
          }
          continue;
        }
      }
      for (std::uint32_t l = 0; l < lanes; ++l) {
        std::uint32_t r0;
        if constexpr (L == 1) {
          r0 = rr0;
        } else {
          r0 = rr0[l];
        }
        if (!needs_full_look(r0, tgt0)) {
          take_first_word(r0, first + l, tgt0, out);
          continue;
        }
        std::uint32_t h2[8];
        if constexpr (L == 1) {
          for (int i = 0; i < 8; ++i) h2[i] = s2[i];
        } else {
          double_hash<std::uint32_t>(p, first + l, h2);
        }
        take_hash(h2, first + l, p.tgt.data(), out);
      }
    }
  }
  if constexpr (L > 1) {
    for (int l = 0; l < L; ++l) {
      if (best_lanes[l] < out.best) out.best = best_lanes[l];
      if (found_lanes[l] < out.found) out.found = found_lanes[l];
    }
  }
}

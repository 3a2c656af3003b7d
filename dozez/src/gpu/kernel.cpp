// The nonce-search kernel in WGSL, as the GPU compute interface compiles it (module "sha256d").
#include "gpu/kernel.hpp"

#include "gpu/sha256_compress.hpp"

namespace dozez::gpu {

// Its Params and Output must keep the field order of the host records in gpu/kernel.hpp, because
// the buffers are matched by offset alone. With base_nonce 100, count 256 and iters 2, invocation
// 3 tries nonces 103 and 359, so the batch covers 100 to 611 without gaps or repeats, provided at
// least `count` invocations are dispatched. The atomic minimums only lower a word, which is why
// the host has to start each at kNone. A hash equal to the target in all eight words leaves the
// comparison loop with `ok` still true and counts as found.
const std::string_view KERNEL_WGSL = R"wgsl(// Double SHA-256 over one block header: each invocation tries every `count`-th nonce of the
// batch, starting from the midstate of the header's first 64 bytes.

struct Params {
  midstate: array<u32, 8>,
  tail: array<u32, 3>,
  tgt: array<u32, 8>,
  base_nonce: u32,
  count: u32,
  iters: u32,
}

struct Output {
  found: atomic<u32>,
  best: atomic<u32>,
  best2: atomic<u32>,
}

@group(0) @binding(0) var<storage, read> params: Params;
@group(0) @binding(1) var<storage, read_write> out: Output;

var<private> K: array<u32, 64> = array<u32, 64>(
  0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
  0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
  0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
  0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
  0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
  0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
  0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
  0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
);

fn rotr(x: u32, n: u32) -> u32 {
  return (x >> n) | (x << (32u - n));
}

fn bswap(x: u32) -> u32 {
  return (x >> 24u) | ((x >> 8u) & 0xff00u) | ((x << 8u) & 0xff0000u) | (x << 24u);
}

// One SHA-256 compression of the 16-word block `msg` into `state`. The schedule is a full 64-word
// array written in order, which keeps it in registers.
fn compress(state: array<u32, 8>, msg: array<u32, 16>) -> array<u32, 8> {
  var w: array<u32, 64>;
  var m = msg;
  for (var i = 0u; i < 16u; i++) {
    w[i] = m[i];
  }
  for (var i = 16u; i < 64u; i++) {
    let s0 = rotr(w[i - 15u], 7u) ^ rotr(w[i - 15u], 18u) ^ (w[i - 15u] >> 3u);
    let s1 = rotr(w[i - 2u], 17u) ^ rotr(w[i - 2u], 19u) ^ (w[i - 2u] >> 10u);
    w[i] = w[i - 16u] + s0 + w[i - 7u] + s1;
  }
  var a = state[0];
  var b = state[1];
  var c = state[2];
  var d = state[3];
  var e = state[4];
  var f = state[5];
  var g = state[6];
  var h = state[7];
  for (var i = 0u; i < 64u; i++) {
    let t1 = h + (rotr(e, 6u) ^ rotr(e, 11u) ^ rotr(e, 25u)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    let t2 = (rotr(a, 2u) ^ rotr(a, 13u) ^ rotr(a, 22u)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  return array<u32, 8>(state[0] + a, state[1] + b, state[2] + c, state[3] + d,
                       state[4] + e, state[5] + f, state[6] + g, state[7] + h);
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  if (x >= params.count) {
    return;
  }
  let iv = array<u32, 8>(0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                         0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u);
  for (var j = 0u; j < params.iters; j++) {
    // 32-bit arithmetic: the nonces of a batch wrap past 2^32 and go on from 0.
    let nonce = params.base_nonce + j * params.count + x;

    // The header's second 64-byte block: tail words, the nonce as SHA-256 reads it, padding
    // and the bit length of 80 bytes.
    var b1: array<u32, 16>;
    b1[0] = params.tail[0];
    b1[1] = params.tail[1];
    b1[2] = params.tail[2];
    b1[3] = bswap(nonce);
    b1[4] = 0x80000000u;
    b1[15] = 640u;
    var d1 = compress(params.midstate, b1);

    // The second hash: the 32-byte digest, padding and the bit length of 32 bytes.
    var b2: array<u32, 16>;
    for (var i = 0u; i < 8u; i++) {
      b2[i] = d1[i];
    }
    b2[8] = 0x80000000u;
    b2[15] = 256u;
    var h2 = compress(iv, b2);

    // Display words: the digest read as a little-endian 256-bit number, most significant first.
    var rr: array<u32, 8>;
    for (var i = 0u; i < 8u; i++) {
      rr[i] = bswap(h2[7u - i]);
    }

    atomicMin(&out.best, rr[0]);
    if (rr[0] == 0u) {
      atomicMin(&out.best2, rr[1]);
    }

    // hash <= target, compared word by word from the most significant.
    var ok = true;
    for (var i = 0u; i < 8u; i++) {
      if (rr[i] < params.tgt[i]) {
        ok = true;
        break;
      }
      if (rr[i] > params.tgt[i]) {
        ok = false;
        break;
      }
    }
    if (ok) {
      atomicMin(&out.found, nonce);
    }
  }
}
)wgsl";

namespace {

// The genesis header as SHA-256 reads it: its first 64 bytes, then words 16 to 18 and its nonce.
constexpr std::array<std::uint32_t, 16> kGenesisFirstBlock = {
    0x01000000, 0, 0, 0, 0, 0, 0, 0, 0, 0x3ba3edfd, 0x7a7b12b2, 0x7ac72c3e, 0x67768f61, 0x7fc81bc3, 0x888a5132,
    0x3a9fb8aa};
// The header's bytes read as big-endian words, although Bitcoin stores these fields little-endian:
// the last word, 0xffff001d, is the bits value 0x1d00ffff.
constexpr std::array<std::uint32_t, 3> kGenesisTail = {0x4b1e5e4a, 0x29ab5f49, 0xffff001d};
// Kept as a plain number, unlike the words above: 2083236893 is 0x7c2bac1d, and the kernel's bswap
// turns it into the block word 0x1dac2b7c.
constexpr std::uint32_t kGenesisNonce = 2083236893;
// Its block hash, 000000000019d668…, as display words.
constexpr std::array<std::uint32_t, 8> kGenesisHash = {0x00000000, 0x0019d668, 0x9c085ae1, 0x65831e93,
                                                       0x4ff763ae, 0x46a2a6c1, 0x72b3f1b6, 0x0a8ce26f};
// The genesis nonce's invocation: the last lane of four, eight and sixteen.
constexpr std::uint32_t kGenesisAt = 239;

}  // namespace

// Computes the midstate on the host with sha256_compress, so a kernel that passes also agrees with
// the host's compression of the first block. open_gpu_backend runs this batch before it hands out
// a back end.
Params known_answer_batch() {
  Params p;
  p.midstate = SHA256_INITIAL_STATE;
  sha256_compress(p.midstate, kGenesisFirstBlock);
  p.tail = kGenesisTail;
  // Already in display order, most significant word first, so it needs no pass through
  // target_words.
  p.tgt = kGenesisHash;
  // Gives 2083236654, so that invocation 239 lands on the genesis nonce and the 256 nonces end at
  // 2083236909.
  p.base_nonce = kGenesisNonce - kGenesisAt;
  // Exactly one workgroup of kWorkgroupSize invocations.
  p.count = 256;
  p.iters = 1;
  return p;
}

// `found` is a minimum, so a false hit on a lower nonce shows up here as a wrong value. `best2` is
// lowered only by hashes whose first word is zero, which makes it a check of that branch too. An
// output left at kNone fails on every word.
bool is_known_answer(const Output& out) {
  return out.found == kGenesisNonce && out.best == kGenesisHash[0] && out.best2 == kGenesisHash[1];
}

// Word 0 takes bytes 0 to 3, the most significant, matching the order in which the kernel
// compares. A target that begins 00 00 00 00 ff ff 00 00 gives words[0] = 0 and words[1] =
// 0xffff0000.
std::array<std::uint32_t, 8> target_words(const std::array<std::uint8_t, 32>& target) {
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Each byte is widened to an unsigned 32-bit value before the shift. Left alone it would be
    // promoted to a signed int, where 0xff << 24 does not fit.
    words[i] = std::uint32_t{target[4 * i]} << 24 | std::uint32_t{target[4 * i + 1]} << 16 |
               std::uint32_t{target[4 * i + 2]} << 8 | std::uint32_t{target[4 * i + 3]};
  }
  return words;
}

}  // namespace dozez::gpu

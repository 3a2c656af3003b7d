// The nonce-search kernel for Vulkan: a GLSL port of KERNEL_WGSL (gpu/kernel.cpp), which stays the
// kernel of record; compiled to SPIR-V at build time and embedded in the daemon. Any change here
// must keep it batch for batch equal to the WGSL text and the CPU kernel (the mining tests compare
// all three).
//
// Double SHA-256 over one block header: each invocation tries every `count`-th nonce of the
// batch, starting from the midstate of the header's first 64 bytes.
#version 450
// Loops of a fixed count carry [[unroll]]: unrolled, every array index is a constant and the
// schedule and state stay in registers; a driver that keeps such a loop rolled (Mesa's
// lavapipe does) indexes them in memory and runs many times slower.
#extension GL_EXT_control_flow_attributes : require

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

// 88 bytes, every field a 32-bit word: the host's Params record field for field.
layout(std430, set = 0, binding = 0) readonly buffer Params {
  uint midstate[8];
  uint tail[3];
  uint tgt[8];
  uint base_nonce;
  uint count;
  uint iters;
} params;

// 12 bytes, each word lowered by atomic minimum; the host fills all three with FF bytes first.
layout(std430, set = 0, binding = 1) buffer Output {
  uint found;
  uint best;
  uint best2;
} result;

const uint K[64] = uint[64](
  0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
  0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
  0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
  0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
  0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
  0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
  0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
  0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u
);

uint rotr(uint x, uint n) {
  return (x >> n) | (x << (32u - n));
}

uint bswap(uint x) {
  return (x >> 24u) | ((x >> 8u) & 0xff00u) | ((x << 8u) & 0xff0000u) | (x << 24u);
}

// One SHA-256 compression of the 16-word block `msg` into `state`. The schedule is a full 64-word
// array written in order, which keeps it in registers.
void compress(inout uint state[8], uint msg[16]) {
  uint w[64];
  [[unroll]] for (uint i = 0u; i < 16u; i++) {
    w[i] = msg[i];
  }
  [[unroll]] for (uint i = 16u; i < 64u; i++) {
    uint s0 = rotr(w[i - 15u], 7u) ^ rotr(w[i - 15u], 18u) ^ (w[i - 15u] >> 3u);
    uint s1 = rotr(w[i - 2u], 17u) ^ rotr(w[i - 2u], 19u) ^ (w[i - 2u] >> 10u);
    w[i] = w[i - 16u] + s0 + w[i - 7u] + s1;
  }
  uint a = state[0];
  uint b = state[1];
  uint c = state[2];
  uint d = state[3];
  uint e = state[4];
  uint f = state[5];
  uint g = state[6];
  uint h = state[7];
  [[unroll]] for (uint i = 0u; i < 64u; i++) {
    uint t1 = h + (rotr(e, 6u) ^ rotr(e, 11u) ^ rotr(e, 25u)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint t2 = (rotr(a, 2u) ^ rotr(a, 13u) ^ rotr(a, 22u)) + ((a & b) ^ (a & c) ^ (b & c));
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

void main() {
  uint x = gl_GlobalInvocationID.x;
  if (x >= params.count) {
    return;
  }
  for (uint j = 0u; j < params.iters; j++) {
    // 32-bit arithmetic: the nonces of a batch wrap past 2^32 and go on from 0.
    uint nonce = params.base_nonce + j * params.count + x;

    // The header's second 64-byte block: tail words, the nonce as SHA-256 reads it, padding
    // and the bit length of 80 bytes.
    uint b1[16];
    b1[0] = params.tail[0];
    b1[1] = params.tail[1];
    b1[2] = params.tail[2];
    b1[3] = bswap(nonce);
    b1[4] = 0x80000000u;
    [[unroll]] for (uint i = 5u; i < 15u; i++) {
      b1[i] = 0u;
    }
    b1[15] = 640u;
    uint d1[8] = params.midstate;
    compress(d1, b1);

    // The second hash: the 32-byte digest, padding and the bit length of 32 bytes.
    uint b2[16];
    [[unroll]] for (uint i = 0u; i < 8u; i++) {
      b2[i] = d1[i];
    }
    b2[8] = 0x80000000u;
    [[unroll]] for (uint i = 9u; i < 15u; i++) {
      b2[i] = 0u;
    }
    b2[15] = 256u;
    uint h2[8] = uint[8](0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                         0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u);
    compress(h2, b2);

    // Display words: the digest read as a little-endian 256-bit number, most significant first.
    uint rr[8];
    [[unroll]] for (uint i = 0u; i < 8u; i++) {
      rr[i] = bswap(h2[7u - i]);
    }

    atomicMin(result.best, rr[0]);
    if (rr[0] == 0u) {
      atomicMin(result.best2, rr[1]);
    }

    // hash <= target, compared word by word from the most significant.
    bool ok = true;
    [[unroll]] for (uint i = 0u; i < 8u; i++) {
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
      atomicMin(result.found, nonce);
    }
  }
}

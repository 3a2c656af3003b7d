// The kernel sixteen nonces at a time in 512-bit vectors, compiled for AVX-512 alone; only
// called after the CPU has been seen to support it.
#include <algorithm>
#include <cstdint>

#include "gpu/cpu_kernel.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

// Every function from here to the end of the region is compiled for these features: GCC by its
// target pragma, clang (which ignores that pragma) by the target attribute on each function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

namespace dozez::gpu {

namespace {
#include "gpu/sha256_lanes.inl"

typedef std::uint32_t U32x16 __attribute__((vector_size(64)));

// One three-input logic instruction each, by their truth tables.
template <>
inline U32x16 choose(U32x16 e, U32x16 f, U32x16 g) {
  return reinterpret_cast<U32x16>(_mm512_ternarylogic_epi32(reinterpret_cast<__m512i>(e), reinterpret_cast<__m512i>(f),
                                                            reinterpret_cast<__m512i>(g), 0xCA));
}

template <>
inline U32x16 majority(U32x16 a, U32x16 b, U32x16 c) {
  return reinterpret_cast<U32x16>(_mm512_ternarylogic_epi32(reinterpret_cast<__m512i>(a), reinterpret_cast<__m512i>(b),
                                                            reinterpret_cast<__m512i>(c), 0xE8));
}

}  // namespace

void search_avx512(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_lanes<U32x16, 16>(params, x_begin, x_end, out);
}

}  // namespace dozez::gpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace dozez::gpu {
void search_avx512(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_portable(params, x_begin, x_end, out);
}
}  // namespace dozez::gpu

#endif

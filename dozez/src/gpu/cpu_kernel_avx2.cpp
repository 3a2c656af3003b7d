// The kernel eight nonces at a time in 256-bit vectors, compiled for AVX2 alone; only called
// after the CPU has been seen to support it.
#include <algorithm>
#include <cstdint>

#include "gpu/cpu_kernel.hpp"

#if defined(__x86_64__) || defined(__i386__)

// Every function from here to the end of the region is compiled for these features: GCC by its
// target pragma, clang (which ignores that pragma) by the target attribute on each function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace dozez::gpu {

namespace {
#include "gpu/sha256_lanes.inl"

typedef std::uint32_t U32x8 __attribute__((vector_size(32)));

}  // namespace

void search_avx2(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_lanes<U32x8, 8>(params, x_begin, x_end, out);
}

}  // namespace dozez::gpu

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace dozez::gpu {
void search_avx2(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_portable(params, x_begin, x_end, out);
}
}  // namespace dozez::gpu

#endif

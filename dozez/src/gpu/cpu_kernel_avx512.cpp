// The kernel sixteen nonces at a time in 512-bit vectors, compiled for AVX-512 alone; only
// called after the CPU has been seen to support it.
#include <algorithm>
#include <cstdint>

#include "gpu/cpu_kernel.hpp"

#if defined(__x86_64__)

#pragma GCC push_options
#pragma GCC target("avx512f")

namespace dozez::gpu {

namespace {
#include "gpu/sha256_lanes.inl"

typedef std::uint32_t U32x16 __attribute__((vector_size(64)));

}  // namespace

void search_avx512(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_lanes<U32x16, 16>(params, x_begin, x_end, out);
}

}  // namespace dozez::gpu

#pragma GCC pop_options

#else

namespace dozez::gpu {
void search_avx512(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_portable(params, x_begin, x_end, out);
}
}  // namespace dozez::gpu

#endif

#include "gpu/cpu_kernel.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>

#include "gpu/sha256_compress.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace dozez::gpu {

namespace {
#include "gpu/sha256_lanes.inl"

#if defined(__x86_64__) || defined(__i386__)
// CPUID leaf 7, EBX bit 29. Asked directly because clang's __builtin_cpu_supports knows no "sha".
bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;
}
#endif

bool cpu_has(CpuImpl impl) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  switch (impl) {
    case CpuImpl::Portable:
      return true;
    case CpuImpl::Avx2:
      return __builtin_cpu_supports("avx2");
    case CpuImpl::ShaNi:
      return cpu_has_sha() && __builtin_cpu_supports("sse4.1");
    case CpuImpl::Avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return impl == CpuImpl::Portable;
#endif
}

}  // namespace

void sha256_compress(std::array<std::uint32_t, 8>& state, const std::array<std::uint32_t, 16>& block) {
  compress_lanes<std::uint32_t>(state.data(), block.data());
}

void search_portable(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out) {
  search_lanes<std::uint32_t, 1>(params, x_begin, x_end, out);
}

std::string_view cpu_impl_name(CpuImpl impl) {
  switch (impl) {
    case CpuImpl::Portable:
      return "portable";
    case CpuImpl::Avx2:
      return "AVX2";
    case CpuImpl::ShaNi:
      return "SHA extensions";
    case CpuImpl::Avx512:
      return "AVX-512";
  }
  return "unknown";
}

std::vector<CpuImpl> available_cpu_impls() {
  std::vector<CpuImpl> impls;
  for (CpuImpl impl : {CpuImpl::Portable, CpuImpl::Avx2, CpuImpl::ShaNi, CpuImpl::Avx512}) {
    if (cpu_has(impl)) impls.push_back(impl);
  }
  return impls;
}

CpuRate time_cpu_impl(CpuImpl impl) {
  Params probe;
  probe.count = 1u << 12;
  probe.iters = 4;
  // The better of two runs, so that one preempted run does not decide.
  double best = 0;
  for (int run = 0; run < 2; ++run) {
    Output sink;
    const auto start = std::chrono::steady_clock::now();
    cpu_kernel_run(probe, 0, probe.count, sink, impl);
    const double seconds =
        std::max(1e-6, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    best = std::max(best, static_cast<double>(probe.count) * probe.iters / seconds);
    probe.base_nonce += probe.count * probe.iters;
  }
  return {impl, best};
}

CpuRate best_cpu_rate() {
  static const CpuRate best = [] {
    CpuRate fastest;
    for (CpuImpl impl : available_cpu_impls()) {
      const CpuRate rate = time_cpu_impl(impl);
      if (rate.hashes_per_second > fastest.hashes_per_second) fastest = rate;
    }
    return fastest;
  }();
  return best;
}

CpuImpl best_cpu_impl() { return best_cpu_rate().impl; }

void cpu_kernel_run(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out,
                    CpuImpl impl) {
  x_end = std::min(x_end, params.count);
  if (x_begin >= x_end) return;
  switch (impl) {
    case CpuImpl::Portable:
      search_portable(params, x_begin, x_end, out);
      return;
    case CpuImpl::Avx2:
      assert(cpu_has(impl));
      search_avx2(params, x_begin, x_end, out);
      return;
    case CpuImpl::ShaNi:
      assert(cpu_has(impl));
      search_shani(params, x_begin, x_end, out);
      return;
    case CpuImpl::Avx512:
      assert(cpu_has(impl));
      search_avx512(params, x_begin, x_end, out);
      return;
  }
}

}  // namespace dozez::gpu

#include "gpu/cpu_kernel.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/sha256_compress.hpp"
#include "gpu/sha_layout.hpp"
#include "platform/cpu_clock.hpp"
#include "runtime/console.hpp"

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
    case CpuImpl::ShaNiEightWay:
      return cpu_has_sha() && __builtin_cpu_supports("sse4.1");
    case CpuImpl::Avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return impl == CpuImpl::Portable;
#endif
}

std::atomic<std::uint64_t> full_looks{0};

}  // namespace

std::uint64_t cpu_full_looks() { return full_looks.load(std::memory_order_relaxed); }
void count_full_look() { full_looks.fetch_add(1, std::memory_order_relaxed); }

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
      return "SHA extensions, four-way";
    case CpuImpl::ShaNiEightWay:
      return "SHA extensions, eight-way";
    case CpuImpl::Avx512:
      return "AVX-512";
  }
  return "unknown";
}

std::vector<CpuImpl> available_cpu_impls() {
  std::vector<CpuImpl> impls;
  for (CpuImpl impl :
       {CpuImpl::Portable, CpuImpl::Avx2, CpuImpl::ShaNi, CpuImpl::ShaNiEightWay, CpuImpl::Avx512}) {
    if (cpu_has(impl)) impls.push_back(impl);
  }
  return impls;
}

bool is_sha_layout(CpuImpl impl) { return impl == CpuImpl::ShaNi || impl == CpuImpl::ShaNiEightWay; }

namespace {

// One window of CPU time per implementation and round: long enough that the clock's and the
// loop's costs vanish, short enough that nine rounds of four kernels stay near 150 ms.
constexpr double kWindowSeconds = 0.004;
constexpr int kRounds = 9;
// Invocations per kernel call inside a window: a whole number of vectors of every kernel.
constexpr std::uint32_t kWindowStep = 1024;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

CpuRate time_cpu_impl(CpuImpl impl) {
  Params probe;
  probe.count = kWindowStep;
  probe.iters = 1;
  std::uint64_t hashes = 0;
  const double start = platform::thread_cpu_seconds();
  double spent = 0;
  do {
    Output sink;
    cpu_kernel_run(probe, 0, probe.count, sink, impl);
    probe.base_nonce += kWindowStep;
    hashes += kWindowStep;
    spent = platform::thread_cpu_seconds() - start;
  } while (spent < kWindowSeconds);
  return {impl, static_cast<double>(hashes) / spent};
}

namespace {

// pick_fastest_cpu_impl with `stop` asked before every window: nothing once it said stop.
std::optional<CpuRate> pick_fastest(const std::vector<CpuImpl>& impls, int rounds, const WindowRate& window_rate,
                                    const StopWord& stop) {
  assert(!impls.empty() && rounds > 0);
  const std::size_t n = impls.size();
  std::vector<std::vector<double>> rates(n);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      if (stop_said(stop)) return std::nullopt;
      const std::size_t k = (i + static_cast<std::size_t>(round)) % n;
      rates[k].push_back(window_rate(impls[k]));
    }
  }
  std::vector<double> medians;
  for (const std::vector<double>& r : rates) medians.push_back(median(r));
  // Eight-way takes part only with its lead over four-way (sha_layout_for).
  const auto four_way = std::ranges::find(impls, CpuImpl::ShaNi);
  const auto eight_way = std::ranges::find(impls, CpuImpl::ShaNiEightWay);
  std::optional<std::size_t> left_out;
  if (four_way != impls.end() && eight_way != impls.end()) {
    const auto four = static_cast<std::size_t>(four_way - impls.begin());
    const auto eight = static_cast<std::size_t>(eight_way - impls.begin());
    if (sha_layout_for(medians[four], medians[eight]) == CpuImpl::ShaNi) left_out = eight;
  }
  std::optional<CpuRate> fastest;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == left_out) continue;
    if (!fastest || medians[k] > fastest->hashes_per_second) fastest = CpuRate{impls[k], medians[k]};
  }
  return fastest;
}

}  // namespace

CpuRate pick_fastest_cpu_impl(const std::vector<CpuImpl>& impls, int rounds, const WindowRate& window_rate) {
  return *pick_fastest(impls, rounds, window_rate, {});
}

std::vector<CpuImpl> proven_cpu_impls(const std::vector<CpuImpl>& impls, const KernelRun& run) {
  const Params known = known_answer_batch();
  std::vector<CpuImpl> proven;
  for (CpuImpl impl : impls) {
    Output out;
    run(known, 0, known.count, out, impl);
    if (is_known_answer(out)) {
      proven.push_back(impl);
    } else {
      console::failure("the " + std::string(cpu_impl_name(impl)) +
                       " kernel missed its known answer and is not used");
    }
  }
  return proven;
}

const std::vector<CpuImpl>& proven_cpu_impls() {
  static const std::vector<CpuImpl> proven = proven_cpu_impls(available_cpu_impls(), cpu_kernel_run);
  return proven;
}

namespace {

// The calibration over implementations already proven.
CpuCalibrated pick_among_proven(std::vector<CpuImpl> proven, const WindowRate& window_rate, const StopWord& stop) {
  if (proven.empty()) {
    console::failure(std::string(kNoProvenKernel));
    return std::unexpected(Unmeasured::no_proven_kernel);
  }
  if (proven.size() > 1) std::erase(proven, CpuImpl::Portable);
  const std::optional<CpuRate> fastest = pick_fastest(proven, kRounds, window_rate, stop);
  if (!fastest) return std::unexpected(Unmeasured::stopped);
  return *fastest;
}

}  // namespace

CpuCalibrated calibrate_cpu(const std::vector<CpuImpl>& impls, const KernelRun& run, const WindowRate& window_rate,
                            const StopWord& stop) {
  if (stop_said(stop)) return std::unexpected(Unmeasured::stopped);
  return pick_among_proven(proven_cpu_impls(impls, run), window_rate, stop);
}

CpuCalibrated calibrate_cpu(const StopWord& stop) {
  if (stop_said(stop)) return std::unexpected(Unmeasured::stopped);
  return pick_among_proven(proven_cpu_impls(),
                           [](CpuImpl impl) { return time_cpu_impl(impl).hashes_per_second; }, stop);
}

std::optional<CpuRate> best_cpu_rate() {
  static const std::optional<CpuRate> best = [] {
    const CpuCalibrated measured = calibrate_cpu();
    return measured ? std::optional<CpuRate>(*measured) : std::nullopt;
  }();
  return best;
}

CpuImpl best_cpu_impl() { return best_cpu_rate().value_or(CpuRate{}).impl; }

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
    case CpuImpl::ShaNiEightWay:
      assert(cpu_has(impl));
      search_shani_eight_way(params, x_begin, x_end, out);
      return;
    case CpuImpl::Avx512:
      assert(cpu_has(impl));
      search_avx512(params, x_begin, x_end, out);
      return;
  }
}

}  // namespace dozez::gpu

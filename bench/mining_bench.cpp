// The CPU nonce search in hashes per second on one core, for each implementation this CPU can
// run, beside a plain double-SHA-256 loop over the same headers; and the whole CPU back end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>

#include "gpu/cpu_kernel.hpp"
#include "gpu/miner.hpp"
#include "mining/block.hpp"

namespace {

using dozez::gpu::CpuImpl;

constexpr std::uint32_t kHashesPerRound = 1u << 16;

vesk::ByteArray<80> header() {
  return *vesk::hex::decode_array<80>(
      "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e"
      "67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c");
}

dozez::gpu::Params params(std::uint32_t count, std::uint32_t iters) {
  const auto h = header();
  dozez::mining::HeaderWords words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = std::uint32_t{h[4 * i]} << 24 | std::uint32_t{h[4 * i + 1]} << 16 |
               std::uint32_t{h[4 * i + 2]} << 8 | std::uint32_t{h[4 * i + 3]};
  }
  dozez::gpu::Params p;
  p.midstate = dozez::mining::midstate(words);
  p.tail = dozez::mining::header_tail(words);
  p.tgt = dozez::gpu::target_words(dozez::mining::bits_to_target(0x1d00ffff));
  p.count = count;
  p.iters = iters;
  return p;
}

void cpu_kernel_one_core(benchmark::State& state, CpuImpl impl) {
  const auto impls = dozez::gpu::available_cpu_impls();
  if (std::find(impls.begin(), impls.end(), impl) == impls.end()) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  dozez::gpu::Params p = params(kHashesPerRound / 4, 4);
  for (auto _ : state) {
    dozez::gpu::Output out;
    dozez::gpu::cpu_kernel_run(p, 0, p.count, out, impl);
    benchmark::DoNotOptimize(out);
    p.base_nonce += kHashesPerRound;
  }
  state.SetItemsProcessed(state.iterations() * kHashesPerRound);
}

}  // namespace

static void BM_CpuKernel_Portable(benchmark::State& state) { cpu_kernel_one_core(state, CpuImpl::Portable); }
static void BM_CpuKernel_Avx2(benchmark::State& state) { cpu_kernel_one_core(state, CpuImpl::Avx2); }
static void BM_CpuKernel_ShaNi(benchmark::State& state) { cpu_kernel_one_core(state, CpuImpl::ShaNi); }
BENCHMARK(BM_CpuKernel_Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuKernel_Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuKernel_ShaNi)->Unit(benchmark::kMillisecond);

// The same headers hashed whole through OpenSSL, one nonce at a time.
static void BM_Sha256dLoop(benchmark::State& state) {
  auto h = header();
  std::uint32_t nonce = 0;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kHashesPerRound; ++i, ++nonce) {
      for (int b = 0; b < 4; ++b) h[76 + b] = static_cast<std::uint8_t>(nonce >> (8 * b));
      benchmark::DoNotOptimize(vesk::crypto::sha256d(h));
    }
  }
  state.SetItemsProcessed(state.iterations() * kHashesPerRound);
}
BENCHMARK(BM_Sha256dLoop)->Unit(benchmark::kMillisecond);

// One batch of the CPU back end on all its threads, geometry as the miner would use it.
static void BM_CpuBackendBatch(benchmark::State& state) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = hw > 1 ? hw - 1 : 1;
  dozez::gpu::CpuBackend backend(kHashesPerRound * threads / 16, threads, dozez::gpu::best_cpu_impl());
  dozez::gpu::Params p = params(backend.count(), 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend.run(p));
    p.base_nonce += backend.count() * 16;
  }
  state.SetItemsProcessed(state.iterations() * backend.count() * 16);
  state.SetLabel(backend.name());
}
BENCHMARK(BM_CpuBackendBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

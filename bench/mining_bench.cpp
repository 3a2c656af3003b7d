// The CPU nonce search in hashes per second on one core, for each implementation this CPU can
// run, beside a plain double-SHA-256 loop over the same headers and beside nonce searches on
// the SHA extensions and on AVX-512 written apart from the daemon's kernels (the *VsReference
// pairs give the ratio; the kernel on the SHA extensions is measured in the layout the
// calibration picks on this CPU, and each of its layouts again on its own, with the CPU's model
// in the label); the calibration that picks the kernel; the whole CPU back end beside
// the same threads running without coordination; and the miner loop beside gpu::dispatch
// called in a bare loop; each kernel on easy targets (every hash meets it, a regtest node's)
// beside a real network's, and what the first mining status of a run costs in CPU time. Every
// comparison is timed in pairs in alternating order and reports the median of the per-pair
// ratios with its range; the layouts' series also the worst of their passes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>

#include "gpu/cpu_kernel.hpp"
#include "gpu/miner.hpp"
#include "mining/block.hpp"
#include "mining/loop.hpp"
#include "mining/state.hpp"
#include "platform/cpu_clock.hpp"
#include "support/cpu_model.hpp"
#include "support/pairs.hpp"
#include "support/sha256d_search.hpp"
#include "support/temp_dir.hpp"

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

bool cpu_runs(CpuImpl impl) {
  const auto impls = dozez::gpu::available_cpu_impls();
  return std::find(impls.begin(), impls.end(), impl) != impls.end();
}

// The layout of the kernel on the SHA extensions that the calibration picks on this CPU, timed
// as it times all kernels (nine interleaved windows each); none where the CPU has no SHA.
std::optional<CpuImpl> picked_sha_layout() {
  static const std::optional<CpuImpl> picked = []() -> std::optional<CpuImpl> {
    std::vector<CpuImpl> layouts;
    for (CpuImpl impl : dozez::gpu::available_cpu_impls()) {
      if (dozez::gpu::is_sha_layout(impl)) layouts.push_back(impl);
    }
    if (layouts.empty()) return std::nullopt;
    return dozez::gpu::pick_fastest_cpu_impl(layouts, 9, [](CpuImpl impl) {
             return dozez::gpu::time_cpu_impl(impl).hashes_per_second;
           }).impl;
  }();
  return picked;
}

void cpu_kernel_one_core(benchmark::State& state, CpuImpl impl) {
  if (!cpu_runs(impl)) {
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
  state.SetLabel(std::string(dozez::gpu::cpu_impl_name(impl)));
}

}  // namespace

static void BM_CpuKernel_Portable(benchmark::State& state) { cpu_kernel_one_core(state, CpuImpl::Portable); }
static void BM_CpuKernel_Avx2(benchmark::State& state) { cpu_kernel_one_core(state, CpuImpl::Avx2); }
// The layout the calibration picks.
static void BM_CpuKernel_ShaNi(benchmark::State& state) {
  if (const auto layout = picked_sha_layout()) {
    cpu_kernel_one_core(state, *layout);
  } else {
    state.SkipWithError("not supported by this CPU");
  }
}
static void BM_CpuKernel_Avx512(benchmark::State& state) { cpu_kernel_one_core(state, CpuImpl::Avx512); }
BENCHMARK(BM_CpuKernel_Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuKernel_Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuKernel_ShaNi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuKernel_Avx512)->Unit(benchmark::kMillisecond);

#if defined(__x86_64__)
namespace {

using bench_support::SearchJob;
using bench_support::SearchResult;
using SearchFn = void (*)(const SearchJob&, std::uint32_t, std::uint32_t, SearchResult&);

SearchJob search_job(const dozez::gpu::Params& p) {
  SearchJob job{};
  std::copy(p.midstate.begin(), p.midstate.end(), job.midstate);
  std::copy(p.tail.begin(), p.tail.end(), job.tail);
  job.tgt0 = p.tgt[0];
  return job;
}

// An independent nonce search alone, over the same headers as BM_CpuKernel_<impl>.
void reference_one_core(benchmark::State& state, CpuImpl impl, SearchFn search) {
  if (!cpu_runs(impl)) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  const SearchJob job = search_job(params(kHashesPerRound, 1));
  std::uint32_t first = 0;
  for (auto _ : state) {
    SearchResult out;
    search(job, first, kHashesPerRound, out);
    benchmark::DoNotOptimize(out);
    first += kHashesPerRound;
  }
  state.SetItemsProcessed(state.iterations() * kHashesPerRound);
}

// The kernel and the reference in pairs of windows over the same nonces, in alternating order,
// each timed by the thread's own CPU clock so that a preemption by another process does not
// count: `ratio` is the median of the per-pair ratios of the kernel's rate to the reference's,
// with its range. Each iteration of the benchmark is a pass of `pairs_per_pass` pairs; with more
// than one, `ratio_worst_pass` is the lowest of the passes' median ratios (and `passes` their
// number), since a layout that sags does so for a spell, not for one pair. The first pair
// checks that both saw the same smallest first word.
void kernel_vs_reference(benchmark::State& state, CpuImpl impl, SearchFn search, int pairs_per_pass = 1) {
  if (!cpu_runs(impl)) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  dozez::gpu::Params p = params(kHashesPerRound, 1);
  const SearchJob job = search_job(p);
  bench_support::Pairs rates;  // the kernel's hashes per second, and the reference's
  std::vector<double> pass_ratios;
  for (auto _ : state) {
    bench_support::Pairs pass;
    for (int i = 0; i < pairs_per_pass; ++i) {
      dozez::gpu::Output out;
      SearchResult ref;
      pass.take(
          [&] {
            const double t0 = dozez::platform::thread_cpu_seconds();
            dozez::gpu::cpu_kernel_run(p, 0, p.count, out, impl);
            return kHashesPerRound / (dozez::platform::thread_cpu_seconds() - t0);
          },
          [&] {
            const double t0 = dozez::platform::thread_cpu_seconds();
            search(job, p.base_nonce, kHashesPerRound, ref);
            return kHashesPerRound / (dozez::platform::thread_cpu_seconds() - t0);
          });
      if (rates.size() == 0 && pass.size() == 1 && out.best != ref.best) {
        state.SkipWithError("the kernel and the reference disagree on the best hash");
        return;
      }
      p.base_nonce += kHashesPerRound;
    }
    pass_ratios.push_back(bench_support::median(pass.ratios()));
    for (std::size_t i = 0; i < pass.size(); ++i) rates.add(pass.ours[i], pass.reference[i]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rates.size()) * kHashesPerRound * 2);
  rates.report(state, "hps", "ratio");
  if (pass_ratios.size() > 1 && pairs_per_pass > 1) {
    state.counters["ratio_worst_pass"] = *std::min_element(pass_ratios.begin(), pass_ratios.end());
    state.counters["passes"] = static_cast<double>(pass_ratios.size());
  }
  state.SetLabel(std::string(dozez::gpu::cpu_impl_name(impl)) + "; " + bench_support::cpu_model());
}

}  // namespace

static void BM_ShaNiReference(benchmark::State& state) {
  reference_one_core(state, CpuImpl::ShaNi, bench_support::search_shani_x4);
}
static void BM_Avx512Reference(benchmark::State& state) {
  reference_one_core(state, CpuImpl::Avx512, bench_support::search_avx512_x16);
}
// The layout the calibration picks.
static void BM_ShaNiVsReference(benchmark::State& state) {
  if (const auto layout = picked_sha_layout()) {
    kernel_vs_reference(state, *layout, bench_support::search_shani_x4);
  } else {
    state.SkipWithError("not supported by this CPU");
  }
}
static void BM_Avx512VsReference(benchmark::State& state) {
  kernel_vs_reference(state, CpuImpl::Avx512, bench_support::search_avx512_x16);
}
BENCHMARK(BM_ShaNiReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Avx512Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShaNiVsReference)->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK(BM_Avx512VsReference)->Unit(benchmark::kMillisecond)->Iterations(400);
// Every layout of the kernel on the SHA extensions, each beside the reference on its own: five
// passes of 80 pairs, the median ratio over all pairs and the worst pass's.
static void BM_ShaNiLayoutVsReference(benchmark::State& state, CpuImpl layout) {
  kernel_vs_reference(state, layout, bench_support::search_shani_x4, 80);
}
BENCHMARK_CAPTURE(BM_ShaNiLayoutVsReference, four_way, CpuImpl::ShaNi)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ShaNiLayoutVsReference, eight_way, CpuImpl::ShaNiEightWay)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
#endif

// The miner's calibration, ten times: the wall time of one, and how often it picked each kernel
// (counters "picked <kernel>"); and ten times again over this CPU's kernels less AVX-512, as it
// runs on a CPU with the SHA extensions and no AVX-512 (counters "without AVX-512 picked <kernel>").
static void BM_Calibration(benchmark::State& state) {
  constexpr int kCalibrationRounds = 9;  // as many windows as calibrate_cpu takes
  const auto impls = dozez::gpu::available_cpu_impls();
  std::vector<CpuImpl> without_avx512;  // timed as calibrate_cpu times them: the portable one left out
  for (CpuImpl impl : impls) {
    if (impl != CpuImpl::Avx512 && impl != CpuImpl::Portable) without_avx512.push_back(impl);
  }
  if (without_avx512.empty()) without_avx512.push_back(CpuImpl::Portable);
  std::map<std::string, int> picked, picked_without;
  for (auto _ : state) {
    const auto best = dozez::gpu::calibrate_cpu();
    picked[best ? std::string(dozez::gpu::cpu_impl_name(best->impl)) : "none"]++;
    state.PauseTiming();
    const auto pick = dozez::gpu::pick_fastest_cpu_impl(
        without_avx512, kCalibrationRounds, [](CpuImpl impl) { return dozez::gpu::time_cpu_impl(impl).hashes_per_second; });
    picked_without[std::string(dozez::gpu::cpu_impl_name(pick.impl))]++;
    state.ResumeTiming();
  }
  for (CpuImpl impl : impls) {
    const std::string name(dozez::gpu::cpu_impl_name(impl));
    state.counters["picked " + name] = picked[name];
    if (impl != CpuImpl::Avx512) state.counters["without AVX-512 picked " + name] = picked_without[name];
  }
}
BENCHMARK(BM_Calibration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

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

// The same threads as the CPU back end, each looping the best kernel over a range of its own with
// no coordination for `seconds`: what the back end's threads could do at most on this machine,
// in hashes per second.
static double independent_threads_rate(unsigned threads, CpuImpl impl, double seconds) {
  std::atomic<std::uint64_t> hashes{0};
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        dozez::gpu::Params p = params(kHashesPerRound / 4, 4);
        p.base_nonce = t << 26;
        std::uint64_t mine = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          dozez::gpu::Output out;
          dozez::gpu::cpu_kernel_run(p, 0, p.count, out, impl);
          benchmark::DoNotOptimize(out);
          p.base_nonce += kHashesPerRound;
          mine += kHashesPerRound;
        }
        hashes += mine;
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }
  return static_cast<double>(hashes.load()) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One batch of the CPU back end on all its threads at the miner's own geometry (about a second a
// batch), in pairs with the same threads running the best kernel without coordination for as
// long, in alternating order: hps and ref_hps (medians), per_independent (the median of the
// per-pair ratios) with its range.
static void BM_CpuBackendVsIndependentThreads(benchmark::State& state) {
  const auto backend = dozez::gpu::CpuBackend::calibrated();
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = hw > 1 ? hw - 1 : 1;
  const CpuImpl impl = dozez::gpu::best_cpu_impl();
  dozez::gpu::Params p = params(backend->count(), 16);
  double batch_seconds = 1;
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take(
        [&] {
          batch_seconds = bench_support::millis_of([&] { benchmark::DoNotOptimize(backend->run(p)); }) / 1000;
          p.base_nonce += backend->count() * 16;
          return static_cast<double>(backend->count()) * 16 / batch_seconds;
        },
        [&] { return independent_threads_rate(threads, impl, batch_seconds); });
  }
  pairs.report(state, "hps", "per_independent");
  state.SetLabel(backend->name() + "; " + std::to_string(threads) + " threads, " +
                 std::string(dozez::gpu::cpu_impl_name(impl)));
}
BENCHMARK(BM_CpuBackendVsIndependentThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

namespace {

// Short batches for the loop and its reference, so that a few seconds hold many of them.
constexpr double kLoopBatchSeconds = 0.25;

// The miner loop for `seconds` on `ctx` against a node that gives a template nothing in a
// second of CPU work will meet, and mining on at `intensity`: hashes per second and the share
// of the time spent in batches.
struct LoopRun {
  double hashes_per_second = 0;
  double duty = 0;
};
LoopRun run_miner_loop(dozez::gpu::GpuContext& ctx, double intensity, double seconds) {
  dozez::testing::TempDir dir;
  dozez::mining::MinerServices services;
  services.data_dir = dir.path();
  services.beneficiary = [](const std::optional<std::string>&) -> std::expected<dozez::mining::Beneficiary, std::string> {
    return dozez::mining::Beneficiary{"bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a", "Ada", "1a2b3c4d"};
  };
  services.node = [](std::string_view method, const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
    if (method == "getblocktemplate") {
      return nlohmann::json{{"height", 900000},
                            {"version", 0x20000000},
                            {"previousblockhash", std::string(64, '0') },
                            {"bits", "1d00ffff"},
                            {"curtime", 1700000000},
                            {"coinbasevalue", 312500000}};
    }
    if (method == "getbestblockhash") return std::string(64, '0');
    return 1'000'000;
  };
  services.context = [&ctx](const dozez::gpu::StopWord&) -> std::optional<dozez::gpu::MinerContext> { return &ctx; };
  std::atomic<double> slept{0};
  services.sleep = [&slept](std::chrono::duration<double> d) {
    std::this_thread::sleep_for(d);
    slept = slept + d.count();
  };
  dozez::mining::MinerState miner(services, {.enabled = true, .intensity = intensity}, {});
  const auto start = std::chrono::steady_clock::now();
  {
    std::jthread loop([&](std::stop_token stop) { dozez::mining::run_loop(miner, stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    miner.enabled = false;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (const auto error = miner.status().last_error) std::fprintf(stderr, "miner loop: %s\n", error->c_str());
  return {static_cast<double>(miner.tickets.load()) / wall, 1.0 - slept.load() / wall};
}

}  // namespace

// gpu::dispatch in a bare loop on `ctx` for `seconds`: hashes per second.
static double bare_dispatch_rate(dozez::gpu::GpuContext& ctx, double seconds) {
  const dozez::gpu::Params p = params(1, 1);
  const auto target = dozez::mining::bits_to_target(0x1d00ffff);
  static std::uint32_t base = 0;
  std::uint64_t hashes = 0;
  const auto start = std::chrono::steady_clock::now();
  double spent = 0;
  do {
    const auto outcome = dozez::gpu::dispatch(ctx, p.midstate, p.tail, target, base, 16);
    base += static_cast<std::uint32_t>(outcome.hashes);
    hashes += outcome.hashes;
    spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (spent < seconds);
  return static_cast<double>(hashes) / spent;
}

// The miner loop at intensity 1.0 for 3 seconds in pairs with gpu::dispatch called in a bare
// loop on the same back end for as long, in alternating order: hps and ref_hps (medians),
// per_bare_dispatch (the median of the per-pair ratios) with its range.
static void BM_MinerLoopVsBareDispatch(benchmark::State& state) {
  dozez::gpu::GpuContext ctx(dozez::gpu::CpuBackend::calibrated(kLoopBatchSeconds));
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take([&] { return run_miner_loop(ctx, 1.0, 3.0).hashes_per_second; },
               [&] { return bare_dispatch_rate(ctx, 3.0); });
  }
  pairs.report(state, "hps", "per_bare_dispatch");
  state.SetLabel(ctx.name());
}
BENCHMARK(BM_MinerLoopVsBareDispatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// The miner loop at intensity 0.5 for 6 seconds: hashes per second, and the share of the time
// spent mining (the duty cycle).
static void BM_MinerLoopHalfIntensity(benchmark::State& state) {
  dozez::gpu::GpuContext ctx(dozez::gpu::CpuBackend::calibrated(kLoopBatchSeconds));
  for (auto _ : state) {
    const LoopRun run = run_miner_loop(ctx, 0.5, 6.0);
    state.SetIterationTime(6.0);
    state.counters["hashes_per_second"] = run.hashes_per_second;
    state.counters["duty"] = run.duty;
  }
  state.SetLabel(ctx.name());
}
BENCHMARK(BM_MinerLoopHalfIntensity)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

namespace {

// One core's rate of `impl` over about `seconds` of its CPU time, on the bench's header with
// `target`'s words.
double one_core_rate(CpuImpl impl, const std::array<std::uint32_t, 8>& target, double seconds) {
  dozez::gpu::Params p = params(kHashesPerRound / 4, 4);
  p.tgt = target;
  static std::uint32_t base = 0;
  std::uint64_t hashes = 0;
  const double start = dozez::platform::thread_cpu_seconds();
  double spent = 0;
  do {
    dozez::gpu::Output out;
    p.base_nonce = base;
    dozez::gpu::cpu_kernel_run(p, 0, p.count, out, impl);
    benchmark::DoNotOptimize(out);
    base += kHashesPerRound;
    hashes += kHashesPerRound;
    spent = dozez::platform::thread_cpu_seconds() - start;
  } while (spent < seconds);
  return static_cast<double>(hashes) / spent;
}

constexpr std::array<std::uint32_t, 8> kEveryHashMeets = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                                          0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

// A kernel's rate on one core with a target every hash meets (the status's first measurement)
// and with a regtest node's (half of them meet it), each in pairs with the same kernel on a real
// network's target: hps_<case> and the ratio per_hard_<case> with its range.
void easy_vs_hard_target(benchmark::State& state, CpuImpl impl) {
  if (!cpu_runs(impl)) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  const auto hard = dozez::gpu::target_words(dozez::mining::bits_to_target(0x1d00ffff));
  const auto regtest = dozez::gpu::target_words(dozez::mining::bits_to_target(0x207fffff));
  bench_support::Pairs every, half;
  for (auto _ : state) {
    every.take([&] { return one_core_rate(impl, kEveryHashMeets, 0.05); }, [&] { return one_core_rate(impl, hard, 0.05); });
    half.take([&] { return one_core_rate(impl, regtest, 0.05); }, [&] { return one_core_rate(impl, hard, 0.05); });
  }
  every.report(state, "hps_all_meet", "per_hard_all_meet");
  half.report(state, "hps_regtest", "per_hard_regtest");
}

}  // namespace

static void BM_EasyTarget(benchmark::State& state, CpuImpl impl) { easy_vs_hard_target(state, impl); }
BENCHMARK_CAPTURE(BM_EasyTarget, portable, CpuImpl::Portable)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_EasyTarget, avx2, CpuImpl::Avx2)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_EasyTarget, shani_four_way, CpuImpl::ShaNi)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_EasyTarget, shani_eight_way, CpuImpl::ShaNiEightWay)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_EasyTarget, avx512, CpuImpl::Avx512)->Unit(benchmark::kMillisecond)->Iterations(20);

// What the first mining status of a run costs: the kernel calibration, the CPU back end sized to
// a one-second batch on its threads, and that batch run once with a target every hash meets, as
// the status's measurement does. Counters: cpu_seconds (the process's CPU time, every thread's),
// wall_seconds, and bound_cpu_seconds (2 × the back end's threads + 4, the most it may take).
// The reference is the same batch on a real network's target (ref_batch_cpu_seconds).
static void BM_FirstStatusCpuTime(benchmark::State& state) {
  const auto process_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const std::array<std::uint8_t, 32> all_ff = [] {
    std::array<std::uint8_t, 32> t;
    t.fill(0xFF);
    return t;
  }();
  const auto hard = dozez::mining::bits_to_target(0x1d00ffff);
  std::vector<double> cpu, wall, easy_batch, hard_batch;
  unsigned threads = 0;
  std::string name;
  for (auto _ : state) {
    const double cpu0 = process_cpu();
    const auto wall0 = std::chrono::steady_clock::now();
    (void)dozez::gpu::calibrate_cpu();
    dozez::gpu::GpuContext ctx(dozez::gpu::CpuBackend::calibrated());
    const double batch0 = process_cpu();
    (void)dozez::gpu::dispatch(ctx, {}, {}, all_ff, 0, 16);
    const double cpu1 = process_cpu();
    cpu.push_back(cpu1 - cpu0);
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    easy_batch.push_back(cpu1 - batch0);
    (void)dozez::gpu::dispatch(ctx, {}, {}, hard, 0, 16);
    hard_batch.push_back(process_cpu() - cpu1);
    const unsigned hw = std::thread::hardware_concurrency();
    threads = hw > 1 ? hw - 1 : 1;
    name = ctx.name();
  }
  state.counters["cpu_seconds"] = bench_support::median(cpu);
  state.counters["wall_seconds"] = bench_support::median(wall);
  state.counters["batch_cpu_seconds"] = bench_support::median(easy_batch);
  state.counters["ref_batch_cpu_seconds"] = bench_support::median(hard_batch);
  state.counters["bound_cpu_seconds"] = 2.0 * threads + 4.0;
  state.SetLabel(name);
}
BENCHMARK(BM_FirstStatusCpuTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

#include "gpu/miner.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/console.hpp"

namespace dozez::gpu {

namespace {

// Invocations are split between threads in multiples of this, so that every thread's range
// fills whole vectors.
constexpr std::uint32_t kChunkAlign = 64;

}  // namespace

CpuBackend::CpuBackend(std::uint32_t count, unsigned threads, CpuImpl impl)
    : count_(std::max<std::uint32_t>(count, 1)), threads_(std::max(threads, 1u)), impl_(impl) {}

std::unique_ptr<CpuBackend> CpuBackend::calibrated(double batch_seconds) {
  const CpuImpl impl = best_cpu_impl();
  // One core is left to the daemon's own threads and the owner's desktop.
  const unsigned hw = std::thread::hardware_concurrency();
  const unsigned threads = hw > 1 ? hw - 1 : 1;

  // Time a short run on one thread.
  Params probe;
  probe.count = 1u << 14;
  probe.iters = 4;
  Output sink;
  const auto start = std::chrono::steady_clock::now();
  cpu_kernel_run(probe, 0, probe.count, sink, impl);
  const double seconds =
      std::max(1e-6, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const double per_thread = static_cast<double>(probe.count) * probe.iters / seconds;

  // count × 16 iterations ≈ batch_seconds of work on all threads.
  const double wanted = per_thread * threads * batch_seconds / 16.0;
  const double clamped = std::clamp(wanted, double{kWorkgroupSize}, double{kGpuCount});
  const auto count = static_cast<std::uint32_t>(clamped) / kWorkgroupSize * kWorkgroupSize;
  return std::make_unique<CpuBackend>(count, threads, impl);
}

std::string CpuBackend::name() const {
  return "CPU (" + std::string(cpu_impl_name(impl_)) + ", " + std::to_string(threads_) +
         (threads_ == 1 ? " thread)" : " threads)");
}

Output CpuBackend::run(const Params& params) {
  Params p = params;
  p.count = count_;
  const std::uint32_t per_thread =
      (count_ / threads_ + kChunkAlign - 1) / kChunkAlign * kChunkAlign;
  std::vector<Output> outs(threads_);
  std::vector<std::jthread> workers;
  workers.reserve(threads_);
  for (unsigned t = 0; t < threads_; ++t) {
    const std::uint64_t begin = std::uint64_t{per_thread} * t;
    if (begin >= count_) break;
    const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(begin + per_thread, count_));
    workers.emplace_back([&, t, begin, end] {
      cpu_kernel_run(p, static_cast<std::uint32_t>(begin), end, outs[t], impl_);
    });
  }
  workers.clear();  // joins
  Output total;
  for (const Output& o : outs) merge(total, o);
  return total;
}

GpuContext::GpuContext(std::unique_ptr<KernelBackend> backend)
    : name_(backend->name()), backend_(std::move(backend)) {}

Output GpuContext::run_batch(const Params& params) {
  std::lock_guard lock(batch_mutex_);
  return backend_->run(params);
}

std::unique_ptr<KernelBackend> open_gpu_backend() { return nullptr; }

std::unique_ptr<GpuContext> init_miner() {
  std::unique_ptr<KernelBackend> backend = open_gpu_backend();
  if (!backend) backend = CpuBackend::calibrated();
  return std::make_unique<GpuContext>(std::move(backend));
}

GpuContext* miner_context() {
  static const std::unique_ptr<GpuContext> context = init_miner();
  return context.get();
}

BatchOutcome dispatch(GpuContext& ctx, const std::array<std::uint32_t, 8>& midstate,
                      const std::array<std::uint32_t, 3>& tail,
                      const std::array<std::uint8_t, 32>& target, std::uint32_t base_nonce,
                      std::uint32_t iters) {
  Params params;
  params.midstate = midstate;
  params.tail = tail;
  params.tgt = target_words(target);
  params.base_nonce = base_nonce;
  params.count = ctx.count();
  params.iters = iters;
  const Output out = ctx.run_batch(params);
  BatchOutcome outcome;
  outcome.found = out.found != kNone;
  outcome.nonce = out.found;
  outcome.hashes = std::uint64_t{iters} * params.count;
  outcome.best = out.best;
  outcome.best2 = out.best2;
  return outcome;
}

void on_error(std::string_view error) { console::failure("gpu error — " + std::string(error)); }

}  // namespace dozez::gpu

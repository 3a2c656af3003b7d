#include "gpu/miner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <thread>
#include <vector>

#include "gpu/vulkan_backend.hpp"
#include "platform/cpu_clock.hpp"
#include "runtime/console.hpp"

namespace dozez::gpu {

namespace {

// Chunks are whole multiples of this, so that every chunk but a batch's last fills whole vectors.
constexpr std::uint32_t kChunkAlign = 64;
// At least this many chunks per thread and batch, so that taking one costs nothing beside its
// work while no thread holds a large share for long.
constexpr std::uint32_t kChunksPerThread = 16;
// How often a caller waiting for another's making of the context asks its own stop word.
constexpr std::chrono::milliseconds kWaitingAsks{20};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

struct CpuBackend::Pool {
  std::mutex mutex;
  std::condition_variable_any start;  // a new batch (generation) or the end
  std::condition_variable done;       // the last worker left the batch
  std::uint64_t generation = 0;
  Params params;
  const StopWord* stop = nullptr;   // the current batch's, when it has one
  std::atomic<bool> stopped{false}; // a worker saw the stop word say true
  unsigned busy = 0;       // workers still in the current batch
  Output total;            // merged as workers leave the batch
  std::uint64_t ran = 0;   // invocations run in the current batch
  std::atomic<std::uint64_t> next{0};  // first invocation of the next chunk to take
  std::vector<std::jthread> workers;   // last: stopped and joined before the rest goes
};

CpuBackend::CpuBackend(std::uint32_t count, unsigned threads, CpuImpl impl)
    : count_(std::max<std::uint32_t>(count, 1)),
      threads_(std::max(threads, 1u)),
      impl_(impl),
      pool_(std::make_unique<Pool>()) {
  if (is_sha_layout(impl)) {
    const std::vector<CpuImpl>& proven = proven_cpu_impls();
    if (std::ranges::find(proven, other_sha_layout(impl)) != proven.end()) {
      judge_ = std::make_unique<ShaLayoutJudge>(impl);
    }
  }
  const std::uint64_t wanted = count_ / (std::uint64_t{threads_} * kChunksPerThread);
  chunk_ = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(kChunkAlign, (wanted + kChunkAlign - 1) / kChunkAlign * kChunkAlign));
  pool_->workers.reserve(threads_);
  for (unsigned t = 0; t < threads_; ++t) {
    pool_->workers.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

CpuBackend::~CpuBackend() {
  for (std::jthread& w : pool_->workers) w.request_stop();
  pool_->workers.clear();  // joins
}

void CpuBackend::work(std::stop_token stop) {
  Pool& pool = *pool_;
  std::uint64_t seen = 0;
  for (;;) {
    Params p;
    const StopWord* batch_stop = nullptr;
    {
      std::unique_lock lock(pool.mutex);
      if (!pool.start.wait(lock, stop, [&] { return pool.generation != seen; })) return;
      seen = pool.generation;
      p = pool.params;
      batch_stop = pool.stop;
    }
    Output mine;
    std::uint64_t ran = 0;
    for (;;) {
      if (batch_stop != nullptr) {
        if (pool.stopped.load(std::memory_order_relaxed)) break;
        if ((*batch_stop)()) {
          pool.stopped.store(true, std::memory_order_relaxed);
          break;
        }
      }
      // Guided: a share of what is left, so the chunks shrink towards the end of the batch and
      // the threads finish within a small chunk of each other.
      std::uint64_t begin = pool.next.load(std::memory_order_relaxed);
      std::uint64_t size = 0;
      do {
        if (begin >= p.count) break;
        const std::uint64_t share = (p.count - begin) / (std::uint64_t{threads_} * 4);
        size = std::clamp<std::uint64_t>((share + kChunkAlign - 1) / kChunkAlign * kChunkAlign, kChunkAlign, chunk_);
      } while (!pool.next.compare_exchange_weak(begin, begin + size, std::memory_order_relaxed));
      if (begin >= p.count) break;
      const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(begin + size, p.count));
      if (judge_) {
        const CpuImpl layout = judge_->next_chunk();
        const double start = platform::thread_cpu_seconds();
        cpu_kernel_run(p, static_cast<std::uint32_t>(begin), end, mine, layout);
        judge_->ran(layout, std::uint64_t{end - begin} * p.iters, platform::thread_cpu_seconds() - start);
      } else {
        cpu_kernel_run(p, static_cast<std::uint32_t>(begin), end, mine, impl_);
      }
      ran += end - begin;
    }
    std::lock_guard lock(pool.mutex);
    merge(pool.total, mine);
    pool.ran += ran;
    if (--pool.busy == 0) pool.done.notify_one();
  }
}

std::unique_ptr<CpuBackend> CpuBackend::sized(const CpuRate& best, double batch_seconds) {
  // One core is left to the daemon's own threads and the owner's desktop.
  const unsigned hw = std::thread::hardware_concurrency();
  const unsigned threads = hw > 1 ? hw - 1 : 1;
  // count × 16 iterations ≈ batch_seconds of work on all threads.
  const double wanted = best.hashes_per_second * threads * batch_seconds / 16.0;
  const double clamped = std::clamp(wanted, double{kWorkgroupSize}, double{kGpuCount});
  const auto count = static_cast<std::uint32_t>(clamped) / kWorkgroupSize * kWorkgroupSize;
  return std::make_unique<CpuBackend>(count, threads, best.impl);
}

std::unique_ptr<CpuBackend> CpuBackend::calibrated(double batch_seconds) {
  const std::optional<CpuRate> best = best_cpu_rate();
  return best ? sized(*best, batch_seconds) : nullptr;
}

CpuImpl CpuBackend::impl() const { return judge_ ? judge_->current() : impl_; }

std::string CpuBackend::name() const {
  return "CPU (" + std::string(cpu_impl_name(impl())) + ", " + std::to_string(threads_) +
         (threads_ == 1 ? " thread)" : " threads)");
}

Output CpuBackend::run(const Params& params) { return run_until(params, {}).out; }

BatchRun CpuBackend::run_until(const Params& params, const StopWord& stop) {
  Pool& pool = *pool_;
  std::unique_lock lock(pool.mutex);
  pool.params = params;
  pool.params.count = count_;
  pool.stop = stop ? &stop : nullptr;
  pool.stopped.store(false, std::memory_order_relaxed);
  pool.total = Output{};
  pool.ran = 0;
  pool.busy = threads_;
  pool.next.store(0, std::memory_order_relaxed);
  ++pool.generation;
  pool.start.notify_all();
  pool.done.wait(lock, [&] { return pool.busy == 0; });
  pool.stop = nullptr;
  return {pool.total, pool.ran * params.iters};
}

std::uint64_t CpuBackend::invocations_run() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->ran;
}

BatchRun KernelBackend::run_until(const Params& params, const StopWord&) {
  return {run(params), std::uint64_t{params.iters} * params.count};
}

GpuContext::GpuContext(std::unique_ptr<KernelBackend> backend) : backend_(std::move(backend)) {}

BatchRun GpuContext::run_batch(const Params& params, double* seconds, const StopWord& stop) {
  std::lock_guard lock(batch_mutex_);
  const auto start = std::chrono::steady_clock::now();
  BatchRun ran = backend_->run_until(params, stop);
  if (seconds != nullptr) *seconds = seconds_since(start);
  return ran;
}

std::unique_ptr<KernelBackend> open_gpu_backend(DeviceSource& source, bool allow_software, const StopWord& stop) {
  if (stop_said(stop)) return nullptr;
  const std::vector<DeviceInfo> devices = source.devices();
  const auto chosen = choose_device(devices, allow_software);
  if (!chosen || stop_said(stop)) return nullptr;
  auto opened = source.open(*chosen);
  if (!opened) {
    on_error("cannot open " + devices[*chosen].name + ": " + opened.error());
    return nullptr;
  }
  // A driver may compile the kernel on its first batch (Mesa's lavapipe does, for a second or more
  // of CPU time): a stop by now ends the making before it.
  if (stop_said(stop)) return nullptr;
  std::unique_ptr<KernelBackend> backend = std::move(*opened);
  Output known;
  try {
    known = backend->run(known_answer_batch());
  } catch (const std::exception&) {
    return nullptr;  // printed by the back end
  }
  if (!is_known_answer(known)) {
    console::failure("the GPU kernel on " + devices[*chosen].name +
                     " missed its known answer and is not used — the miner runs on the CPU");
    return nullptr;
  }
  return backend;
}

std::unique_ptr<KernelBackend> open_gpu_backend() {
  const std::unique_ptr<DeviceSource> devices = process_vulkan_devices();
  return open_gpu_backend(*devices, software_devices_allowed());
}

std::optional<MadeContext> init_miner(DeviceSource& source, bool allow_software, const CpuCalibration& cpu,
                                      const StopWord& stop) {
  std::unique_ptr<KernelBackend> backend = open_gpu_backend(source, allow_software, stop);
  // No back end after a stop says nothing of the device: the next making looks again.
  if (!backend && stop_said(stop)) return std::nullopt;
  if (!backend) {
    const CpuCalibrated best = cpu ? cpu(stop) : calibrate_cpu(stop);
    if (!best && best.error() == Unmeasured::stopped) return std::nullopt;
    if (!best) return MadeContext(std::unexpected(std::string(kNoProvenKernel)));
    backend = CpuBackend::sized(*best);
  }
  return MadeContext(std::make_unique<GpuContext>(std::move(backend)));
}

std::optional<MadeContext> init_miner(const StopWord& stop) {
  const std::unique_ptr<DeviceSource> devices = process_vulkan_devices(stop);
  return init_miner(*devices, software_devices_allowed(), {}, stop);
}

ContextMaker::ContextMaker(Make make) : make_(std::move(make)) {}

std::optional<MinerContext> ContextMaker::get(const StopWord& stop) {
  std::unique_lock lock(mutex_);
  while (!made_) {
    // The stop word is the caller's own code: asked without the lock.
    lock.unlock();
    const bool stopped = stop_said(stop);
    lock.lock();
    if (made_) break;
    if (stopped) return std::nullopt;
    if (making_) {
      // Another caller makes it: waited for, this caller's stop word asked now and then.
      changed_.wait_for(lock, kWaitingAsks, [&] { return made_.has_value() || !making_; });
      continue;
    }
    making_ = true;
    lock.unlock();
    std::optional<MadeContext> made;
    try {
      made = make_(stop);
    } catch (...) {
      lock.lock();
      making_ = false;
      changed_.notify_all();
      throw;
    }
    lock.lock();
    making_ = false;
    changed_.notify_all();
    if (!made) return std::nullopt;  // stopped: the next caller makes it again
    if (*made) {
      context_ = std::move(**made);
      made_ = context_.get();
    } else {
      made_ = std::unexpected(std::move(made->error()));
    }
  }
  return made_;
}

std::optional<MinerContext> miner_context(const StopWord& stop) {
  static ContextMaker* const maker =
      new ContextMaker([](const StopWord& making_stop) { return init_miner(making_stop); });
  return maker->get(stop);
}

BatchOutcome dispatch(GpuContext& ctx, const std::array<std::uint32_t, 8>& midstate,
                      const std::array<std::uint32_t, 3>& tail,
                      const std::array<std::uint8_t, 32>& target, std::uint32_t base_nonce,
                      std::uint32_t iters, const StopWord& stop) {
  Params params;
  params.midstate = midstate;
  params.tail = tail;
  params.tgt = target_words(target);
  params.base_nonce = base_nonce;
  params.count = ctx.count();
  params.iters = iters;
  BatchOutcome outcome;
  const BatchRun ran = ctx.run_batch(params, &outcome.seconds, stop);
  outcome.found = ran.out.found != kNone;
  outcome.nonce = ran.out.found;
  outcome.hashes = ran.hashes;
  outcome.stopped = ran.hashes < std::uint64_t{iters} * params.count;
  outcome.best = ran.out.best;
  outcome.best2 = ran.out.best2;
  return outcome;
}

void on_error(std::string_view error) { console::failure("gpu error — " + std::string(error)); }

}  // namespace dozez::gpu

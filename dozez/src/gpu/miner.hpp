#pragma once
// The miner's compute side: one context, created once per process, that runs batches of the
// nonce-search kernel and reads back their outcome.
//
// The kernel runs behind KernelBackend: on a GPU through Vulkan (gpu/vulkan_backend.hpp) when the
// machine has a usable one, else on the CPU back end (the same kernel semantics on the CPU's
// threads). The CPU's batch geometry is its own: fewer invocations per iteration, chosen so that
// one batch of 16 iterations takes about a second, instead of the GPU's 16,776,960.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "gpu/cpu_kernel.hpp"
#include "gpu/device_source.hpp"
#include "gpu/kernel.hpp"
#include "gpu/sha_layout.hpp"
#include "gpu/stop_word.hpp"

namespace dozez::gpu {

// What a batch that may have been stopped ran: its output words over the nonces it tried, and
// how many it tried (iters × count when it ran whole).
struct BatchRun {
  Output out;
  std::uint64_t hashes = 0;
};

class KernelBackend {
 public:
  virtual ~KernelBackend() = default;
  // The device's name as shown to the owner.
  virtual std::string name() const = 0;
  virtual bool is_gpu() const = 0;
  // Invocations per iteration: the `count` of every batch.
  virtual std::uint32_t count() const = 0;
  // Runs one batch to completion and returns its output words.
  virtual Output run(const Params& params) = 0;
  // Runs one batch until it is done or `stop` (when set) says so. A back end that cannot stop
  // a batch runs it whole.
  virtual BatchRun run_until(const Params& params, const StopWord& stop);
};

// The kernel on this machine's CPU cores. Its worker threads start with the back end and live
// as long as it does; a batch is cut into small chunks of invocations that the workers take from
// a shared counter, so that a slow thread holds the batch up by one chunk at most, and a stop
// word ends the batch after the chunks under way. On a SHA layout the chunks also keep the
// layouts judged (ShaLayoutJudge).
class CpuBackend final : public KernelBackend {
 public:
  // `count` invocations per iteration shared by `threads` worker threads.
  CpuBackend(std::uint32_t count, unsigned threads, CpuImpl impl);
  ~CpuBackend() override;
  CpuBackend(const CpuBackend&) = delete;
  CpuBackend& operator=(const CpuBackend&) = delete;

  // The back end on `best` (its implementation and rate on one thread), the batch sized so that
  // 16 iterations take about `batch_seconds`.
  static std::unique_ptr<CpuBackend> sized(const CpuRate& best, double batch_seconds = 1.0);
  // The same on this CPU's calibration (best_cpu_rate); null when no kernel gives its known answer.
  static std::unique_ptr<CpuBackend> calibrated(double batch_seconds = 1.0);

  std::string name() const override;
  bool is_gpu() const override { return false; }
  std::uint32_t count() const override { return count_; }
  // Every invocation of the batch runs exactly once; the outcome is the whole batch's, whichever
  // thread finishes first. One batch at a time (GpuContext serialises callers).
  Output run(const Params& params) override;
  // The same, with `stop` asked by every worker before each chunk it takes; once it has said
  // true no worker takes another, and the outcome is that of the chunks taken.
  BatchRun run_until(const Params& params, const StopWord& stop) override;

  unsigned threads() const { return threads_; }
  // The kernel that runs: with a SHA layout, the one the layout judge holds now.
  CpuImpl impl() const;
  // The judge of the SHA layouts, when the kernel is one and both layouts gave the known
  // answer; null otherwise.
  const ShaLayoutJudge* layout_judge() const { return judge_.get(); }
  // Invocations the last batch ran, summed over its chunks: `count` when each ran once.
  std::uint64_t invocations_run() const;

 private:
  struct Pool;
  void work(std::stop_token stop);

  std::uint32_t count_;
  unsigned threads_;
  CpuImpl impl_;
  std::unique_ptr<ShaLayoutJudge> judge_;
  std::uint32_t chunk_;
  std::unique_ptr<Pool> pool_;
};

// The one context of the process (or of a test).
class GpuContext {
 public:
  explicit GpuContext(std::unique_ptr<KernelBackend> backend);

  // The back end's name now (the CPU's names its kernel, which the layout judge may change).
  std::string name() const { return backend_->name(); }
  bool is_gpu() const { return backend_->is_gpu(); }
  std::uint32_t count() const { return backend_->count(); }

  // Runs one batch on the back end until it is done or `stop` says so; batches from several
  // callers run one after the other. `seconds`, when given, receives the batch's own time,
  // without the wait for another's.
  BatchRun run_batch(const Params& params, double* seconds = nullptr, const StopWord& stop = {});

 private:
  std::unique_ptr<KernelBackend> backend_;
  // Keeps a status benchmark and the miner thread from running batches at the same time.
  std::mutex batch_mutex_;
};

struct BatchOutcome {
  bool found = false;         // a nonce met the target
  std::uint32_t nonce = 0;    // the lowest such nonce (kNone when none)
  std::uint64_t hashes = 0;   // the nonces tried: iters × count, the step to the next base, unless stopped
  std::uint32_t best = kNone;
  std::uint32_t best2 = kNone;
  double seconds = 0;         // the batch's own run time, not counting a wait for another batch
  bool stopped = false;       // the stop word ended it before all its nonces were tried
};

// The GPU back end on the device that choose_device picks from `source`, once it has given the
// known answer (known_answer_batch); null when none qualifies, the chosen one fails to open
// (that failure printed through on_error) or misses the answer (named on the console), and when
// `stop` said stop, asked before each step (listing the devices, opening one, its known answer).
std::unique_ptr<KernelBackend> open_gpu_backend(DeviceSource& source, bool allow_software, const StopWord& stop = {});
// The same over the devices the process's listing found (process_vulkan_devices), software ones
// only with the test switch (software_devices_allowed).
std::unique_ptr<KernelBackend> open_gpu_backend();

// The CPU's calibration with its stop word: calibrate_cpu, or a stand-in in tests.
using CpuCalibration = std::function<CpuCalibrated(const StopWord&)>;

// A context, or why there is none.
using MadeContext = std::expected<std::unique_ptr<GpuContext>, std::string>;

// Creates a context: a GPU back end when there is one, else the CPU back end on `cpu`'s
// calibration (asked only then; unset: this CPU's). None, with kNoProvenKernel, when no CPU kernel
// gives its known answer either. Nothing when `stop` ended the making first: it is asked between
// its steps and the calibration's windows, so that a switch-off waits at most for one step of it
// (a call into the driver runs to its end).
std::optional<MadeContext> init_miner(DeviceSource& source, bool allow_software, const CpuCalibration& cpu = {},
                                      const StopWord& stop = {});
// The miner's making: over the devices the process's listing found (process_vulkan_devices), in
// a child of the daemon's, so that no driver is loaded here unless a device is opened, and then
// into an instance that is kept: a stop never ends it.
std::optional<MadeContext> init_miner(const StopWord& stop = {});

// The miner's context or why there is none: kept, once made, for as long as its maker lives.
using MinerContext = std::expected<GpuContext*, std::string>;

// The context, made on first use by the first caller with that caller's stop word; callers that
// arrive meanwhile wait for it, asking their own. A making its stop word ended leaves nothing and
// the next caller makes it again, so that a switch-off ends the first making too.
class ContextMaker {
 public:
  using Make = std::function<std::optional<MadeContext>(const StopWord&)>;
  explicit ContextMaker(Make make);
  ContextMaker(const ContextMaker&) = delete;
  ContextMaker& operator=(const ContextMaker&) = delete;

  // The context or why there is none; nothing when `stop` said stop before it was made (while
  // this caller made it or waited for another's making). A making that throws leaves nothing
  // and throws to its caller.
  std::optional<MinerContext> get(const StopWord& stop = {});

 private:
  Make make_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a making ended
  bool making_ = false;
  std::optional<MinerContext> made_;
  std::unique_ptr<GpuContext> context_;  // the one made, if any
};

// The one context of the process, made by init_miner on first use (see ContextMaker). It lives
// until the process exits and is never freed, so that a batch still running on the miner thread at
// exit keeps its device.
std::optional<MinerContext> miner_context(const StopWord& stop = {});

// Runs one batch of `iters` iterations from `base_nonce` (32-bit, wrapping) and blocks until its
// output is read back: the whole batch, or what ran of it before `stop` said so.
BatchOutcome dispatch(GpuContext& ctx, const std::array<std::uint32_t, 8>& midstate,
                      const std::array<std::uint32_t, 3>& tail,
                      const std::array<std::uint8_t, 32>& target, std::uint32_t base_nonce,
                      std::uint32_t iters, const StopWord& stop = {});

// Prints a GPU error that no caller captured; the miner goes on.
void on_error(std::string_view error);

}  // namespace dozez::gpu

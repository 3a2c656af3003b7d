#pragma once
// What the steps of the miner's work on the CPU cost a thread of this machine now, in CPU time,
// measured the way the daemon runs them. A switch-off waits for the step under way (a window of
// the calibration, the known answers, or on the back end the chunk each worker has taken), so a
// test bounds what runs after one by these, measured beside its own load in the same run: a busy
// machine makes hashing cost more CPU time (the core's sibling and the caches are shared), which
// a fixed figure would either fail on or leave room for a fault in.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "gpu/cpu_kernel.hpp"
#include "gpu/miner.hpp"
#include "platform/cpu_clock.hpp"
#include "support/busy_machine.hpp"

namespace dozez::testing {

// A round of the calibration's windows of the kernel this machine's calibration picked, one after
// another on this thread, and the known answers of every kernel it has.
struct CalibrationSteps {
  double longest_window = 0;  // CPU seconds
  double fastest_rate = 0;    // hashes a CPU second, the highest any window gave
  double known_answers = 0;   // CPU seconds, all of them: nothing asks the stop word between them
};
inline CalibrationSteps calibration_steps(int windows = 9) {
  const gpu::CpuImpl impl = gpu::best_cpu_impl();  // the process's own calibration, once, is no window
  CalibrationSteps steps;
  for (int i = 0; i < windows; ++i) {
    const double began = platform::thread_cpu_seconds();
    const gpu::CpuRate rate = gpu::time_cpu_impl(impl);
    steps.longest_window = std::max(steps.longest_window, platform::thread_cpu_seconds() - began);
    steps.fastest_rate = std::max(steps.fastest_rate, rate.hashes_per_second);
  }
  const double began = platform::thread_cpu_seconds();
  (void)gpu::proven_cpu_impls(gpu::available_cpu_impls(), gpu::cpu_kernel_run);
  steps.known_answers = platform::thread_cpu_seconds() - began;
  return steps;
}

// The step a stop waits for on a CPU back end: every worker finishing the chunk it has taken.
// `workers` are the back end's threads (of this process) behind `ctx`: one batch of the
// benchmark's (every hash meets the target) runs with a stop word that lets as many chunks be
// taken as there are workers, each timed on the clock of the worker that took it. The step costs
// that many of the longest.
inline double chunk_per_worker(gpu::GpuContext& ctx, const std::set<int>& workers) {
  std::mutex mutex;
  std::size_t left = workers.size();
  std::map<int, int> taken;
  const gpu::StopWord one_each = [&] {
    std::lock_guard lock(mutex);
    if (left == 0) return true;
    --left;
    ++taken[::gettid()];
    return false;
  };
  std::map<int, double> before;
  for (const int id : workers) before[id] = threads_cpu_seconds({id});
  std::array<std::uint8_t, 32> all_ff;
  all_ff.fill(0xFF);
  (void)gpu::dispatch(ctx, {}, {}, all_ff, 0, 16, one_each);
  double longest = 0;
  for (const auto& [id, chunks] : taken) {
    longest = std::max(longest, (threads_cpu_seconds({id}) - before[id]) / chunks);
  }
  return longest * static_cast<double>(workers.size());
}

// The same step on a back end sized as a calibration that measured `rate` sizes the daemon's.
inline double chunk_per_worker(const gpu::CpuRate& rate) {
  const std::set<int> before = thread_ids();
  gpu::GpuContext ctx(gpu::CpuBackend::sized(rate));
  return chunk_per_worker(ctx, started_since(before));
}

}  // namespace dozez::testing

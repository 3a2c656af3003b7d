#pragma once
// The nonce-search kernel run on the CPU: the same semantics as the WGSL kernel (nonce order,
// found/best/best2 by minimum), over a range of invocation indices. It stands in for the GPU
// on machines without one and is what the CPU back end's threads run.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "gpu/kernel.hpp"
#include "gpu/stop_word.hpp"

namespace dozez::gpu {

enum class CpuImpl {
  Portable,       // one nonce at a time, plain C++
  Avx2,           // eight nonces side by side in 256-bit vectors
  ShaNi,          // the SHA extensions, four nonces interleaved
  ShaNiEightWay,  // the SHA extensions, eight nonces interleaved
  Avx512,         // sixteen nonces side by side in 512-bit vectors
};

std::string_view cpu_impl_name(CpuImpl impl);
// The implementations this CPU can run, portable first.
std::vector<CpuImpl> available_cpu_impls();
// Whether `impl` is one of the layouts of the kernel on the SHA extensions.
bool is_sha_layout(CpuImpl impl);
// An implementation and its rate on one thread, in hashes per second.
struct CpuRate {
  CpuImpl impl = CpuImpl::Portable;
  double hashes_per_second = 0;
};
// Runs an implementation over invocations [x_begin, x_end) of a batch: cpu_kernel_run, or a
// stand-in in tests.
using KernelRun = std::function<void(const Params&, std::uint32_t, std::uint32_t, Output&, CpuImpl)>;
// One timing window's rate of an implementation: time_cpu_impl's, or a script in tests.
using WindowRate = std::function<double(CpuImpl)>;
// The rate of `impl` on this thread over one timing window: a few milliseconds of the thread's
// own CPU time, so that time spent preempted does not count.
CpuRate time_cpu_impl(CpuImpl impl);
// The implementation with the highest median rate over `rounds` windows each, and that median.
// The windows are interleaved: every round times each implementation once, starting with a
// different one each round, so that a slow spell of the machine falls on all of them alike and
// a window or two spoilt by it decides nothing. The eight-way SHA layout takes part only when it
// leads four-way by a clear margin (sha_layout_for). `impls` must not be empty; a tie goes to
// the one listed first.
CpuRate pick_fastest_cpu_impl(const std::vector<CpuImpl>& impls, int rounds, const WindowRate& window_rate);
// The implementations of `impls` that give the known answer (known_answer_batch) when run
// through `run`, in their order; each that does not is named on the console. A kernel that
// computes wrong (a miscompile, a virtual machine that emulates an instruction set wrongly)
// would lose every block it found, however fast it is.
std::vector<CpuImpl> proven_cpu_impls(const std::vector<CpuImpl>& impls, const KernelRun& run);
// This CPU's available implementations that give the known answer: proven once per process, so
// that a miss is named once.
const std::vector<CpuImpl>& proven_cpu_impls();
// Why the CPU does not mine: no implementation gave the known answer.
inline constexpr std::string_view kNoProvenKernel = "no CPU kernel gives its known answer — the miner does not run";

// Why a calibration gave no rate.
enum class Unmeasured {
  no_proven_kernel,  // no implementation gives the known answer (kNoProvenKernel on the console)
  stopped,           // its stop word ended it first; nothing was kept, the next asks again
};
using CpuCalibrated = std::expected<CpuRate, Unmeasured>;

// The calibration over `impls`: those that miss the known answer through `run` are dropped, and
// the fastest of the rest by `window_rate` over nine interleaved windows each is picked. The
// portable one is timed only when it is the only one left: it never beats a vector kernel.
// No rate when none gives the known answer: every block a kernel known to compute wrong found
// would be lost. `stop` is asked before the known answers and before every window.
CpuCalibrated calibrate_cpu(const std::vector<CpuImpl>& impls, const KernelRun& run, const WindowRate& window_rate,
                            const StopWord& stop = {});
// The calibration of this CPU: its proven implementations timed now, about 150 ms of CPU time
// on a machine with all of them, in windows of a few milliseconds each.
CpuCalibrated calibrate_cpu(const StopWord& stop = {});
// calibrate_cpu() once per process; nothing when no kernel gives its known answer.
std::optional<CpuRate> best_cpu_rate();
// The implementation best_cpu_rate picked, for callers that make a back end of their own (tests,
// benchmarks); the portable one when none gives the known answer.
CpuImpl best_cpu_impl();

// Runs invocations x in [x_begin, x_end) (each for all `params.iters` iterations) and lowers
// `out` by what they find. `impl` must be one of available_cpu_impls().
void cpu_kernel_run(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out,
                    CpuImpl impl);

// Hashes the CPU kernels have looked at whole (every word) since the process started, counted
// process-wide. A full look is meant to be rare whatever the target: it is what a batch costs on
// top of its hashing.
std::uint64_t cpu_full_looks();
void count_full_look();

// The implementation-specific entry points behind cpu_kernel_run.
void search_portable(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out);
void search_avx2(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out);
void search_shani(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out);
void search_shani_eight_way(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out);
void search_avx512(const Params& params, std::uint32_t x_begin, std::uint32_t x_end, Output& out);

}  // namespace dozez::gpu

#pragma once
// The miner's GPU back end through Vulkan: the kernel compiled to SPIR-V at build time
// (kernel_spirv), run on the device that choose_device picks. Everything is created when the
// device is opened and kept until the back end goes: the device and one compute queue, the
// pipeline, the "params", "out" and "readback" buffers, one command buffer and one fence.
//
// A batch runs as one or more dispatches (next_dispatch), each sized by the last one's rate to
// take about a quarter of a second, so that a stop word asked between them is seen soon on a slow
// device while a fast one runs the miner's batch as one. A dispatch writes "params", fills "out"
// with FF bytes, dispatches one invocation per `count` (up to 65,535 × 1 × 1 workgroups of 256),
// copies the 12 bytes of "out" to the host-visible "readback", submits, waits
// on the fence and reads the three words; the batch's outcome is the dispatches' merged. A
// failing Vulkan call is printed through gpu::on_error and the batch throws its text; once the
// device is lost every later batch throws that text at once.
#include <cstdint>
#include <memory>

#include "gpu/device_source.hpp"
#include "gpu/kernel.hpp"
#include "gpu/stop_word.hpp"

namespace dozez::gpu {

// A dispatch's time: short enough that a stop is seen soon on a slow device, long enough that
// the submission and the wait for its fence vanish beside it on a fast one.
inline constexpr double kDispatchSeconds = 0.25;
// The first dispatch of a back end whose rate is not known yet, in nonces.
inline constexpr std::uint32_t kFirstDispatchNonces = 65'536;

// The next dispatch of `batch` once its first `done` nonces have been dispatched: about `seconds`
// of work at `rate` hashes per second (kFirstDispatchNonces while the rate is 0), taken from where
// the last one ended and never past the batch's end. Whole iterations of the batch's `count` while
// one fits in that time; otherwise one iteration over fewer invocations, in whole workgroups, so
// that a device too slow for one iteration still stops soon. The batch's nonces are one run from
// its base, so dispatches that follow each other cover it without gap or overlap.
Params next_dispatch(const Params& batch, std::uint64_t done, double rate, double seconds = kDispatchSeconds);

// The machine's Vulkan devices, through the process's loader (vulkan::process_loader) and an
// instance of the source's own, made by its first listing and destroyed with the source: none,
// and one console line saying why, when the loader cannot be opened. An opened device runs
// `count` invocations per iteration: the miner's kGpuCount, fewer in tests so that a software
// device runs a batch quickly. Tests only: the daemon loads no driver to list the devices.
std::unique_ptr<DeviceSource> vulkan_devices(std::uint32_t count = kGpuCount);

// The devices the process's listing found (process_listing, in a child), waited for with `stop`
// asked now and then: none once it said stop. Opening one makes the process's own instance, which
// loads the drivers here and lives until the process exits: the miner's. Its devices open with
// kGpuCount invocations.
std::unique_ptr<DeviceSource> process_vulkan_devices(StopWord stop = {});

}  // namespace dozez::gpu

#pragma once
// The miner's GPU back end through Vulkan: the kernel compiled to SPIR-V at build time
// (kernel_spirv), run on the device that choose_device picks. Everything is created when the
// device is opened and kept until the back end goes: the device and one compute queue, the
// pipeline, the "params", "out" and "readback" buffers, one command buffer and one fence.
//
// A batch runs as one or more dispatches of whole iterations, each sized by the last one's rate
// to take about a quarter of a second, so that a stop word asked between them is seen soon on a slow
// device while a fast one runs the miner's batch as one. A dispatch writes "params", fills "out"
// with FF bytes, dispatches one invocation per `count` (65,535 × 1 × 1 workgroups of 256 for the
// miner's batches), copies the 12 bytes of "out" to the host-visible "readback", submits, waits
// on the fence and reads the three words; the batch's outcome is the dispatches' merged. A
// failing Vulkan call is printed through gpu::on_error and the batch throws its text; once the
// device is lost every later batch throws that text at once.
#include <cstdint>
#include <memory>

#include "gpu/device_source.hpp"
#include "gpu/kernel.hpp"

namespace dozez::gpu {

// The machine's Vulkan devices, through the process's loader (vulkan::process_loader): none,
// and one console line saying why, when the loader cannot be opened. An opened device runs
// `count` invocations per iteration: the miner's kGpuCount, fewer in tests so that a software
// device runs a batch quickly.
std::unique_ptr<DeviceSource> vulkan_devices(std::uint32_t count = kGpuCount);

}  // namespace dozez::gpu

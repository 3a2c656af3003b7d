#pragma once
// Telemetry of the first NVIDIA GPU through NVML, loaded afresh on every call.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace dozez::vram {

// "nvml.dll" on Windows, "libnvidia-ml.so.1" here.
extern const char* const kNvmlLibrary;

struct GpuStats {
  bool available = false;  // NVML loaded and initialised, GPU 0 found
  std::string name;
  std::uint32_t util_pct = 0;
  std::uint32_t temp_c = 0;
  double power_w = 0;
  std::uint32_t fan_pct = 0;
  std::uint32_t core_mhz = 0;
  std::uint32_t mem_mhz = 0;
  double pcie_rx_mbps = 0;
  double pcie_tx_mbps = 0;
  std::uint64_t vram_used_bytes = 0;
  std::uint64_t vram_total_bytes = 0;

  // Keys in declared order: available, name, utilPct, ... vramTotalBytes.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const GpuStats&, const GpuStats&) = default;
};

// Never fails: without the library or a GPU, `available` is false and everything else empty; a
// query that fails leaves its own figure at zero. Blocks (NVML calls): run it off the runtime.
GpuStats gpu_stats();
// As gpu_stats, loading NVML from `library`.
GpuStats gpu_stats(const std::filesystem::path& library);

// GPU 0's memory as NVML counts it: used and total bytes, and the bytes of each process in its
// compute and graphics lists (a process in both counts its larger figure). All empty when NVML
// or the GPU is missing; a failed query empties only its own part. Blocks.
struct GpuMemory {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::map<std::uint32_t, std::uint64_t> process_bytes;

  friend bool operator==(const GpuMemory&, const GpuMemory&) = default;
};
GpuMemory gpu_memory(const std::filesystem::path& library);

}  // namespace dozez::vram

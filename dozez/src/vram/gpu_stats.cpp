/*
 * Reads the first GPU's telemetry and memory through NVML, whose functions are looked up by name
 * at run time, so the program starts without the library. Each public call runs the full cycle in
 * read_first_device: load, init, get the handle of device 0, read, shut down. What is read is
 * passed in as a function: read_device for the full statistics, a lambda for the memory and
 * process lists. No handle or state is kept between calls.
 */
#include "vram/gpu_stats.hpp"

#include <algorithm>
#include <vector>

#include "platform/shared_library.hpp"

namespace dozez::vram {

#ifdef _WIN32
// The header's extern declaration gives this const external linkage; without it the name would be
// local to this source.
const char* const kNvmlLibrary = "nvml.dll";
#else
// The versioned name is the one the driver installs; the bare .so name usually comes only with
// development files.
const char* const kNvmlLibrary = "libnvidia-ml.so.1";
#endif

namespace {

// The few NVML types and entry points used, as the library's C interface defines them.
using NvmlReturn = int;
using NvmlDevice = void*;
// These numbers are part of NVML's binary interface and select what a query returns, so they can't
// be renumbered. Clock 1 is another domain, which is why memory is 2.
constexpr NvmlReturn kNvmlSuccess = 0;
constexpr unsigned kNvmlTemperatureGpu = 0;
constexpr unsigned kNvmlClockGraphics = 0;
constexpr unsigned kNvmlClockMem = 2;
constexpr unsigned kNvmlPcieTxBytes = 0;
constexpr unsigned kNvmlPcieRxBytes = 1;
constexpr unsigned kNvmlNameLength = 96;

// NVML writes this struct through a pointer, so both members must stay although only `gpu` is
// read.
struct NvmlUtilization {
  unsigned gpu;
  unsigned memory;
};
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using HandleFn = NvmlReturn (*)(unsigned, NvmlDevice*);
using NameFn = NvmlReturn (*)(NvmlDevice, char*, unsigned);
using UtilFn = NvmlReturn (*)(NvmlDevice, NvmlUtilization*);
using TempFn = NvmlReturn (*)(NvmlDevice, unsigned, unsigned*);
using PowerFn = NvmlReturn (*)(NvmlDevice, unsigned*);
using FanFn = NvmlReturn (*)(NvmlDevice, unsigned, unsigned*);
using ClockFn = NvmlReturn (*)(NvmlDevice, unsigned, unsigned*);
using PcieFn = NvmlReturn (*)(NvmlDevice, unsigned, unsigned*);
using MemoryFn = NvmlReturn (*)(NvmlDevice, NvmlMemory*);

// Returned when the caller's array is too short; NVML then puts the number of entries it needs
// into the count.
constexpr NvmlReturn kNvmlInsufficientSize = 7;
// All bits set: NVML's mark for a process whose memory it can't tell.
constexpr unsigned long long kNvmlValueNotAvailable = ~0ull;
// Must match the entry layout of the _v3 process queries field for field. The library fills an
// array of these, so dropping the two unused ids would shift every entry after the first.
struct NvmlProcess {
  unsigned pid;
  unsigned long long used_gpu_memory;
  unsigned gpu_instance_id;
  unsigned compute_instance_id;
};
using ProcessesFn = NvmlReturn (*)(NvmlDevice, unsigned*, NvmlProcess*);

// One of the device's process lists into `out`, keeping a process's larger figure.
void read_processes(const platform::SharedLibrary& nvml, NvmlDevice device, const char* query,
                    std::map<std::uint32_t, std::uint64_t>& out) {
  auto fn = nvml.function<ProcessesFn>(query);
  if (fn == nullptr) return;
  std::vector<NvmlProcess> list;
  unsigned count = 0;
  // Asking with no array only fetches the size. With no processes this already succeeds, the loop
  // is skipped and the list stays empty.
  NvmlReturn rc = fn(device, &count, nullptr);
  // The list may grow between the two calls: a few tries with room to spare.
  for (int attempt = 0; attempt < 3 && rc == kNvmlInsufficientSize; ++attempt) {
    // Eight spare entries: a reported 5 makes room for 13, so a few processes started in between
    // still fit.
    list.resize(static_cast<std::size_t>(count) + 8);
    count = static_cast<unsigned>(list.size());
    rc = fn(device, &count, list.data());
  }
  if (rc != kNvmlSuccess) return;
  // On success the count says how many entries were filled, so the spare ones are cut off;
  // otherwise they would show up as pid 0.
  list.resize(std::min<std::size_t>(count, list.size()));
  for (const NvmlProcess& p : list) {
    // An unknown figure becomes 0 but the process still gets its entry. Taken as it is, the mark
    // would win every comparison below.
    const std::uint64_t bytes = p.used_gpu_memory == kNvmlValueNotAvailable ? 0 : p.used_gpu_memory;
    auto& held = out[p.pid];
    // The larger figure is kept, not the sum: 300 in the compute list and 500 in the graphics list
    // give 500.
    held = std::max(held, bytes);
  }
}

// Each query on its own: a missing entry point or a failure leaves the figure as it was (zero).
GpuStats read_device(const platform::SharedLibrary& nvml, NvmlDevice device) {
  GpuStats stats;
  // This is only reached after init and the handle lookup succeeded, so the flag holds even if
  // every query below fails.
  stats.available = true;
  if (auto fn = nvml.function<NameFn>("nvmlDeviceGetName")) {
    char name[kNvmlNameLength] = {};
    if (fn(device, name, kNvmlNameLength) == kNvmlSuccess) {
      // Ends the text by force, so that reading it as a C string can't run past the buffer.
      name[kNvmlNameLength - 1] = '\0';
      stats.name = name;
    }
  }
  if (auto fn = nvml.function<UtilFn>("nvmlDeviceGetUtilizationRates")) {
    NvmlUtilization util{};
    if (fn(device, &util) == kNvmlSuccess) stats.util_pct = util.gpu;
  }
  if (auto fn = nvml.function<TempFn>("nvmlDeviceGetTemperature")) {
    unsigned value = 0;
    if (fn(device, kNvmlTemperatureGpu, &value) == kNvmlSuccess) stats.temp_c = value;
  }
  if (auto fn = nvml.function<PowerFn>("nvmlDeviceGetPowerUsage")) {
    unsigned milliwatts = 0;
    // NVML reports milliwatts: 45250 becomes 45.25 W.
    if (fn(device, &milliwatts) == kNvmlSuccess) stats.power_w = static_cast<double>(milliwatts) / 1000.0;
  }
  if (auto fn = nvml.function<FanFn>("nvmlDeviceGetFanSpeed_v2")) {
    unsigned value = 0;
    // Index 0 is the first fan; other fans are not read.
    if (fn(device, 0, &value) == kNvmlSuccess) stats.fan_pct = value;
  }
  if (auto fn = nvml.function<ClockFn>("nvmlDeviceGetClockInfo")) {
    unsigned value = 0;
    if (fn(device, kNvmlClockGraphics, &value) == kNvmlSuccess) stats.core_mhz = value;
    value = 0;
    if (fn(device, kNvmlClockMem, &value) == kNvmlSuccess) stats.mem_mhz = value;
  }
  if (auto fn = nvml.function<PcieFn>("nvmlDeviceGetPcieThroughput")) {
    unsigned kbps = 0;
    // The reading is in kilobytes per second: 12500 becomes 12.5.
    if (fn(device, kNvmlPcieRxBytes, &kbps) == kNvmlSuccess) stats.pcie_rx_mbps = static_cast<double>(kbps) / 1000.0;
    kbps = 0;
    if (fn(device, kNvmlPcieTxBytes, &kbps) == kNvmlSuccess) stats.pcie_tx_mbps = static_cast<double>(kbps) / 1000.0;
  }
  if (auto fn = nvml.function<MemoryFn>("nvmlDeviceGetMemoryInfo")) {
    NvmlMemory memory{};
    if (fn(device, &memory) == kNvmlSuccess) {
      stats.vram_used_bytes = memory.used;
      stats.vram_total_bytes = memory.total;
    }
  }
  return stats;
}

// Starts NVML from `library` and hands the first device to `read`; `Out{}` when any step fails.
template <typename Out, typename Read>
Out read_first_device(const std::filesystem::path& library, Read read) {
  // The library object must outlive every function pointer taken from it, so it stays in this
  // scope until the reading is over.
  auto nvml = platform::SharedLibrary::open(library);
  if (!nvml) return {};
  auto init = nvml->function<InitFn>("nvmlInit_v2");
  auto shutdown = nvml->function<ShutdownFn>("nvmlShutdown");
  auto handle = nvml->function<HandleFn>("nvmlDeviceGetHandleByIndex_v2");
  // All three entry points are checked before init runs, so NVML is never started without a way to
  // shut it down.
  if (init == nullptr || shutdown == nullptr || handle == nullptr || init() != kNvmlSuccess) return {};
  Out out;
  NvmlDevice device = nullptr;
  // The handle is only valid between init and shutdown, so `read` has to copy out all it needs and
  // must not keep the handle.
  if (handle(0, &device) == kNvmlSuccess) out = read(*nvml, device);
  // Balances the successful init, also when no device was found.
  shutdown();
  return out;
}

}  // namespace

// An ordered_json keeps the order of insertion, where a plain json object would sort its keys.
// Every key is written even when no GPU was found, with zeros and an empty name.
nlohmann::ordered_json GpuStats::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["available"] = available;
  out["name"] = name;
  out["utilPct"] = util_pct;
  out["tempC"] = temp_c;
  out["powerW"] = power_w;
  out["fanPct"] = fan_pct;
  out["coreMhz"] = core_mhz;
  out["memMhz"] = mem_mhz;
  out["pcieRxMbps"] = pcie_rx_mbps;
  out["pcieTxMbps"] = pcie_tx_mbps;
  out["vramUsedBytes"] = vram_used_bytes;
  out["vramTotalBytes"] = vram_total_bytes;
  return out;
}

GpuStats gpu_stats() { return gpu_stats(kNvmlLibrary); }

GpuStats gpu_stats(const std::filesystem::path& library) {
  return read_first_device<GpuStats>(library, read_device);
}

GpuMemory gpu_memory(const std::filesystem::path& library) {
  return read_first_device<GpuMemory>(library, [](const platform::SharedLibrary& nvml, NvmlDevice device) {
    GpuMemory out;
    if (auto fn = nvml.function<MemoryFn>("nvmlDeviceGetMemoryInfo")) {
      NvmlMemory memory{};
      if (fn(device, &memory) == kNvmlSuccess) {
        out.used_bytes = memory.used;
        out.total_bytes = memory.total;
      }
    }
    // Both lists go into the same map, which is how a process found in both ends up with one
    // entry.
    read_processes(nvml, device, "nvmlDeviceGetComputeRunningProcesses_v3", out.process_bytes);
    read_processes(nvml, device, "nvmlDeviceGetGraphicsRunningProcesses_v3", out.process_bytes);
    return out;
  });
}

}  // namespace dozez::vram

#pragma once
// Choosing the device the miner's GPU back end runs on. A DeviceSource stands for a GPU compute
// interface: it lists the machine's devices and opens one as a back end. The choice itself is a
// pure function over that list, so that a table of device lists tests it without a GPU.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dozez::gpu {

class KernelBackend;

// A device's kind as the interface reports it. A Cpu device is a software renderer (Mesa's
// lavapipe, for one): no GPU, and slower than the CPU back end's own kernel.
enum class DeviceKind { Discrete, Integrated, Virtual, Other, Cpu };

struct DeviceInfo {
  std::string name;
  DeviceKind kind = DeviceKind::Other;
  // Why the miner cannot run on it (no compute queue, limits below the kernel's); nothing when it can.
  std::optional<std::string> unusable;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The index of the device to open: the usable one of the most preferred kind (discrete,
// integrated, virtual, other), the first listed among equals. Software devices only with
// `allow_software`, and then after every other kind. Nothing when no device qualifies.
std::optional<std::size_t> choose_device(std::span<const DeviceInfo> devices, bool allow_software);

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // The devices in the interface's order; empty when the interface itself is missing.
  virtual std::vector<DeviceInfo> devices() = 0;
  // Opens the device at `index` of the last devices() with the kernel ready to run, or says why
  // it cannot.
  virtual std::expected<std::unique_ptr<KernelBackend>, std::string> open(std::size_t index) = 0;
};

// The switch that lets tests open a software device: VESKS_GPU_ALLOW_SOFTWARE set to "1".
bool software_devices_allowed();

}  // namespace dozez::gpu

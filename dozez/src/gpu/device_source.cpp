#include "gpu/device_source.hpp"

#include "runtime/env.hpp"

namespace dozez::gpu {

namespace {

// Lower is preferred; high performance first, as a discrete card is the one that mines fastest.
int preference(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Discrete:
      return 0;
    case DeviceKind::Integrated:
      return 1;
    case DeviceKind::Virtual:
      return 2;
    case DeviceKind::Other:
      return 3;
    case DeviceKind::Cpu:
      return 4;
  }
  return 5;
}

}  // namespace

std::optional<std::size_t> choose_device(std::span<const DeviceInfo> devices, bool allow_software) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceInfo& d = devices[i];
    if (d.unusable || (d.kind == DeviceKind::Cpu && !allow_software)) continue;
    if (!chosen || preference(d.kind) < preference(devices[*chosen].kind)) chosen = i;
  }
  return chosen;
}

bool software_devices_allowed() { return env::get("VESKS_GPU_ALLOW_SOFTWARE") == "1"; }

}  // namespace dozez::gpu

#pragma once
// The Vulkan back end in tests: on a machine without a GPU it runs on Mesa's lavapipe, a software
// device that only the test switch admits, and always under the Khronos validation layer, whose
// errors reach gpu::on_error (and so the test's standard error, which the tests check).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/miner.hpp"
#include "gpu/vulkan_backend.hpp"
#include "gpu/vulkan_instance.hpp"

namespace dozez::gpu::test {

inline constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// The process's Vulkan loader; null (and the test failed) when it cannot be opened.
inline std::shared_ptr<const vulkan::Loader> loader() {
  auto opened = vulkan::process_loader();
  if (!opened) {
    ADD_FAILURE() << "no Vulkan loader: " << opened.error();
    return nullptr;
  }
  return *opened;
}

inline bool validation_layer_installed() {
  const auto vk = loader();
  if (!vk) return false;
  std::uint32_t n = 0;
  if (vk->vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(n);
  if (vk->vkEnumerateInstanceLayerProperties(&n, layers.data()) < VK_SUCCESS) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (std::strcmp(layers[i].layerName, kValidationLayer) == 0) return true;
  }
  return false;
}

// Turns validation on for every Vulkan instance this process creates from now on, with the
// synchronization checks: lavapipe runs commands one after another, so a missing barrier would
// pass here and fail on a real GPU.
inline void validate_vulkan() {
  if (!validation_layer_installed()) {
    ADD_FAILURE() << "the Vulkan validation layer is missing: run scripts/install-deps";
    return;
  }
  ::setenv("VK_INSTANCE_LAYERS", kValidationLayer, 1);
  ::setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
}

// A device as the machine's driver reports it.
struct ReportedDevice {
  std::string name;
  VkPhysicalDeviceType type;
  bool software() const { return type == VK_PHYSICAL_DEVICE_TYPE_CPU; }
};

// The machine's Vulkan devices, read straight from their properties rather than through the
// miner's own reading of them (describe, choose_device), so that a test can tell whether the
// machine has a GPU without asking the code it tests.
inline std::vector<ReportedDevice> reported_devices() {
  const auto vk = loader();
  if (!vk) return {};
  auto instance = vulkan::Instance::create(vk);
  if (!instance) return {};
  std::vector<ReportedDevice> out;
  for (VkPhysicalDevice d : (*instance)->physical_devices()) {
    VkPhysicalDeviceProperties props{};
    (*instance)->fn().vkGetPhysicalDeviceProperties(d, &props);
    out.push_back({std::string(props.deviceName, ::strnlen(props.deviceName, sizeof props.deviceName)),
                   props.deviceType});
  }
  return out;
}

// The Vulkan back end on the machine's preferred device, software ones included, with `count`
// invocations per iteration; null (and the test failed) when none opens.
inline std::unique_ptr<KernelBackend> open_vulkan(std::uint32_t count = kGpuCount) {
  validate_vulkan();
  const auto devices = vulkan_devices(count);
  auto backend = open_gpu_backend(*devices, true);
  if (!backend) ADD_FAILURE() << "no Vulkan device opened: is mesa-vulkan-drivers (lavapipe) installed?";
  return backend;
}

}  // namespace dozez::gpu::test

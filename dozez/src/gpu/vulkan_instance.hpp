#pragma once
// The Vulkan instance under the miner's GPU back end and what the miner reads of a physical
// device. Errors that the driver or a validation layer reports outside any call's result
// (VK_EXT_debug_utils messages of error severity) go to gpu::on_error.
//
// Only the gpu module's Vulkan files and their tests include this header: it brings in
// <vulkan/vulkan.h>.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/device_source.hpp"
#include "gpu/vulkan_api.hpp"

namespace dozez::gpu::vulkan {

// A VkResult by its name ("VK_ERROR_DEVICE_LOST"); an unknown code by its number.
std::string result_text(VkResult result);

// Why no instance was made: the result of vkCreateInstance (VK_ERROR_INCOMPATIBLE_DRIVER when the
// machine has no Vulkan driver at all; VK_SUCCESS when the instance lacked an entry point) and the
// text that says so.
struct InstanceFailure {
  VkResult result = VK_SUCCESS;
  std::string text;
};

class Instance {
 public:
  // An instance of `loader` with the debug messenger when the loader offers VK_EXT_debug_utils;
  // why there is none when there is no Vulkan driver at all or the loader refuses.
  static std::expected<std::shared_ptr<Instance>, InstanceFailure> create(std::shared_ptr<const Loader> loader);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  VkInstance handle() const { return instance_; }
  // The instance's entry points, valid while it lives.
  const InstanceFunctions& fn() const { return fn_; }
  // The physical devices in the loader's order; empty when enumeration fails.
  std::vector<VkPhysicalDevice> physical_devices() const;
  // Labels an object of `device` for the driver's and the validation layers' messages; does
  // nothing without VK_EXT_debug_utils.
  void name_object(VkDevice device, VkObjectType type, std::uint64_t handle, const char* name) const;

  // The first queue family of `device` that runs compute work.
  std::optional<std::uint32_t> compute_queue_family(VkPhysicalDevice device) const;

  // The device's name and kind, and whether it has a compute queue and the limits the kernel's
  // dispatch needs (65,535 workgroups, 256 invocations per workgroup, 128 MiB per storage binding,
  // 4 descriptor sets).
  DeviceInfo describe(VkPhysicalDevice device) const;

 private:
  explicit Instance(std::shared_ptr<const Loader> loader) : loader_(std::move(loader)) {}
  std::shared_ptr<const Loader> loader_;
  InstanceFunctions fn_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  PFN_vkSetDebugUtilsObjectNameEXT set_name_ = nullptr;
};

}  // namespace dozez::gpu::vulkan

#pragma once
// The Vulkan loader (libvulkan.so.1), opened at run time: by the child that lists the devices
// (gpu/device_listing.hpp), and by the daemon only once the miner opens a device that child
// listed, so that a machine without it, or with a broken one, still starts the daemon and mines
// on the CPU. Nothing links against the loader: the build defines
// VK_NO_PROTOTYPES, which leaves <vulkan/vulkan.h> with its types only, and every entry point is
// looked up through the loader's vkGetInstanceProcAddr and an instance's vkGetDeviceProcAddr.
//
// Only the gpu module's Vulkan files and their tests include this header.
#ifndef VK_NO_PROTOTYPES
#error "the Vulkan loader is opened at run time: build with VK_NO_PROTOTYPES"
#endif
#include <vulkan/vulkan.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/shared_library.hpp"

// The entry points in use, by level. Each table below has one member per name, of the name's own
// PFN_ type, so that a call reads as the Vulkan call it is: `fn.vkCreateDevice(...)`.
#define DOZEZ_VK_LOADER_FUNCTIONS(X) \
  X(vkCreateInstance)                \
  X(vkEnumerateInstanceExtensionProperties) \
  X(vkEnumerateInstanceLayerProperties)

#define DOZEZ_VK_INSTANCE_FUNCTIONS(X)        \
  X(vkDestroyInstance)                        \
  X(vkEnumeratePhysicalDevices)               \
  X(vkGetPhysicalDeviceProperties)            \
  X(vkGetPhysicalDeviceQueueFamilyProperties) \
  X(vkGetPhysicalDeviceMemoryProperties)      \
  X(vkCreateDevice)                           \
  X(vkGetDeviceProcAddr)

#define DOZEZ_VK_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice)                 \
  X(vkGetDeviceQueue)                \
  X(vkDeviceWaitIdle)                \
  X(vkCreateShaderModule)            \
  X(vkDestroyShaderModule)           \
  X(vkCreateDescriptorSetLayout)     \
  X(vkDestroyDescriptorSetLayout)    \
  X(vkCreatePipelineLayout)          \
  X(vkDestroyPipelineLayout)         \
  X(vkCreateComputePipelines)        \
  X(vkDestroyPipeline)               \
  X(vkCreateBuffer)                  \
  X(vkDestroyBuffer)                 \
  X(vkGetBufferMemoryRequirements)   \
  X(vkAllocateMemory)                \
  X(vkFreeMemory)                    \
  X(vkBindBufferMemory)              \
  X(vkMapMemory)                     \
  X(vkInvalidateMappedMemoryRanges)  \
  X(vkCreateDescriptorPool)          \
  X(vkDestroyDescriptorPool)         \
  X(vkAllocateDescriptorSets)        \
  X(vkUpdateDescriptorSets)          \
  X(vkCreateCommandPool)             \
  X(vkDestroyCommandPool)            \
  X(vkAllocateCommandBuffers)        \
  X(vkResetCommandBuffer)            \
  X(vkBeginCommandBuffer)            \
  X(vkEndCommandBuffer)              \
  X(vkCmdUpdateBuffer)               \
  X(vkCmdFillBuffer)                 \
  X(vkCmdPipelineBarrier)            \
  X(vkCmdBindPipeline)               \
  X(vkCmdBindDescriptorSets)         \
  X(vkCmdDispatch)                   \
  X(vkCmdCopyBuffer)                 \
  X(vkCreateFence)                   \
  X(vkDestroyFence)                  \
  X(vkResetFences)                   \
  X(vkWaitForFences)                 \
  X(vkQueueSubmit)

#define DOZEZ_VK_MEMBER(name) PFN_##name name = nullptr;

namespace dozez::gpu::vulkan {

// The loader's own entry points, which need no instance.
struct LoaderFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  DOZEZ_VK_LOADER_FUNCTIONS(DOZEZ_VK_MEMBER)

  // Takes `get` as vkGetInstanceProcAddr and looks the others up through it; the name of the
  // first it lacks, nothing when it has them all.
  std::optional<std::string> load(PFN_vkGetInstanceProcAddr get);
};

// An instance's entry points.
struct InstanceFunctions {
  DOZEZ_VK_INSTANCE_FUNCTIONS(DOZEZ_VK_MEMBER)

  // Looks every entry point of `instance` up through `get`; the name of the first it lacks,
  // nothing when it has them all. The ones found are set either way, so that the instance can
  // still be destroyed.
  std::optional<std::string> load(PFN_vkGetInstanceProcAddr get, VkInstance instance);
};

// A device's entry points, straight from its driver.
struct DeviceFunctions {
  DOZEZ_VK_DEVICE_FUNCTIONS(DOZEZ_VK_MEMBER)

  // As InstanceFunctions::load, for `device` through its instance's vkGetDeviceProcAddr.
  std::optional<std::string> load(const InstanceFunctions& instance, VkDevice device);
};

// The loader, opened. Its entry points stay valid as long as it lives.
class Loader final : public LoaderFunctions {
 public:
  // Opens the library `name` (a file name searched the system's way, or a path) and looks up its
  // entry points. The error is the system's text when it cannot be opened, else names the entry
  // point it lacks.
  static std::expected<std::shared_ptr<const Loader>, std::string> open(const std::filesystem::path& name);

 private:
  explicit Loader(platform::SharedLibrary library) : library_(std::move(library)) {}
  platform::SharedLibrary library_;
};

// The loader's file name here.
extern const char* const kLoaderLibrary;

// The process's loader: VESKS_VULKAN_LOADER when set (a test's path that fails to open, for one),
// else kLoaderLibrary. Opened on the first call; its outcome, the failure too, is kept until the
// process exits, since a batch may still run on the miner thread then.
std::expected<std::shared_ptr<const Loader>, std::string> process_loader();

}  // namespace dozez::gpu::vulkan

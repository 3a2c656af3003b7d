// A stand-in Vulkan driver (an ICD) that misbehaves where a test asks: the Vulkan loader loads it
// when VK_DRIVER_FILES (VK_ICD_FILENAMES for older loaders) names a manifest pointing at this
// library, and DOZEZ_FAKE_VULKAN_DRIVER="{what}@{entry point}" says what it does when the loader
// calls that entry point: "hang" (waits for ever, using no CPU), "abort" or "crash" (a SIGSEGV).
// Elsewhere it answers as a driver without a device does. The few types and entry points of the
// loader's driver interface are declared here.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using Result = std::int32_t;
constexpr Result kSuccess = 0;
using Function = void (*)();

// A dispatchable handle's first word, which the loader owns.
constexpr std::uintptr_t kLoaderMagic = 0x01CDC0DE;
struct Instance {
  std::uintptr_t loader_data = kLoaderMagic;
};

// Does what the test asked when `entry` is the entry point it named.
void misbehave_at(std::string_view entry) {
  const char* asked = std::getenv("DOZEZ_FAKE_VULKAN_DRIVER");
  if (asked == nullptr) return;
  const std::string_view what(asked);
  const auto at = what.find('@');
  if (at == std::string_view::npos || what.substr(at + 1) != entry) return;
  const std::string_view action = what.substr(0, at);
  if (action == "hang") {
    for (;;) ::pause();
  }
  if (action == "abort") std::abort();
  if (action == "crash") ::raise(SIGSEGV);
}

Result create_instance(const void*, const void*, void** instance) {
  misbehave_at("vkCreateInstance");
  *instance = new Instance();
  return kSuccess;
}

void destroy_instance(void* instance, const void*) { delete static_cast<Instance*>(instance); }

Result enumerate_extensions(const char*, std::uint32_t* count, void*) {
  *count = 0;
  return kSuccess;
}

Result enumerate_physical_devices(void*, std::uint32_t* count, void**) {
  misbehave_at("vkEnumeratePhysicalDevices");
  *count = 0;
  return kSuccess;
}

// The core commands of an instance that the loader requires a driver to give, for physical
// devices this one never has: never called.
constexpr std::string_view kDeviceCommands[] = {"vkGetPhysicalDeviceFeatures",
                                                "vkGetPhysicalDeviceFormatProperties",
                                                "vkGetPhysicalDeviceImageFormatProperties",
                                                "vkGetPhysicalDeviceProperties",
                                                "vkGetPhysicalDeviceQueueFamilyProperties",
                                                "vkGetPhysicalDeviceMemoryProperties",
                                                "vkGetPhysicalDeviceSparseImageFormatProperties",
                                                "vkCreateDevice",
                                                "vkEnumerateDeviceExtensionProperties",
                                                "vkEnumerateDeviceLayerProperties",
                                                "vkGetDeviceProcAddr"};

void no_device() { std::abort(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Result vk_icdNegotiateLoaderICDInterfaceVersion(std::uint32_t* version) {
  misbehave_at("vk_icdNegotiateLoaderICDInterfaceVersion");
  if (*version > 2) *version = 2;
  return kSuccess;
}

__attribute__((visibility("default"))) Function vk_icdGetInstanceProcAddr(void*, const char* name) {
  misbehave_at("vk_icdGetInstanceProcAddr");
  const std::string_view n(name);
  if (n == "vkCreateInstance") return reinterpret_cast<Function>(&create_instance);
  if (n == "vkDestroyInstance") return reinterpret_cast<Function>(&destroy_instance);
  if (n == "vkEnumerateInstanceExtensionProperties") return reinterpret_cast<Function>(&enumerate_extensions);
  if (n == "vkEnumeratePhysicalDevices") return reinterpret_cast<Function>(&enumerate_physical_devices);
  for (const std::string_view command : kDeviceCommands) {
    if (n == command) return &no_device;
  }
  return nullptr;
}

}  // extern "C"

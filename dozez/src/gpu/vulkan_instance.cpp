/*
 * Opens a Vulkan instance through an already loaded loader and answers questions about the
 * physical devices it lists. Instance::create asks the loader for the debug-utils extension, makes
 * the instance, loads the instance-level functions and, where the extension is offered, adds a
 * messenger that passes driver and layer errors to on_error. The query methods go through the
 * function table filled there, so they need an instance that create returned successfully.
 * describe builds on compute_queue_family and compares a device's limits with what the kernel's
 * dispatch needs, recording the first shortfall as text. The destructor undoes whatever part of
 * create had succeeded.
 */
#include "gpu/vulkan_instance.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "gpu/kernel.hpp"
#include "gpu/miner.hpp"

namespace dozez::gpu::vulkan {

namespace {

// The limits of the kernel's one dispatch; every conformant Vulkan device has them, but a driver
// that reports less would fail the dispatch on every batch.
constexpr std::uint32_t kMinStorageRange = 128u << 20;
constexpr std::uint32_t kMinDescriptorSets = 4;

// Vulkan calls this from inside the call that raised the message, so it must not call Vulkan
// itself. Messages below error severity, or without text, are dropped.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0 && data != nullptr &&
      data->pMessage != nullptr) {
    // A copy, because the message belongs to the caller and is const, while the newlines have to
    // be replaced.
    std::string text = data->pMessage;
    std::replace(text.begin(), text.end(), '\n', ' ');  // one console line per error
    on_error(text);
  }
  return VK_FALSE;  // the call that raised it goes on as it would without a messenger
}

// Asks twice, first for the count and then for the entries. A failure counts as the extension not
// being offered, so the instance is then made without a messenger rather than refused.
bool offers_debug_utils(const Loader& loader) {
  std::uint32_t n = 0;
  if (loader.vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> extensions(n);
  // Errors are negative and VK_INCOMPLETE is positive, so a list that grew between the two calls
  // is still searched as far as it was filled.
  if (loader.vkEnumerateInstanceExtensionProperties(nullptr, &n, extensions.data()) < VK_SUCCESS) return false;
  // The second call sets n to the entries it wrote, which may be fewer than the first count.
  extensions.resize(n);
  for (const auto& e : extensions) {
    if (std::strcmp(e.extensionName, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0) return true;
  }
  return false;
}

}  // namespace

// Codes without a case keep their number: VK_ERROR_FORMAT_NOT_SUPPORTED, for one, becomes
// "VkResult -11".
std::string result_text(VkResult result) {
  switch (result) {
    case VK_SUCCESS:
      return "VK_SUCCESS";
    case VK_NOT_READY:
      return "VK_NOT_READY";
    case VK_TIMEOUT:
      return "VK_TIMEOUT";
    case VK_INCOMPLETE:
      return "VK_INCOMPLETE";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
      return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
      return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
      return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED:
      return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
      return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
      return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
      return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
      return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FRAGMENTED_POOL:
      return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_UNKNOWN:
      return "VK_ERROR_UNKNOWN";
    case VK_ERROR_OUT_OF_POOL_MEMORY:
      return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_ERROR_VALIDATION_FAILED_EXT:
      return "VK_ERROR_VALIDATION_FAILED_EXT";
    default:
      return "VkResult " + std::to_string(static_cast<int>(result));
  }
}

// The loader must not be null. The instance keeps a share of it, since the destructor still looks
// up a function through it. Failure to create the instance or to load its functions is returned to
// the caller; failure to set up the messenger is not.
std::expected<std::shared_ptr<Instance>, InstanceFailure> Instance::create(std::shared_ptr<const Loader> loader) {
  const bool debug_utils = offers_debug_utils(*loader);
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "dozez";
  app.pEngineName = "vesks-miner";
  app.apiVersion = VK_API_VERSION_1_0;
  const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};

  // The messenger also sees the instance's own creation and destruction.
  VkDebugUtilsMessengerCreateInfoEXT messenger{};
  messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  messenger.pfnUserCallback = on_message;

  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  if (debug_utils) {
    // A messenger object can exist only between the instance's creation and destruction; chaining
    // its description here covers those two calls as well.
    info.pNext = &messenger;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = extensions;
  }
  // Taken before the next line moves the loader away and leaves this pointer null.
  const PFN_vkGetInstanceProcAddr get = loader->vkGetInstanceProcAddr;
  // Owned from here on, so each early return below cleans up through the destructor.
  std::shared_ptr<Instance> made(new Instance(std::move(loader)));
  if (const VkResult r = made->loader_->vkCreateInstance(&info, nullptr, &made->instance_); r != VK_SUCCESS) {
    // The handle has no dependable value after a failed creation; null makes the destructor return
    // at once.
    made->instance_ = VK_NULL_HANDLE;
    return std::unexpected(InstanceFailure{r, "vkCreateInstance failed: " + result_text(r)});
  }
  // A missing function is no VkResult of its own, so the failure carries VK_SUCCESS and only the
  // text tells what went wrong.
  if (auto missing = made->fn_.load(get, made->instance_)) {
    // Destroyed with `made`.
    return std::unexpected(InstanceFailure{VK_SUCCESS, "the Vulkan instance has no " + *missing});
  }
  if (debug_utils) {
    const auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        get(made->instance_, "vkCreateDebugUtilsMessengerEXT"));
    // Optional: if the function is absent or fails, the instance is still returned, with a null
    // messenger that the destructor skips.
    if (create_messenger != nullptr &&
        create_messenger(made->instance_, &messenger, nullptr, &made->messenger_) != VK_SUCCESS) {
      made->messenger_ = VK_NULL_HANDLE;
    }
    made->set_name_ = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        get(made->instance_, "vkSetDebugUtilsObjectNameEXT"));
  }
  return made;
}

Instance::~Instance() {
  if (instance_ == VK_NULL_HANDLE) return;
  // The messenger is a child of the instance and goes first; its destroy function is also looked
  // up through the instance, which must still exist.
  if (messenger_ != VK_NULL_HANDLE) {
    const auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        loader_->vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy_messenger != nullptr) destroy_messenger(instance_, messenger_, nullptr);
  }
  // An instance whose function loading failed ends here too, so the pointer is checked before use.
  if (fn_.vkDestroyInstance != nullptr) fn_.vkDestroyInstance(instance_, nullptr);
}

// An empty list means either no devices or a failed query. The handles belong to this instance and
// are not to be used after it is gone.
std::vector<VkPhysicalDevice> Instance::physical_devices() const {
  std::uint32_t n = 0;
  if (fn_.vkEnumeratePhysicalDevices(instance_, &n, nullptr) != VK_SUCCESS) return {};
  std::vector<VkPhysicalDevice> devices(n);
  if (fn_.vkEnumeratePhysicalDevices(instance_, &n, devices.data()) < VK_SUCCESS) return {};
  devices.resize(n);
  return devices;
}

// Does nothing when debug utils is not available, so callers need not check for it first.
void Instance::name_object(VkDevice device, VkObjectType type, std::uint64_t handle, const char* name) const {
  if (set_name_ == nullptr) return;
  VkDebugUtilsObjectNameInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name;
  (void)set_name_(device, &info);  // a label only: its failure changes nothing
}

// Takes the lowest index that fits: with graphics and compute in family 0 and compute alone in
// family 1, it returns 0.
std::optional<std::uint32_t> Instance::compute_queue_family(VkPhysicalDevice device) const {
  std::uint32_t n = 0;
  fn_.vkGetPhysicalDeviceQueueFamilyProperties(device, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  fn_.vkGetPhysicalDeviceQueueFamilyProperties(device, &n, families.data());
  for (std::uint32_t i = 0; i < n; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0 && families[i].queueCount > 0) return i;
  }
  return std::nullopt;
}

// An unusable device is still described, with its name and kind. The checks form one chain, so
// only the first failing one is reported.
DeviceInfo Instance::describe(VkPhysicalDevice device) const {
  VkPhysicalDeviceProperties props{};
  fn_.vkGetPhysicalDeviceProperties(device, &props);
  DeviceInfo info;
  // The length is bounded by the array, so the read stays inside it even without a terminator.
  info.name = std::string(props.deviceName, strnlen(props.deviceName, sizeof props.deviceName));
  switch (props.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      info.kind = DeviceKind::Discrete;
      break;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      info.kind = DeviceKind::Integrated;
      break;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      info.kind = DeviceKind::Virtual;
      break;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      info.kind = DeviceKind::Cpu;
      break;
    default:
      info.kind = DeviceKind::Other;
      break;
  }
  const VkPhysicalDeviceLimits& l = props.limits;
  if (!compute_queue_family(device)) {
    info.unusable = "no compute queue";
  } else if (l.maxComputeWorkGroupCount[0] < kWorkgroups) {
    info.unusable = "at most " + std::to_string(l.maxComputeWorkGroupCount[0]) + " workgroups per dispatch";
  } else if (l.maxComputeWorkGroupSize[0] < kWorkgroupSize || l.maxComputeWorkGroupInvocations < kWorkgroupSize) {
    // Both limits bound a workgroup laid out along x, so the smaller is reported: a size of 1024
    // with 128 invocations gives "at most 128 invocations per workgroup".
    info.unusable = "at most " +
                    std::to_string(std::min(l.maxComputeWorkGroupSize[0], l.maxComputeWorkGroupInvocations)) +
                    " invocations per workgroup";
  } else if (l.maxStorageBufferRange < kMinStorageRange) {
    // The bound is 128 × 2^20 = 134,217,728 bytes; a device reporting exactly that passes.
    info.unusable = "storage bindings of at most " + std::to_string(l.maxStorageBufferRange) + " bytes";
  } else if (l.maxBoundDescriptorSets < kMinDescriptorSets) {
    info.unusable = "at most " + std::to_string(l.maxBoundDescriptorSets) + " descriptor sets";
  }
  return info;
}

}  // namespace dozez::gpu::vulkan

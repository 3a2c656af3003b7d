/*
 * Opens the Vulkan loader library at run time and fills the tables of entry points level by level.
 * Loader::open takes vkGetInstanceProcAddr from the library, an instance's table is looked up
 * through that, and a device's through the instance's table. Each load goes through its whole list
 * even after a miss and reports the first name it lacked.
 */
#include "gpu/vulkan_api.hpp"

#include <utility>

#include "runtime/env.hpp"

namespace dozez::gpu::vulkan {

#ifdef _WIN32
const char* const kLoaderLibrary = "vulkan-1.dll";
#else
const char* const kLoaderLibrary = "libvulkan.so.1";
#endif

// Sets the member `name` from `get(handle, "name")` and keeps the first name that is missing.
#define DOZEZ_VK_LOAD(name)                                    \
  name = reinterpret_cast<PFN_##name>(get(handle, #name));     \
  if (name == nullptr && !missing) missing = #name;

std::optional<std::string> LoaderFunctions::load(PFN_vkGetInstanceProcAddr get) {
  vkGetInstanceProcAddr = get;
  const VkInstance handle = VK_NULL_HANDLE;  // the commands that need no instance are asked so
  std::optional<std::string> missing;
  // The macro expands to code that uses the locals get, handle and missing, so these names must
  // stay as they are.
  DOZEZ_VK_LOADER_FUNCTIONS(DOZEZ_VK_LOAD)
  return missing;
}

std::optional<std::string> InstanceFunctions::load(PFN_vkGetInstanceProcAddr get, VkInstance handle) {
  std::optional<std::string> missing;
  DOZEZ_VK_INSTANCE_FUNCTIONS(DOZEZ_VK_LOAD)
  return missing;
}

std::optional<std::string> DeviceFunctions::load(const InstanceFunctions& instance, VkDevice handle) {
  // The instance's table must be loaded before this one.
  const PFN_vkGetDeviceProcAddr get = instance.vkGetDeviceProcAddr;
  std::optional<std::string> missing;
  DOZEZ_VK_DEVICE_FUNCTIONS(DOZEZ_VK_LOAD)
  return missing;
}

#undef DOZEZ_VK_LOAD

std::expected<std::shared_ptr<const Loader>, std::string> Loader::open(const std::filesystem::path& name) {
  auto library = platform::SharedLibrary::open(name);
  if (!library) return std::unexpected(library.error());
  // The constructor is private, so std::make_shared could not call it. On the error returns below
  // the loader goes, and its library member with it.
  std::shared_ptr<Loader> loader(new Loader(std::move(*library)));
  const auto get = loader->library_.function<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
  if (get == nullptr) return std::unexpected(name.string() + " has no vkGetInstanceProcAddr");
  if (auto missing = loader->load(get)) return std::unexpected(name.string() + " has no " + *missing);
  return loader;
}

std::expected<std::shared_ptr<const Loader>, std::string> process_loader() {
  // Never freed: the miner's context, which holds it, outlives every static.
  static const auto* const opened = new std::expected<std::shared_ptr<const Loader>, std::string>(
      Loader::open(env::get("VESKS_VULKAN_LOADER").value_or(kLoaderLibrary)));
  return *opened;
}

}  // namespace dozez::gpu::vulkan

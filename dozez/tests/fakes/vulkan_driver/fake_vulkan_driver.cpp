// A stand-in Vulkan driver (an ICD) that misbehaves where a test asks: the Vulkan loader loads it
// when VK_DRIVER_FILES (VK_ICD_FILENAMES for older loaders) names a manifest pointing at this
// library, and DOZEZ_FAKE_VULKAN_DRIVER="{what}@{entry point}" says what it does when the loader
// calls that entry point: "hang" (waits for ever, using no CPU), "spin" (keeps a core busy for
// ever), "abort", "crash" (a SIGSEGV), "fork" (starts a process named kFork that waits for ever,
// and answers) or "double-fork" (the same, started as a daemon starts itself: through a child that
// moves to a session of its own, starts it and ends, so that it is in neither the caller's group
// nor its tree). Several are given separated by commas
// ("fork@vkCreateInstance,hang@vkEnumeratePhysicalDevices"). Elsewhere it answers as a driver
// without a device does. The few types and entry points of the loader's driver interface are
// declared here.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

// The name of what "fork" and "double-fork" start, by which a test finds it (kFakeDriverForked of
// the tests' support).
constexpr const char* kFork = "fake-vk-forked";

[[noreturn]] void wait_for_ever() {
  for (;;) ::pause();
}

[[noreturn]] void become_the_forked() {
  ::prctl(PR_SET_NAME, kFork);
  wait_for_ever();
}

void act(std::string_view action) {
  if (action == "hang") wait_for_ever();
  if (action == "spin") {
    for (;;) __asm__ volatile("" ::: "memory");
  }
  if (action == "abort") std::abort();
  if (action == "crash") ::raise(SIGSEGV);
  if (action == "fork") {
    if (::fork() == 0) become_the_forked();
  }
  if (action == "double-fork") {
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::setsid();
      if (::fork() == 0) become_the_forked();
      ::_exit(0);
    }
    int status = 0;
    while (middle > 0 && ::waitpid(middle, &status, 0) < 0) {
    }
  }
}

// Does what the test asked at `entry`, for each "{what}@{entry}" that names it.
void misbehave_at(std::string_view entry) {
  const char* asked = std::getenv("DOZEZ_FAKE_VULKAN_DRIVER");
  if (asked == nullptr) return;
  std::string_view rest(asked);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view what = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto at = what.find('@');
    if (at != std::string_view::npos && what.substr(at + 1) == entry) act(what.substr(0, at));
  }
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

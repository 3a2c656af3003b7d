#pragma once
// The stand-in Vulkan driver (tests/fakes/vulkan_driver) as the only driver the Vulkan loader
// finds: a manifest in a folder of the test's own names it, and the environment that a process
// needs to load it instead of the machine's drivers, misbehaving as `misbehaviour` says
// ("hang@vkCreateInstance", "fork@vkCreateInstance,hang@vkEnumeratePhysicalDevices"; empty: a
// driver without a device).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::testing {

// The name of the process that the driver's "fork" and "double-fork" start, which waits for ever.
inline constexpr const char* kFakeDriverForked = "fake-vk-forked";

class FakeVulkanDriver {
 public:
  explicit FakeVulkanDriver(std::string misbehaviour) : misbehaviour_(std::move(misbehaviour)) {
    write_text(manifest(), R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")" +
                               std::string(DOZEZ_FAKE_VULKAN_DRIVER) + R"(", "api_version": "1.0.0"}})");
  }

  std::filesystem::path manifest() const { return dir_ / "fake_icd.json"; }

  // The variables as NAME=value entries, for a process started with an environment of its own.
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : variables()) out.push_back(name + "=" + value);
    return out;
  }

  // The variables set in this process while the returned guards live, for the children it starts.
  std::vector<std::unique_ptr<ScopedEnv>> set_here() const {
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : variables()) set.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    return set;
  }

 private:
  // VK_DRIVER_FILES for this loader, VK_ICD_FILENAMES for older ones.
  std::vector<std::pair<std::string, std::string>> variables() const {
    return {{"VK_DRIVER_FILES", manifest().string()},
            {"VK_ICD_FILENAMES", manifest().string()},
            {"DOZEZ_FAKE_VULKAN_DRIVER", misbehaviour_}};
  }

  std::string misbehaviour_;
  TempDir dir_;
};

}  // namespace dozez::testing

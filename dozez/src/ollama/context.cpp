/*
 * Forwards the install's operating system calls to the platform and environment layers, and keeps
 * one shared instance that each default Context refers to.
 */
#include "ollama/context.hpp"

#include <system_error>

#include "platform/installer.hpp"
#include "runtime/env.hpp"

namespace dozez::ollama {

std::optional<std::string> InstallPlatform::installer_unavailable() { return platform::installer_unavailable(); }

std::expected<std::uint32_t, std::string> InstallPlatform::run_installer(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& args) {
  return platform::run_installer(program, args);
}

std::expected<void, std::string> InstallPlatform::start_program(const std::filesystem::path& program) {
  return platform::start_detached(program);
}

std::optional<std::string> InstallPlatform::local_app_data() { return env::get("LOCALAPPDATA"); }

std::filesystem::path InstallPlatform::temp_dir() {
  // With an error_code the lookup reports failure instead of throwing; the caller then gets an
  // empty path and must check for it.
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path() : folder;
}

std::shared_ptr<InstallPlatform> machine_platform() {
  // Initialised once even when several threads make the first call together.
  static const std::shared_ptr<InstallPlatform> machine = std::make_shared<InstallPlatform>();
  return machine;
}

}  // namespace dozez::ollama

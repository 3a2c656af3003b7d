#include "platform/installer.hpp"

#include <utility>

#include "platform/process.hpp"

namespace dozez::platform {

namespace {

constexpr const char* kNoInstallers = "installers run on Windows only; install it with this system's package manager";

}  // namespace

std::optional<std::string> installer_unavailable() { return kNoInstallers; }

std::expected<std::uint32_t, std::string> run_installer(const std::filesystem::path&, const std::vector<std::string>&) {
  return std::unexpected(kNoInstallers);
}

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  auto child = spawn(std::move(options));
  if (!child) return std::unexpected(std::move(child.error()));
  // Dropping the handle leaves the process running; it is reaped in the background when it ends.
  return {};
}

}  // namespace dozez::platform

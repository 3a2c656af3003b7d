#pragma once
// What the Ollama tasks work with. The defaults are the daemon's own: its job, the fixed local
// Ollama address (never a mind's base address), the vendor's Windows installer, the steady
// clock and this machine's operating system. Tests hand in their own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ollama/job.hpp"
#include "runtime/clock.hpp"

namespace dozez::ollama {

inline constexpr std::string_view kOllamaAddress = "http://127.0.0.1:11434";
inline constexpr std::string_view kInstallerUrl = "https://ollama.com/download/OllamaSetup.exe";
// The download host as the owner reads it in the install's failure texts.
inline constexpr std::string_view kInstallerHost = "ollama.com";

// What the install needs of the operating system. The base class is this machine's. Every call
// but installer_unavailable (a quick answer for the start) may block and runs on the blocking pool.
class InstallPlatform {
 public:
  virtual ~InstallPlatform() = default;
  // Why no installer can run here, or nothing when one can.
  virtual std::optional<std::string> installer_unavailable();
  // Runs the installer and waits for it; its exit code, or the system's text.
  virtual std::expected<std::uint32_t, std::string> run_installer(const std::filesystem::path& program,
                                                                  const std::vector<std::string>& args);
  // Starts a program with no arguments that keeps running on its own.
  virtual std::expected<void, std::string> start_program(const std::filesystem::path& program);
  // LOCALAPPDATA, nothing when unset or not valid text.
  virtual std::optional<std::string> local_app_data();
  // The operating system's temporary folder (empty when it has none).
  virtual std::filesystem::path temp_dir();
};

std::shared_ptr<InstallPlatform> machine_platform();

struct Context {
  std::shared_ptr<OllamaJob> job = process_job();
  std::string address{kOllamaAddress};
  std::string installer_url{kInstallerUrl};
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  std::shared_ptr<InstallPlatform> platform = machine_platform();
};

}  // namespace dozez::ollama

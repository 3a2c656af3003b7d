#pragma once
// An operating system for the Ollama install on Windows, faked: it records the installer runs
// and program starts it is asked for and answers what the test scripted. Script it before the
// install starts; read the records once the job has ended.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ollama/context.hpp"

namespace dozez::fakes {

class FakeInstallPlatform final : public ollama::InstallPlatform {
 public:
  struct InstallerRun {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::string contents;  // the installer file's bytes when it was run
  };

  explicit FakeInstallPlatform(std::filesystem::path temp_dir) : temp_dir_(std::move(temp_dir)) {}

  // ---- the script ----
  std::optional<std::string> unavailable;  // nothing: installers can run
  std::expected<std::uint32_t, std::string> installer_exit = 0;
  std::expected<void, std::string> start_result;
  std::optional<std::string> local_app_data_value = "/home/owner/AppData/Local";
  // Called with "run_installer" or "start_program" before the call answers.
  std::function<void(std::string_view call)> on_call;

  // ---- the records ----
  std::vector<InstallerRun> runs() const;
  std::vector<std::filesystem::path> starts() const;

  std::optional<std::string> installer_unavailable() override { return unavailable; }
  std::expected<std::uint32_t, std::string> run_installer(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) override;
  std::expected<void, std::string> start_program(const std::filesystem::path& program) override;
  std::optional<std::string> local_app_data() override { return local_app_data_value; }
  std::filesystem::path temp_dir() override { return temp_dir_; }

 private:
  const std::filesystem::path temp_dir_;
  mutable std::mutex mutex_;  // guards the records
  std::vector<InstallerRun> runs_;
  std::vector<std::filesystem::path> starts_;
};

}  // namespace dozez::fakes

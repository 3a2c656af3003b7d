/*
 * Records each installer run and program start under a mutex, then calls the test's hook, then
 * returns the scripted result. The hook runs unlocked, so it can read the records, which already
 * include the current call.
 */
#include "fakes/fake_install_platform.hpp"

#include <fstream>
#include <iterator>
#include <utility>

namespace dozez::fakes {

std::vector<FakeInstallPlatform::InstallerRun> FakeInstallPlatform::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::vector<std::filesystem::path> FakeInstallPlatform::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::expected<std::uint32_t, std::string> FakeInstallPlatform::run_installer(const std::filesystem::path& program,
                                                                             const std::vector<std::string>& args) {
  // Read now, so the record survives a later deletion of the file; a file that cannot be opened
  // gives empty contents.
  std::ifstream in(program, std::ios::binary);
  InstallerRun run{program, args, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
  {
    std::lock_guard lock(mutex_);
    runs_.push_back(std::move(run));
  }
  if (on_call) on_call("run_installer");
  // Read after the hook, which can therefore still change the answer.
  return installer_exit;
}

std::expected<void, std::string> FakeInstallPlatform::start_program(const std::filesystem::path& program) {
  {
    std::lock_guard lock(mutex_);
    starts_.push_back(program);
  }
  if (on_call) on_call("start_program");
  return start_result;
}

}  // namespace dozez::fakes

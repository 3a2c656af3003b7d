/*
 * Finds the running program's folder through /proc and deletes a fixed set of names there.
 * Filesystem errors land in a local error_code that is dropped, so one stubborn item does not stop
 * the rest.
 */
#include "update/cleanup.hpp"

#include <system_error>

#include "platform/installation.hpp"

namespace dozez::update {

namespace fs = std::filesystem;

std::array<std::string_view, 3> leftover_files() {
  const platform::Installation& names = platform::installation();
  return {names.old_executable, kArchiveName, names.relaunch_script};
}

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  // Only the parent is used, so the " (deleted)" that Linux appends for an unlinked program does
  // not matter.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

void cleanup_leftovers() {
  if (auto folder = executable_folder()) cleanup_leftovers_in(*folder);
}

void cleanup_leftovers_in(const fs::path& folder) {
  for (std::string_view name : leftover_files()) {
    const fs::path item = folder / name;
    std::error_code ec;
    const auto status = fs::symlink_status(item, ec);
    if (ec || fs::is_directory(status)) continue;
    fs::remove(item, ec);
  }
  for (std::string_view name : kLeftoverFolders) {
    const fs::path item = folder / name;
    std::error_code ec;
    const auto status = fs::symlink_status(item, ec);
    if (ec) continue;
    // A regular file under a folder name matches neither branch and stays.
    if (fs::is_symlink(status))
      fs::remove(item, ec);
    else if (fs::is_directory(status))
      fs::remove_all(item, ec);
  }
}

}  // namespace dozez::update

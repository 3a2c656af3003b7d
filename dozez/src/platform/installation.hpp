#pragma once
// The names of an installed daemon's files beside its executable, and how an update relaunches
// it. Windows and this system each have their own; `installation()` is this system's. The relaunch
// is a script in the installation folder that waits (bounded) for the old daemon to end, calls the
// launcher and deletes itself, started as a process of its own that the daemon's exit leaves
// running.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dozez::platform {

struct Installation {
  std::string_view executable;      // "dozez.exe" / "dozez"
  std::string_view old_executable;  // the previous one, set aside by an update
  std::string_view core_launcher;   // its presence marks an installed app that may update itself
  std::string_view launcher;        // what the relaunch calls
  std::string_view relaunch_script;
};

inline constexpr Installation kWindowsInstallation{"dozez.exe", "dozez.exe.old", "launch-vesks-core.cmd",
                                                   "launch-vesks.cmd", "update-relaunch.cmd"};
inline constexpr Installation kUnixInstallation{"dozez", "dozez.old", "launch-vesks-core.sh", "launch-vesks.sh",
                                                "update-relaunch.sh"};

// This system's names.
const Installation& installation();

// The longest the relaunch waits for the old daemon to end before it starts the launcher anyway.
inline constexpr std::chrono::seconds kRelaunchWait{60};

// The relaunch script for the daemon with process id `old_pid`, on Windows and here.
std::string windows_relaunch_script(int old_pid);
std::string unix_relaunch_script(int old_pid);
// This system's.
std::string relaunch_script(int old_pid);

// The PowerShell command text that has WMI start "cmd.exe /c" with the script, hidden, in the
// installation folder, as a process that is no child of the daemon. Both paths are quoted for the
// single-quoted PowerShell strings they stand in.
std::string windows_relaunch_command(const std::filesystem::path& script, const std::filesystem::path& folder);

// Starts the script written at `script` as a process of its own in `folder`. The error is the
// system's text. Blocking.
std::expected<void, std::string> start_relaunch(const std::filesystem::path& script, const std::filesystem::path& folder);

}  // namespace dozez::platform

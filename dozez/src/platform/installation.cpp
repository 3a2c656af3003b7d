/*
 * Picks the installed file names for the system and builds the script that restarts the daemon
 * after an update. Both scripts poll the old process id, call the launcher with "frombutton" and
 * remove themselves. The script must be on disk before it is started: Windows goes through
 * PowerShell and WMI, other systems run it with /bin/sh.
 */
#include "platform/installation.hpp"

#include <string>

#include "platform/installer.hpp"

namespace dozez::platform {

namespace {

constexpr std::string_view kBlanks = "          ";

// A text inside a single-quoted PowerShell string: each quote doubled.
std::string powershell_quoted(std::string_view text) {
  // Doubling is the only escape such a string needs: it's becomes it''s.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace

const Installation& installation() {
#ifdef _WIN32
  return kWindowsInstallation;
#else
  return kUnixInstallation;
#endif
}

std::string windows_relaunch_script(int old_pid) {
  // tasklist succeeds even when nothing matches, so find decides whether the loop ends early.
  // Pinging twice takes about a second, the gap between the two echoes.
  const std::string pid = std::to_string(old_pid);
  const std::string tries = std::to_string(kRelaunchWait.count());
  // One try a second: tasklist lists the pid while the old daemon still runs.
  return "@echo off\r\n"
         "for /l %%i in (1,1," + tries + ") do (\r\n"
         "  tasklist /fi \"PID eq " + pid + "\" /nh | find \" " + pid + " \" >nul || goto relaunch\r\n"
         "  ping -n 2 127.0.0.1 >nul\r\n"
         ")\r\n"
         ":relaunch\r\n"
         "call \"%~dp0" + std::string(kWindowsInstallation.launcher) + "\" frombutton\r\n"
         "del \"%~f0\"\r\n";
}

std::string unix_relaunch_script(int old_pid) {
  // 60 s gives 600 rounds of 0.1 s. kill -0 sends no signal, it only tests that the process
  // exists. The script is removed before exec, which replaces the shell, so that no later line
  // would run.
  const std::string tenths = std::to_string(kRelaunchWait.count() * 10);
  return "#!/bin/sh\n"
         "# Waits for the old daemon to end (at most " + std::to_string(kRelaunchWait.count()) +
         " s), then starts the launcher.\n"
         "here=$(dirname \"$0\")\n"
         "i=0\n"
         "while kill -0 " + std::to_string(old_pid) + " 2>/dev/null && [ $i -lt " + tenths + " ]; do\n"
         "  sleep 0.1\n"
         "  i=$((i + 1))\n"
         "done\n"
         "rm -f \"$0\"\n"
         "cd \"$here\" && exec /bin/sh ./" + std::string(kUnixInstallation.launcher) + " frombutton\n";
}

std::string relaunch_script(int old_pid) {
#ifdef _WIN32
  return windows_relaunch_script(old_pid);
#else
  return unix_relaunch_script(old_pid);
#endif
}

std::string windows_relaunch_command(const std::filesystem::path& script, const std::filesystem::path& folder) {
  // ShowWindow 0 hides the window.
  std::string out = "$s = New-CimInstance -ClassName Win32_ProcessStartup -ClientOnly -Property @{ShowWindow=[UInt16]0};";
  out += kBlanks;
  out += "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{";
  out += kBlanks;
  // The double quotes are for cmd.exe and keep a path with blanks whole.
  out += "CommandLine = 'cmd.exe /c \"";
  out += powershell_quoted(script.string());
  out += "\"'; CurrentDirectory = '";
  out += powershell_quoted(folder.string());
  out += "';";
  out += kBlanks;
  out += "ProcessStartupInformation = $s } | Out-Null";
  return out;
}

std::expected<void, std::string> start_relaunch(const std::filesystem::path& script, const std::filesystem::path& folder) {
#ifdef _WIN32
  return start_detached("powershell", {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                                       windows_relaunch_command(script, folder)});
#else
  (void)folder;  // the script changes to its own folder
  return start_detached("/bin/sh", {script.string()});
#endif
}

}  // namespace dozez::platform

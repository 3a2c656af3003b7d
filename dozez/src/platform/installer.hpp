#pragma once
// Installing software: running a downloaded installer and waiting for it, and starting a program
// that keeps running on its own. Everything here blocks its caller; tasks call it through
// run_blocking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dozez::platform {

// Why this system cannot run an installer, or nothing when it can.
std::optional<std::string> installer_unavailable();

// Runs the installer hidden with these arguments and waits for it to exit. The exit code as the
// system reports it (on Windows a 32-bit value whose top bit marks a crash), or the system's
// text when it cannot be run or awaited.
std::expected<std::uint32_t, std::string> run_installer(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

// Starts the program hidden with no input or output, then lets it go: the daemon neither waits
// for it nor ends it. The error is the system's text for a program that cannot be started.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args = {});

}  // namespace dozez::platform

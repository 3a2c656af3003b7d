#pragma once
// Starting a lane's engine with its log file.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "settings/daemon_config.hpp"
#include "sidecar/lane_state.hpp"

namespace dozez::sidecar {

// Starts cfg.cmd (for asr followed by "--model-size" and the configured size) in cfg.cwd (the
// daemon's own when empty), hidden, with an empty standard input and both output streams
// appended to `log_path`, bound to end with the daemon, its mark in its environment and its
// record beside the log (sidecar/leftovers.hpp). Does not wait for it. Failures: "launch command is empty" (nothing
// opened), "cannot open sidecar log: ...", "cannot clone log handle: ...", "could not launch
// ({program}): ...". Blocks briefly (file and process creation).
std::expected<platform::Child, std::string> spawn_process(SidecarLane lane, const settings::LaneCfg& cfg,
                                                          const std::filesystem::path& log_path);

// VESKS_LAUNCH_HOLD_MS, whole milliseconds up to 60000, holds each engine's process that long
// between its fork and its binding to the daemon (platform::SpawnOptions::hold_after_fork), so
// that the process tests can kill the daemon in that window. Unset or anything else: no hold.
std::chrono::milliseconds launch_hold();

}  // namespace dozez::sidecar

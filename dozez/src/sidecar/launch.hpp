#pragma once
// Starting a lane's engine with its log file.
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
// record beside the log (sidecar/leftovers.hpp). Does not wait for it. Failures: "launch command
// is empty" (nothing opened), "cannot open sidecar log: ...", "cannot clone log handle: ...",
// "could not launch ({program}): ...". Blocks briefly (file and process creation).
// VESKS_LAUNCH_HOLD_MS (tests only, whole milliseconds up to 60000) holds the process that long
// between its fork and its binding to the daemon, so that a test can kill the daemon then.
std::expected<platform::Child, std::string> spawn_process(SidecarLane lane, const settings::LaneCfg& cfg,
                                                          const std::filesystem::path& log_path);

}  // namespace dozez::sidecar

#pragma once
// Where a lane's engine is installed and how it is launched: the search of the app directory
// and the sibling application's folder, and the configuration in force at a start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/daemon_config.hpp"
#include "sidecar/lane_state.hpp"

namespace dozez::sidecar {

class SidecarRegistry;
namespace fs = std::filesystem;

// The port of the lane's endpoint (the text after its last ":", or all of it): ASCII digits with
// one optional leading "+", at most 65535; the lane's default port otherwise.
std::uint16_t lane_port(SidecarLane lane);

// program --port <port> --host 127.0.0.1 --logs-dir <data>/logs
std::vector<std::string> base_command(std::uint16_t port, const fs::path& data_dir, const std::string& program);

// A launch command for the lane's engine, found by testing at most nine paths, in order: the
// packaged engine under <app>/sidecars/<lane> (then its "dist" variant), else a source tree there
// or in the sibling application's backend with an interpreter from either. None when nothing is
// installed. Nothing is remembered between calls.
std::optional<settings::LaneCfg> discover_lane(const fs::path& data_dir, SidecarLane lane, std::uint16_t port,
                                               std::uint64_t idle_secs);

// The lane's configuration in <data>/daemon.json when the file reads as a valid configuration
// and names one for the lane; else `current`. An edit of the file takes effect at the next start.
std::optional<settings::LaneCfg> lane_config(const SidecarRegistry& registry, SidecarLane lane,
                                             const std::optional<settings::LaneCfg>& current);

}  // namespace dozez::sidecar

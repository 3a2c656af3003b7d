#pragma once
// The speech models a lane's engine fetches into the local model cache, and the recognition model
// size the owner chose. The daemon never fetches models: an engine that needs them does when it
// starts; one that brings its own (as the repository's engines do) declares so.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/daemon_config.hpp"
#include "settings/daemon_json.hpp"
#include "sidecar/lane_state.hpp"

namespace dozez::sidecar {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultAsrModel = "large-v3-turbo";

struct LaneModel {
  std::string_view cache_folder;  // "models--<org>--<name>"
  std::uint64_t size_mb = 0;

  friend bool operator==(const LaneModel&, const LaneModel&) = default;
};

// daemon.json of the data directory that VESKS_DATA_DIR names (else "data").
fs::path daemon_json_path();

// "small", "medium" or "large-v3-turbo" as daemon.json's asrModelSize says (exactly); the last
// for anything else, a missing or broken file included.
std::string asr_model_size();

// Sets asrModelSize in daemon.json, keeping every other key. Fails with "unknown ASR model
// {size}" for any other size, "daemon.json is not an object", or the file not read or not
// written (daemon_json::modify).
std::expected<void, daemon_json::Failure> set_asr_model(std::string_view size);

// tts: VoxCPM2 and the tiny whisper model; asr: the model of the configured size.
std::vector<LaneModel> lane_models(SidecarLane lane);

// The first of VESKS_HF_HUB, HF_HOME/hub, $HOME/.cache/huggingface/hub; none when none is set.
std::optional<fs::path> model_cache_root();

// Megabytes of the lane's models not on disk (root/<folder>/snapshots missing); all of them
// without a cache root.
std::uint64_t missing_model_mb(SidecarLane lane);

// Megabytes the engine of `cfg` would fetch before it can speak or hear: missing_model_mb for an
// engine that fetches its models, 0 for one that declares it brings its own, 0 without an engine.
std::uint64_t download_needed_mb(SidecarLane lane, const std::optional<settings::LaneCfg>& cfg);

}  // namespace dozez::sidecar

#pragma once
// The typed view of the voice-lane sections of daemon.json. Unlike the section readers, this
// read is strict and reports its failure: a missing, repeated or ill-typed member fails the
// whole record, both lanes.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/read.hpp"

namespace dozez::settings {

// One speech lane's launch settings. JSON keys, in this order: cmd, cwd, idleSecs (all three
// required), then what the engine declares of itself, each written only when known: engine,
// downloadsModels, usesGpu. Other keys are ignored.
struct LaneCfg {
  LaneCfg() = default;
  LaneCfg(std::vector<std::string> cmd, std::string cwd, std::uint64_t idle_secs)
      : cmd(std::move(cmd)), cwd(std::move(cwd)), idle_secs(idle_secs) {}

  std::vector<std::string> cmd;  // the program, then its arguments
  std::string cwd;               // working folder of the launched process
  std::uint64_t idle_secs = 0;   // seconds the lane may stay idle before it is stopped
  // Discovery copies these from the engine's declaration. A command set by hand has none and is
  // taken for an engine that fetches its models and holds GPU memory, so it keeps the download
  // consent and the free-memory check.
  std::optional<std::string> engine;    // the engine's own name, as "espeak-ng"
  std::optional<bool> downloads_models;
  std::optional<bool> uses_gpu;

  bool fetches_models() const { return downloads_models.value_or(true); }
  bool holds_gpu_memory() const { return uses_gpu.value_or(true); }

  // `text`: one JSON value.
  static std::expected<LaneCfg, json::ReadError> deserialize(std::string_view text);
  nlohmann::ordered_json to_json() const;

  static constexpr std::string_view kName = "LaneCfg";
  void fields(auto& f) {
    f.required("cmd", cmd);
    f.required("cwd", cwd);
    f.required("idleSecs", idle_secs);
    f.optional("engine", engine);
    f.optional("downloadsModels", downloads_models);
    f.optional("usesGpu", uses_gpu);
  }

  friend bool operator==(const LaneCfg&, const LaneCfg&) = default;
};

// `tts` and `asr`, in this order; absent or null is none. Other members are ignored.
struct DaemonConfig {
  std::optional<LaneCfg> tts;
  std::optional<LaneCfg> asr;

  // The whole text must be one JSON object.
  static std::expected<DaemonConfig, json::ReadError> deserialize(std::string_view text);
  // Lanes without a configuration are written as null.
  nlohmann::ordered_json to_json() const;

  static constexpr std::string_view kName = "DaemonConfig";
  void fields(auto& f) {
    f.defaulted("tts", tts);
    f.defaulted("asr", asr);
  }

  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

}  // namespace dozez::settings

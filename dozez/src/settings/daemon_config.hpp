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
#include <vector>

#include "json/read.hpp"

namespace dozez::settings {

// One speech lane's launch settings. JSON keys, in this order: cmd, cwd, idleSecs; all three
// required, other keys ignored.
struct LaneCfg {
  std::vector<std::string> cmd;  // the program, then its arguments
  std::string cwd;               // working folder of the launched process
  std::uint64_t idle_secs = 0;   // seconds the lane may stay idle before it is stopped

  // `text`: one JSON value.
  static std::expected<LaneCfg, json::ReadError> deserialize(std::string_view text);
  nlohmann::ordered_json to_json() const;

  static constexpr std::string_view kName = "LaneCfg";
  void fields(auto& f) {
    f.required("cmd", cmd);
    f.required("cwd", cwd);
    f.required("idleSecs", idle_secs);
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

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

  static std::expected<LaneCfg, json::ReadError> deserialize(const json::Value& value);
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const LaneCfg&, const LaneCfg&) = default;
};
void read_fields(json::ObjectReader& reader, LaneCfg& lane);

// `tts` and `asr`, in this order; absent or null is none. Other members are ignored.
struct DaemonConfig {
  std::optional<LaneCfg> tts;
  std::optional<LaneCfg> asr;

  // The whole text must be one JSON object.
  static std::expected<DaemonConfig, json::ReadError> deserialize(std::string_view text);
  // Lanes without a configuration are written as null.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};
void read_fields(json::ObjectReader& reader, DaemonConfig& config);

}  // namespace dozez::settings

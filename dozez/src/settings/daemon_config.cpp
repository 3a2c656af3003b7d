#include "settings/daemon_config.hpp"

namespace dozez::settings {

void read_fields(json::ObjectReader& reader, LaneCfg& lane) {
  reader.required("cmd", lane.cmd);
  reader.required("cwd", lane.cwd);
  reader.required("idleSecs", lane.idle_secs);
}

std::expected<LaneCfg, json::ReadError> LaneCfg::deserialize(const json::Value& value) {
  return json::read<LaneCfg>(value);
}

nlohmann::ordered_json LaneCfg::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cmd"] = cmd;
  out["cwd"] = cwd;
  out["idleSecs"] = idle_secs;
  return out;
}

void read_fields(json::ObjectReader& reader, DaemonConfig& config) {
  reader.optional("tts", config.tts);
  reader.optional("asr", config.asr);
}

std::expected<DaemonConfig, json::ReadError> DaemonConfig::deserialize(std::string_view text) {
  return json::read<DaemonConfig>(text);
}

nlohmann::ordered_json DaemonConfig::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["tts"] = tts ? tts->to_json() : nlohmann::ordered_json(nullptr);
  out["asr"] = asr ? asr->to_json() : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace dozez::settings

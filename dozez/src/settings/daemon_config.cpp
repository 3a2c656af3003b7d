#include "settings/daemon_config.hpp"

#include "json/record.hpp"

namespace dozez::settings {

std::expected<LaneCfg, json::ReadError> LaneCfg::deserialize(std::string_view text) {
  return json::read<LaneCfg>(text);
}

nlohmann::ordered_json LaneCfg::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cmd"] = cmd;
  out["cwd"] = cwd;
  out["idleSecs"] = idle_secs;
  if (engine) out["engine"] = *engine;
  if (downloads_models) out["downloadsModels"] = *downloads_models;
  if (uses_gpu) out["usesGpu"] = *uses_gpu;
  return out;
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

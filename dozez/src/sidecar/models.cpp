#include "sidecar/models.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "runtime/env.hpp"
#include "settings/daemon_json.hpp"

namespace dozez::sidecar {

namespace {

constexpr std::array<std::string_view, 3> kAsrSizes{"small", "medium", "large-v3-turbo"};

constexpr LaneModel kVoxCpm{"models--openbmb--VoxCPM2", 4750};
constexpr LaneModel kWhisperTiny{"models--Systran--faster-whisper-tiny", 75};
constexpr std::array<LaneModel, 3> kAsrModels{{
    {"models--Systran--faster-whisper-small", 484},
    {"models--Systran--faster-whisper-medium", 1530},
    {"models--mobiuslabsgmbh--faster-whisper-large-v3-turbo", 1550},
}};

bool known_size(std::string_view size) {
  for (auto s : kAsrSizes) {
    if (s == size) return true;
  }
  return false;
}

}  // namespace

fs::path daemon_json_path() { return daemon_json::path(); }

std::string asr_model_size() {
  auto value = daemon_json::read_section("asrModelSize");
  if (value && value->is_string() && known_size(value->get_ref<const std::string&>())) {
    return value->get<std::string>();
  }
  return std::string(kDefaultAsrModel);
}

std::expected<void, daemon_json::Failure> set_asr_model(std::string_view size) {
  if (!known_size(size)) return std::unexpected(daemon_json::Failure{"unknown ASR model " + std::string(size), {}});
  return daemon_json::modify([&](nlohmann::json& root) -> std::expected<void, std::string> {
    root["asrModelSize"] = std::string(size);
    return {};
  });
}

std::vector<LaneModel> lane_models(SidecarLane lane) {
  if (lane == SidecarLane::tts) return {kVoxCpm, kWhisperTiny};
  const std::string size = asr_model_size();
  for (std::size_t i = 0; i < kAsrSizes.size(); ++i) {
    if (kAsrSizes[i] == size) return {kAsrModels[i]};
  }
  return {kAsrModels.back()};
}

std::optional<fs::path> model_cache_root() {
  if (auto hub = env::get("VESKS_HF_HUB")) return fs::path(*hub);
  if (auto home = env::get("HF_HOME")) return fs::path(*home) / "hub";
  // The user profile folder; any bytes will do, it is only joined and tested.
  if (const char* profile = std::getenv("HOME")) return fs::path(profile) / ".cache" / "huggingface" / "hub";
  return std::nullopt;
}

std::uint64_t missing_model_mb(SidecarLane lane) {
  const auto root = model_cache_root();
  std::uint64_t missing = 0;
  for (const auto& model : lane_models(lane)) {
    std::error_code ec;
    if (root && fs::exists(*root / model.cache_folder / "snapshots", ec)) continue;
    missing += model.size_mb;
  }
  return missing;
}

std::uint64_t download_needed_mb(SidecarLane lane, const std::optional<settings::LaneCfg>& cfg) {
  if (!cfg || !cfg->fetches_models()) return 0;
  return missing_model_mb(lane);
}

}  // namespace dozez::sidecar

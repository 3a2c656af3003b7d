#include "mining/status.hpp"

#include <cmath>

namespace dozez::mining {

namespace {

nlohmann::ordered_json number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

template <class T>
nlohmann::ordered_json text_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::ordered_json to_json(const MiningStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = s.enabled;
  out["intensity"] = number_or_null(s.intensity);
  out["hashrate"] = number_or_null(s.hashrate);
  out["bestBits"] = s.best_bits;
  out["bestDifficulty"] = number_or_null(s.best_difficulty);
  out["tickets"] = s.tickets;
  out["sessionSecs"] = s.session_secs;
  out["sessionTickets"] = s.session_tickets;
  out["sessionBestBits"] = s.session_best_bits;
  out["blocksFound"] = s.blocks_found;
  out["rewardTo"] = text_or_null(s.reward_to);
  out["minerTag"] = text_or_null(s.miner_tag);
  out["oddsPerBlock"] = number_or_null(s.odds_per_block);
  out["oddsPerYear"] = number_or_null(s.odds_per_year);
  out["projected"] = s.projected;
  out["gpuAvailable"] = s.gpu_available;
  out["gpuName"] = text_or_null(s.gpu_name);
  out["lastError"] = text_or_null(s.last_error);
  if (s.last_mined) {
    nlohmann::ordered_json mined = nlohmann::ordered_json::object();
    mined["height"] = s.last_mined->height;
    mined["hash"] = s.last_mined->hash;
    mined["rewardSats"] = s.last_mined->reward_sats;
    out["lastMined"] = std::move(mined);
  } else {
    out["lastMined"] = nullptr;
  }
  return out;
}

}  // namespace dozez::mining

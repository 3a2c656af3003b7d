/*
 * Builds the JSON form of a miner snapshot for the routes that show it, with the same set of keys
 * whatever the snapshot holds, so a reader can tell "no value" from "no such key".
 */
#include "mining/status.hpp"

#include "json/write.hpp"

namespace dozez::mining {

using json::or_null;

nlohmann::ordered_json to_json(const MiningStatus& s) {
  // The ordered type keeps insertion order, so the order of the assignments below is the order of
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = s.enabled;
  out["intensity"] = s.intensity;
  out["hashrate"] = s.hashrate;
  out["bestBits"] = s.best_bits;
  out["bestDifficulty"] = s.best_difficulty;
  out["tickets"] = s.tickets;
  out["sessionSecs"] = s.session_secs;
  out["sessionTickets"] = s.session_tickets;
  out["sessionBestBits"] = s.session_best_bits;
  out["blocksFound"] = s.blocks_found;
  out["rewardTo"] = or_null(s.reward_to);
  out["minerTag"] = or_null(s.miner_tag);
  out["oddsPerBlock"] = or_null(s.odds_per_block);
  out["oddsPerYear"] = or_null(s.odds_per_year);
  out["projected"] = s.projected;
  out["gpuAvailable"] = s.gpu_available;
  out["gpuName"] = or_null(s.gpu_name);
  out["lastError"] = or_null(s.last_error);
  // Both branches set the key: before the first mined block it is null, not absent.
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

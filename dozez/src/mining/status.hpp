#pragma once
// The miner's status snapshot, as the mining routes show it and the chain pulse reads it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace dozez::mining {

// The last block this machine mined since start (kept in memory only).
struct LastMined {
  std::uint64_t height = 0;
  std::string hash{};  // display order, lowercase hex
  std::uint64_t reward_sats = 0;
  friend bool operator==(const LastMined&, const LastMined&) = default;
};

// Fields in the order of the JSON keys (to_json).
struct MiningStatus {
  bool enabled = false;
  double intensity = 0.0;              // a fraction, 0.05 to 1.0
  double hashrate = 0.0;               // hashes per second of the last batch × intensity; 0 once off
                                       // has stopped the hashing
  std::uint32_t best_bits = 0;         // lifetime best leading zero bits of a header hash
  double best_difficulty = 0.0;        // 2^best_bits; 0 for 0 bits
  std::uint64_t tickets = 0;           // lifetime header hashes
  std::uint64_t session_secs = 0;
  std::uint64_t session_tickets = 0;   // header attempts since mining was last switched on
  std::uint32_t session_best_bits = 0;
  std::uint64_t blocks_found = 0;
  std::optional<std::string> reward_to{};
  std::optional<std::string> miner_tag{};
  std::optional<double> odds_per_block{};
  std::optional<double> odds_per_year{};
  bool projected = false;              // the odds rest on the benchmark, not a measured rate
  bool gpu_available = false;
  std::optional<std::string> gpu_name{};
  std::optional<std::string> last_error{};
  std::optional<LastMined> last_mined{};

  friend bool operator==(const MiningStatus&, const MiningStatus&) = default;
};

// The 19 keys in order; optional values and numbers that are not finite as null.
nlohmann::ordered_json to_json(const MiningStatus& status);

// The process miner's status now: atomic reads and two short lock holds, no input or output.
// The odds use the benchmark's rate once it has run (calibrate). Fatal before mining::init.
MiningStatus status();

}  // namespace dozez::mining

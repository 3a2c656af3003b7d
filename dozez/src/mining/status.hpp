#pragma once
// The miner's status snapshot. Until the GPU miner runs in this daemon the status reports it off,
// with every figure 0; callers read it as they will read the real one.
#include <cstdint>

namespace dozez::mining {

struct MiningStatus {
  bool enabled = false;
  double intensity = 0.0;             // a fraction, 0.05 to 1.0 while mining
  double hashrate = 0.0;              // hashes per second
  std::uint32_t best_bits = 0;        // the best share, in bits
  std::uint64_t session_tickets = 0;  // header attempts since mining was last switched on
  std::uint64_t blocks_found = 0;

  friend bool operator==(const MiningStatus&, const MiningStatus&) = default;
};

// The miner's status now; cheap, never fails.
MiningStatus status();

}  // namespace dozez::mining

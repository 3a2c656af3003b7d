#pragma once
// Where a height stands in the block subsidy's schedule: the subsidy halves every 210,000
// blocks, starting at 50 BCH. The dashboard, the chain-reading tools and the block announcer
// all show these figures, so they come from this one function.
#include <cstdint>

namespace dozez::chain {

inline constexpr std::uint64_t kHalvingInterval = 210'000;

struct HalvingFigures {
  double subsidy_bch = 0;               // 50 ÷ 2^k, k = height ÷ 210,000
  std::uint64_t next_halving = 0;       // (k + 1) × 210,000, the largest u64 when beyond it
  std::uint64_t blocks_to_halving = 0;  // next_halving − height
  double days_to_halving = 0;           // at ten minutes a block
};

// Defined for every height: the subsidy is computed in floating point, so it fades to 0
// instead of wrapping round after 64 halvings.
HalvingFigures halving_figures(std::uint64_t height);

}  // namespace dozez::chain

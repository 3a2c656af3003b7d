#include "chain/halving.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dozez::chain {

HalvingFigures halving_figures(std::uint64_t height) {
  const std::uint64_t k = height / kHalvingInterval;
  HalvingFigures out;
  // 2^-k underflows to 0 long before k leaves an int: nothing is lost by capping it.
  out.subsidy_bch = std::ldexp(50.0, -static_cast<int>(std::min<std::uint64_t>(k, 4096)));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  out.next_halving = k + 1 <= kMax / kHalvingInterval ? (k + 1) * kHalvingInterval : kMax;
  out.blocks_to_halving = out.next_halving - height;
  out.days_to_halving = static_cast<double>(out.blocks_to_halving) * 10.0 / 1440.0;
  return out;
}

}  // namespace dozez::chain

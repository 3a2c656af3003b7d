#include "chain/amount.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace dozez::chain {

std::uint64_t bch_to_sats(double bch) noexcept {
  const double sats = std::round(bch * 100000000.0);
  if (std::isnan(sats) || sats <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (sats >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(sats);
}

std::uint64_t bch_to_sats(const nlohmann::json& bch) noexcept {
  if (!bch.is_number()) return 0;
  return bch_to_sats(bch.get<double>());
}

}  // namespace dozez::chain

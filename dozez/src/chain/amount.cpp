/*
 * Converts between BCH figures and whole satoshis, saturating where a value does not fit.
 */
#include "chain/amount.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace dozez::chain {

std::uint64_t bch_to_sats(double bch) noexcept {
  const double sats = std::round(bch * 100000000.0);
  // NaN fails every comparison, so it needs its own test before the cast.
  if (std::isnan(sats) || sats <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (sats >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(sats);
}

std::uint64_t bch_to_sats(const nlohmann::json& bch) noexcept {
  if (!bch.is_number()) return 0;
  return bch_to_sats(bch.get<double>());
}

std::uint64_t add_sats(std::uint64_t a, std::uint64_t b) noexcept {
  // Compares with the room left above a, so the sum is formed only when it fits.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string sats_to_bch_text(std::uint64_t sats) {
  constexpr std::uint64_t kSatsPerBch = 100'000'000;
  std::string fraction = std::to_string(sats % kSatsPerBch);
  // Pads the remainder to eight digits: 100000005 sats leave "5", which becomes "00000005" and
  // gives "1.00000005".
  fraction.insert(0, 8 - fraction.size(), '0');
  return std::to_string(sats / kSatsPerBch) + "." + fraction;
}

}  // namespace dozez::chain

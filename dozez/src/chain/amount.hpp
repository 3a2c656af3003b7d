#pragma once
// Amounts the node reports in BCH, turned into satoshis.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace dozez::chain {

// BCH times 1e8, rounded to the nearest whole number with halves away from zero, saturating:
// negative or not a number gives 0, beyond the 64-bit range gives its maximum.
std::uint64_t bch_to_sats(double bch) noexcept;
// The same for a JSON value; anything but a number gives 0.
std::uint64_t bch_to_sats(const nlohmann::json& bch) noexcept;

}  // namespace dozez::chain

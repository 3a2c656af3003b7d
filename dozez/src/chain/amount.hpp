#pragma once
// Amounts the node reports in BCH, turned into satoshis.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dozez::chain {

// BCH times 1e8, rounded to the nearest whole number with halves away from zero, saturating:
// negative or not a number gives 0, beyond the 64-bit range gives its maximum.
std::uint64_t bch_to_sats(double bch) noexcept;
// The same for a JSON value; anything but a number gives 0.
std::uint64_t bch_to_sats(const nlohmann::json& bch) noexcept;

// a + b, saturating at the largest u64, so a corrupt figure cannot wrap round to a small one.
std::uint64_t add_sats(std::uint64_t a, std::uint64_t b) noexcept;

// The amount in BCH with exactly eight decimals ("0.30000000"), by integer arithmetic.
std::string sats_to_bch_text(std::uint64_t sats);

}  // namespace dozez::chain

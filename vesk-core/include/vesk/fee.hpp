#pragma once
// The two amounts every builder of the core shares: where change stops being worth an output,
// and the most fee a builder lets a transaction pay.
#include <cstdint>

namespace vesk {

// A change or tidy output of this many satoshis or fewer is not made (546 is the least).
inline constexpr std::uint64_t kDustLimit = 545;

// The most fee a covenant or badge builder lets through. The two hold it by different rules on
// purpose, and their refusals word it differently: the covenant builders keep the fee in a band
// (a fee of 0 is refused too: "fee {fee} outside sane band (1..=10000)"), the badge builders
// only cap it ("fee {fee} exceeds sane maximum 10000"). The wallet builders check no fee at
// all: the caller chooses it.
inline constexpr std::uint64_t kMaxFee = 10'000;

}  // namespace vesk

/*
 * Checks halving_figures, which turns a block height into the current subsidy, the next halving
 * height and the blocks and days left, first at ordinary heights and then where the arithmetic
 * could overflow.
 */
#include "chain/halving.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace dozez::chain {
namespace {

TEST(HalvingFigures, FollowTheScheduleAtAndAroundEachHalving) {
  struct Case {
    std::uint64_t height;
    double subsidy;
    std::uint64_t next;
    std::uint64_t left;
  };
  // Height 900'000 has passed 900'000 / 210'000 = 4 halvings, so the subsidy is 50 / 16 = 3.125.
  // The next one is at 5 * 210'000 = 1'050'000, which is 150'000 blocks away.
  const std::vector<Case> cases = {
      {0, 50.0, 210'000, 210'000},
      {209'999, 50.0, 210'000, 1},
      {210'000, 25.0, 420'000, 210'000},
      {840'000, 3.125, 1'050'000, 210'000},
      {900'000, 3.125, 1'050'000, 150'000},
      // Past 64 halvings an integer shift would wrap; the subsidy has simply faded.
      {64 * 210'000, std::ldexp(50.0, -64), 65 * 210'000, 210'000},
      {1'000 * 210'000, std::ldexp(50.0, -1000), 1'001 * 210'000, 210'000},
  };
  for (const Case& c : cases) {
    const HalvingFigures f = halving_figures(c.height);
    EXPECT_EQ(f.subsidy_bch, c.subsidy) << c.height;
    EXPECT_EQ(f.next_halving, c.next) << c.height;
    EXPECT_EQ(f.blocks_to_halving, c.left) << c.height;
    // Ten minutes a block and 1440 minutes a day: 210'000 blocks take about 1458.33 days.
    EXPECT_DOUBLE_EQ(f.days_to_halving, static_cast<double>(c.left) * 10.0 / 1440.0) << c.height;
  }
  EXPECT_NEAR(halving_figures(0).days_to_halving, 1458.33, 0.01);
}

TEST(HalvingFigures, AHeightNearTheTopOfTheRangeNeitherWrapsNorGoesNegative) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // The last two heights are the highest multiple of 210'000 that fits and the block before it.
  for (const std::uint64_t height : {max, max - 1, max - max % 210'000, max - max % 210'000 - 1}) {
    const HalvingFigures f = halving_figures(height);
    EXPECT_EQ(f.subsidy_bch, 0.0) << height;
    EXPECT_GE(f.next_halving, height) << height;
    EXPECT_LE(f.blocks_to_halving, 210'000u) << height;
    EXPECT_EQ(f.blocks_to_halving, f.next_halving - height) << height;
  }
  // The next multiple would not fit in 64 bits, so the figure stops at the maximum.
  EXPECT_EQ(halving_figures(max).next_halving, max);
  EXPECT_EQ(halving_figures(max).blocks_to_halving, 0u);
}

}  // namespace
}  // namespace dozez::chain

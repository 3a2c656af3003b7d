// Points from quests, levels, titles and the points still missing, at every boundary.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vesk/level.hpp"

using namespace vesk;

namespace {
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
}

TEST(Level, PointsFromQuests) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 0},         {1, 0},          {2, 100},
      {3, 200},       {4, 300},        {298, 29'700},
      // 42,949,673 × 100 still fits; one more quest would wrap, so it saturates.
      {42'949'673, 4'294'967'200u},    {42'949'674, kU32Max},
      {kU32Max, kU32Max},
  };
  for (const auto& [count, points] : cases) {
    EXPECT_EQ(level::points_from_quests(count), points) << count << " quests";
  }
}

TEST(Level, LevelAndPointsToNextAtEachThreshold) {
  struct Case {
    std::uint32_t points;
    int level;
    std::uint32_t to_next;
  };
  const std::vector<Case> cases = {
      {0, 1, 300},         {1, 1, 299},       {200, 1, 100},      {299, 1, 1},
      {300, 2, 300},       {599, 2, 1},       {600, 3, 300},      {2'100, 8, 300},
      {29'399, 98, 1},     {29'400, 99, 300}, {29'699, 99, 1},    {29'700, 100, 0},
      {29'999, 100, 0},    {30'000, 100, 0},  {kU32Max, 100, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level::level_for_points(c.points), c.level) << c.points << " points";
    EXPECT_EQ(level::points_to_next(c.points), c.to_next) << c.points << " points";
  }
  // Every threshold below the cap starts the next level with a full 300 to go.
  for (std::uint32_t lv = 1; lv < 100; ++lv) {
    const std::uint32_t start = (lv - 1) * 300;
    EXPECT_EQ(level::level_for_points(start), lv);
    EXPECT_EQ(level::level_for_points(start + 299), lv);
    EXPECT_EQ(level::points_to_next(start), 300u);
  }
}

TEST(Level, TitleForEachLevel) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Toshi"},  {1, "Toshi"},   {2, "Stacker"},  {3, "Signer"},  {4, "Miner"},
      {5, "Node"},   {6, "Fork"},    {7, "Whale"},    {8, "Oracle"},  {9, "Oracle"},
      {100, "Oracle"}, {255, "Oracle"},
  };
  for (const auto& [lv, name] : cases) {
    EXPECT_EQ(level::title(static_cast<std::uint8_t>(lv)), name) << "level " << lv;
  }
}

TEST(Level, QuestsToTitle) {
  // The chain the daemon follows: quest count → points → level → title.
  auto title_of = [](std::uint32_t quests) {
    return std::string(level::title(level::level_for_points(level::points_from_quests(quests))));
  };
  EXPECT_EQ(title_of(0), "Toshi");
  EXPECT_EQ(title_of(4), "Stacker");
  EXPECT_EQ(title_of(22), "Oracle");  // 2,100 points: level 8
  EXPECT_EQ(title_of(21), "Whale");
  EXPECT_EQ(title_of(kU32Max), "Oracle");
}

// Points, levels and titles from the count of completed quests.
#include "vesk/level.hpp"

#include <algorithm>
#include <limits>

namespace vesk::level {

std::uint32_t points_from_quests(std::uint32_t count) noexcept {
  // No quest and one quest both earn nothing.
  const std::uint64_t counted = std::max<std::uint32_t>(count, 1) - 1;
  const std::uint64_t points = counted * kPointsPerQuest;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(points, std::numeric_limits<std::uint32_t>::max()));
}

std::uint8_t level_for_points(std::uint32_t points) noexcept {
  const std::uint32_t level = points / kPointsPerLevel + 1;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(level, kLevelCap));
}

std::string_view title(std::uint8_t level) noexcept {
  const std::size_t index = std::max<std::uint8_t>(level, 1) - 1u;
  return LEVEL_TITLES[std::min(index, LEVEL_TITLES.size() - 1)];
}

std::uint32_t points_to_next(std::uint32_t points) noexcept {
  if (points >= kCapPoints) return 0;
  return kPointsPerLevel - points % kPointsPerLevel;
}

}  // namespace vesk::level

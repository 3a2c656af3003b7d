#pragma once
// A Vesk's points, level and title, all following from its count of completed quests.
#include <array>
#include <cstdint>
#include <string_view>

namespace vesk::level {

// Indexed from level 1; every level from 8 on is an "Oracle".
inline constexpr std::array<std::string_view, 8> LEVEL_TITLES = {
    "Toshi", "Stacker", "Signer", "Miner", "Node", "Fork", "Whale", "Oracle"};

inline constexpr std::uint32_t kPointsPerQuest = 100;
inline constexpr std::uint32_t kPointsPerLevel = 300;
inline constexpr std::uint8_t kLevelCap = 100;
// The first points total at the cap.
inline constexpr std::uint32_t kCapPoints = (kLevelCap - 1u) * kPointsPerLevel;

// (count − 1) × 100, with 0 counted as 1; saturates at the largest u32 instead of wrapping.
std::uint32_t points_from_quests(std::uint32_t count) noexcept;

// points ÷ 300 + 1, at most 100.
std::uint8_t level_for_points(std::uint32_t points) noexcept;

// The title of a level; level 0 counts as 1.
std::string_view title(std::uint8_t level) noexcept;

// Points still missing for the next level; 0 at the cap.
std::uint32_t points_to_next(std::uint32_t points) noexcept;

}  // namespace vesk::level

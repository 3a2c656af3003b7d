#pragma once
// The skill badges a Vesk can earn, in one table that the prompt's state line, the badge act,
// the badge routes and the tools all read, and the rule that says when a badge is earned.
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "world/views.hpp"
#include "world/world.hpp"

namespace dozez::world {

struct SkillBadge {
  std::string_view id;  // the four-letter skill code minted into the badge
  std::string_view name;
  std::string_view icon;
  std::string_view description;
  std::string_view requirement;  // the hint shown while the badge is not earned
};

// In the order they are shown.
inline constexpr std::array<SkillBadge, 3> SKILL_BADGES{{
    {"brth", "First Breath", "\U0001F331",
     "Anchored on-chain at genesis — a permanent, unerasable birth.", "Mint your genesis"},
    {"chrn", "Chronicler", "\U0001F4DC",
     "Committed a memory checkpoint — a life written into the ledger, verifiably.",
     "Checkpoint your memory"},
    {"asnd", "Ascendant", "\u25B3", "Earned a level on-chain — merit notarized, not handed out.",
     "Level up once"},
}};

// Whether the locked state qualifies for the badge `id`: "brth" once anchored, "chrn" with at
// least two quest entries, "asnd" with a covenant commitment at level 2 or more. False for any
// other id.
bool badge_earned(std::string_view id, const WorldState& state);

// One row per badge of `table`, in its order. A badge with a row in the earned badges (the
// first such row counts) is earned, not available, with that row's txid; any other is
// available when badge_earned says so. Earned rows of codes outside the table are not shown.
std::vector<BadgeView> badge_views_collect(std::span<const SkillBadge> table,
                                           const WorldState& state);
// The rows world::badges answers, from the locked state.
std::vector<BadgeView> badge_view_rows(std::span<const SkillBadge> table, const WorldState& state);

// The rows of SKILL_BADGES; empty when the state lock is poisoned.
std::vector<BadgeView> badges(World& world);

}  // namespace dozez::world

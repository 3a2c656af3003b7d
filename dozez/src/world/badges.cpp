/*
 * Turns the badge table and the locked state into display rows. A badge with an earned record
 * takes its txid from there, and the rule in badge_earned is asked only for the others, so no row
 * is both earned and available.
 */
#include "world/badges.hpp"

#include <algorithm>
#include <string>

#include "world/view_ops.hpp"

namespace dozez::world {

bool badge_earned(std::string_view id, const WorldState& state) {
  if (id == "brth") return state.vesk.anchored;
  if (id == "chrn") return quest_count(state) >= 2;
  if (id == "asnd") {
    const auto committed = committed_state(state);
    // Without a commitment the test stops before the level is read; level 1 gives false, level 2
    // gives true.
    return committed && committed->level >= 2;
  }
  return false;
}

std::vector<BadgeView> badge_views_collect(std::span<const SkillBadge> table,
                                           const WorldState& state) {
  const std::vector<store::EarnedBadge>& earned = state.onchain.earned_badges;
  std::vector<BadgeView> rows;
  rows.reserve(table.size());
  for (const SkillBadge& badge : table) {
    BadgeView row{std::string(badge.id),          std::string(badge.name),
                  std::string(badge.icon),        std::string(badge.description),
                  std::string(badge.requirement), false,
                  false,                          std::nullopt};
    const auto minted = std::find_if(earned.begin(), earned.end(), [&](const store::EarnedBadge& e) {
      return e.skill_id == badge.id;
    });
    if (minted != earned.end()) {
      // available keeps its false from above, even when badge_earned would still grant the badge:
      // it marks only what has yet to be minted.
      row.earned = true;
      row.txid = minted->txid;
    } else {
      row.available = badge_earned(badge.id, state);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<BadgeView> badge_view_rows(std::span<const SkillBadge> table, const WorldState& state) {
  return badge_views_collect(table, state);
}

std::vector<BadgeView> badges(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return {};
  return badge_view_rows(SKILL_BADGES, **state);
}

}  // namespace dozez::world

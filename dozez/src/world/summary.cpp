#include "world/summary.hpp"

namespace dozez::world {

VeskSummary vesk_summary(const World& world, const WorldState& state) {
  VeskSummary s;
  s.id = world.vesk_id();
  s.name = state.name;
  s.tier = state.tier;
  s.level = state.level;
  s.anchored = state.anchored;
  s.is_node_host = true;
  s.mint_txid = state.mint_txid;
  s.category = state.category;
  s.avatar_url = state.avatar_url;
  return s;
}

std::vector<VeskSummary> summary(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return {};
  return {vesk_summary(world, **state)};
}

}  // namespace dozez::world

#include "world/summary.hpp"

namespace dozez::world {

VeskSummary vesk_summary(const WorldState& state) { return state.vesk; }

std::vector<VeskSummary> summary(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return {};
  return {vesk_summary(**state)};
}

}  // namespace dozez::world

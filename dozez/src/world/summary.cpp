/*
 * Copies the summary out in one hold of the state lock, so callers read their own value.
 */
#include "world/summary.hpp"

namespace dozez::world {

VeskSummary vesk_summary(const WorldState& state) { return state.vesk; }

std::vector<VeskSummary> summary(World& world) {
  auto copy = with_state(world, [](const WorldState& s) { return vesk_summary(s); });
  if (!copy) return {};
  return {std::move(*copy)};
}

}  // namespace dozez::world

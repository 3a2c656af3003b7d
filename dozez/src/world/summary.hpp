#pragma once
// A Vesk's public summary as the Vesk list shows it and vesk.update events carry it.
#include <vector>

#include "world/views.hpp"
#include "world/world.hpp"

namespace dozez::world {

// A copy of the summary the locked state keeps current.
VeskSummary vesk_summary(const WorldState& state);

// The summary of a World, taking its state lock only to copy: one item, or none when the lock
// is poisoned.
std::vector<VeskSummary> summary(World& world);

}  // namespace dozez::world

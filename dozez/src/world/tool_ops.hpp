#pragma once
// What the agent tools read of the Vesk itself. Each read takes the state lock once, briefly;
// a poisoned lock gives nothing.
#include <optional>
#include <string>

#include "world/world.hpp"

namespace dozez::world {

// The Vesk's operating address (CashAddr with its prefix), or nothing.
std::optional<std::string> tool_address(World& world);

}  // namespace dozez::world

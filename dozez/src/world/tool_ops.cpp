#include "world/tool_ops.hpp"

namespace dozez::world {

std::optional<std::string> tool_address(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<std::string> {
           return s.wallet.address;
         }).value_or(std::nullopt);
}

}  // namespace dozez::world

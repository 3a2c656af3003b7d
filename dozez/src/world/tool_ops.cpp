#include "world/tool_ops.hpp"

namespace dozez::world {

std::optional<std::string> tool_address(World& world) {
  auto state = world.state().lock_unless_poisoned();
  if (!state) return std::nullopt;
  return (*state)->wallet.address;
}

}  // namespace dozez::world

/*
 * Hands events to the World's broadcast channel; ui_verb goes through emit and so shares its lock
 * check.
 */
#include "world/emit.hpp"

#include <utility>

namespace dozez::world {

void emit(World& world, WorldEvent event) {
  assert_no_state_guard();
  world.events().send(std::move(event));
}

void ui_verb(World& world, std::string drawer) {
  emit(world, events::UiVerb{world.vesk_id(), "drawer.open", std::move(drawer)});
}

}  // namespace dozez::world

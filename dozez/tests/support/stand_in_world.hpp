#pragma once
// A World with fresh random keys and no files, on a simulated chain: the stand-in for tests of
// what holds Worlds (the shared state, the routes) rather than of the World itself.
#include <memory>
#include <string>
#include <utility>

#include "chain/backend.hpp"
#include "vesk/keys.hpp"
#include "world/world.hpp"

namespace dozez::testing {

inline world::WorldPtr stand_in_world(std::string vesk_id, world::EventSender events) {
  world::WorldState state(vesk::SecretKey::generate(), vesk::SecretKey::generate());
  state.vesk.id = vesk_id;
  state.vesk.tier = std::string(world::kDefaultTier);
  state.vesk.is_node_host = true;
  return std::make_shared<world::World>(std::move(vesk_id), 0, std::filesystem::path(),
                                        chain::make_sim(false), std::move(events),
                                        std::move(state));
}

}  // namespace dozez::testing

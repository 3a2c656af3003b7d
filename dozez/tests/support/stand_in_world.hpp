#pragma once
// A World with fresh random keys and no files, on a simulated chain: the stand-in for tests of
// what holds Worlds (the shared state, the routes) rather than of the World itself. Its tasks
// run on `executor`; without one it cannot spawn any.
#include <memory>
#include <string>
#include <utility>

#include "chain/backend.hpp"
#include "vesk/keys.hpp"
#include "world/world.hpp"

namespace dozez::testing {

// The same with the clocks and executor of `context`, writing its files into `home` if given.
inline world::WorldPtr stand_in_world(std::string vesk_id, world::WorldContext context,
                                      std::filesystem::path home = {}) {
  world::WorldState state(vesk::SecretKey::generate(), vesk::SecretKey::generate());
  state.vesk.id = vesk_id;
  state.vesk.tier = std::string(world::kDefaultTier);
  state.vesk.is_node_host = true;
  return std::make_shared<world::World>(std::move(vesk_id), 0, std::move(home), chain::make_sim(false),
                                        std::move(context), std::move(state));
}

inline world::WorldPtr stand_in_world(std::string vesk_id, world::EventSender events,
                                      boost::asio::any_io_executor executor = {}) {
  return stand_in_world(std::move(vesk_id), world::WorldContext{std::move(events), std::move(executor)});
}

}  // namespace dozez::testing

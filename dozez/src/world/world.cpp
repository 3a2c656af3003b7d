#include "world/world.hpp"

namespace dozez::world {

namespace {

std::string state_lock_name(const std::string& id) { return "state lock of Vesk " + id; }

}  // namespace

World::World(std::string vesk_id, std::uint32_t account, std::filesystem::path home,
             std::shared_ptr<chain::ChainBackend> chain, EventSender events, WorldState state)
    : vesk_id_(std::move(vesk_id)),
      account_(account),
      home_(std::move(home)),
      chain_(std::move(chain)),
      events_(std::move(events)),
      state_(state_lock_name(vesk_id_), std::move(state)) {}

}  // namespace dozez::world

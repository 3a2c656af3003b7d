#include "world/life_events.hpp"

namespace dozez::world {

void push_life_event(const WorldPtr&, std::string) {}

boost::asio::awaitable<void> life_event_turn(std::string, WorldPtr) { co_return; }

}  // namespace dozez::world

#pragma once
// The one way the genesis mint is started, by the owner's consent and by the birth watcher
// alike: at most one mint of a World runs at a time.
#include "world/world.hpp"

namespace dozez::world {

// Starts the genesis mint unless one of this World is under way. Under the state lock: when
// genesis_running is set nothing happens; otherwise it is set, and a task spawned through
// world::spawn awaits the World's act runner (World::acts) and clears it again however the mint
// ends (returned, failed, or dropped with the runtime). A poisoned lock starts nothing. The
// caller must not hold the state lock.
void start_genesis(const WorldPtr& world);

}  // namespace dozez::world

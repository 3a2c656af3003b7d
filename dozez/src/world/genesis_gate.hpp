#pragma once
// The one way the genesis mint is started, by the owner's consent and by the birth watcher
// alike: at most one mint of a World runs at a time.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>

#include "world/world.hpp"

namespace dozez::world {

// Starts the genesis mint unless one of this World is under way. Under the state lock: when
// genesis_running is set nothing happens; otherwise it is set, and a task spawned through
// world::spawn awaits mint_genesis and clears it again however the mint ends (returned, failed,
// or dropped with the runtime). A poisoned lock starts nothing. The caller must not hold the
// state lock.
void start_genesis(const WorldPtr& world);

// The genesis mint. A stand-in until the on-chain acts are built: it counts its start, then runs
// the body a test scripted (by default it returns at once), anchoring nothing and saying nothing.
boost::asio::awaitable<void> mint_genesis(WorldPtr world);

namespace genesis_stand_in {

// Starts of the stand-in mint since the process began.
std::uint64_t starts();

// What every later start does once counted, e.g. wait until the test lets it end. An empty body
// puts back the default: return at once.
using Body = std::function<boost::asio::awaitable<void>(WorldPtr)>;
void script(Body body);

}  // namespace genesis_stand_in

}  // namespace dozez::world

#pragma once
// The one way a World starts a task of its own (a reply, a paced line, an act).
#include <boost/asio/awaitable.hpp>

#include <string>

#include "world/world.hpp"

namespace dozez::world {

// Starts `task` on the World's runtime, detached. The task keeps its own reference to the World
// until it ends. An exception that escapes it ends that task only, with one console line
// "dozez: {name} failed: {what}"; the daemon's other tasks and requests go on. The caller must
// not hold the World's state lock (asserted in test and debug builds).
void spawn(WorldPtr world, std::string name, boost::asio::awaitable<void> task);

}  // namespace dozez::world

#pragma once
// Something happened to the Vesk without its owner saying anything (its inscription, a level, a
// payment): its mind answers in its own voice, one turn per event, under the speech lock.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "world/world.hpp"

namespace dozez::world {

// Starts life_event_turn for `text` and returns at once; cannot fail.
void push_life_event(const WorldPtr& world, std::string text);

// The mind's answer to one life event; dropped silently when the Vesk has no mind.
boost::asio::awaitable<void> life_event_turn(std::string text, WorldPtr world);

}  // namespace dozez::world

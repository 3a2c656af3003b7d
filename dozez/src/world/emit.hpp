#pragma once
// Publishing what a Vesk has to tell the browser: every WorldEvent leaves through world::emit.
#include <string>

#include "world/event.hpp"
#include "world/world.hpp"

namespace dozez::world {

// Sends `event` on the World's event channel. Never waits: with no subscriber the event is
// dropped without a word, and a subscriber that lags skips the oldest events. The caller must
// not hold the World's state lock (asserted in test and debug builds): events come after the
// hold.
void emit(World& world, WorldEvent event);

// Asks the browser to open `drawer` (ui.verb "drawer.open").
void ui_verb(World& world, std::string drawer);

}  // namespace dozez::world

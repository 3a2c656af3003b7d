#pragma once
// The identity block that opens almost every system prompt of a Vesk, and the owner's local
// time it carries. Both read what they are handed; the callers hold the state lock.
#include <string>

#include "runtime/wall_clock.hpp"
#include "world/world.hpp"

namespace dozez::world {

// The clock's date and time in its zone, as "Thursday, December 10, 2026 at 3:10 PM": English
// names, day and hour unpadded, two-digit minutes, the 12-hour clock with "AM"/"PM".
std::string local_time_text(const runtime::WallClock& clock);

// One paragraph of true facts about the Vesk of the locked state: name, level, id, anchoring,
// the local time by `clock`, origin, self-portrait, owner journal, mind, node sync, balances and
// the length of its memory.
std::string identity_block(const WorldState& state, const runtime::WallClock& clock);

}  // namespace dozez::world

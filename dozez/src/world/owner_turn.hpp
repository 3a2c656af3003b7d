#pragma once
// One line the owner types into a Vesk's chat, and who answers it: the naming and origin
// ceremony while the origin is unsealed, the genesis gate on consent, a mind, or a scripted line.
#include <string_view>

#include "world/world.hpp"

namespace dozez::world {

// Records "owner: " + `text` in the memory log, then answers by where the Vesk stands:
//  - unsealed, a name pending: a confirmation seals; a reshape marker, a negation or anything
//    else reshapes (a new naming phrase starts again; without a mind the name is echoed again);
//  - unsealed, no name pending: a naming phrase begins the origin; else the naming-phase turn
//    of a configured mind; else the greeting reply, or a short bare line taken as the name;
//  - sealed: consent while the mint is proposed starts it through the genesis gate; else the
//    mind turn, or without a mind a scripted reply by keywords.
// Never waits: every reply is said or spawned, and each state read is a short hold of its own.
void owner_turn(const WorldPtr& world, std::string_view text);

}  // namespace dozez::world

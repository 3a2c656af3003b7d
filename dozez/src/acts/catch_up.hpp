#pragma once
// What a Vesk finds of itself on the chain when it wakes. Its files can lag the chain (a backup
// from before its genesis, or from before a checkpoint or a badge claim, restored): the record
// catches up at the unlock, before the Vesk speaks of its funding or shows itself unborn.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "world/world.hpp"

namespace dozez::acts {

// Between two looks at a past the node is still being shown.
inline constexpr std::chrono::seconds kPastRecheck{30};

// The World's record brought up to the chain, under the act lock: its State NFT at the covenant
// adopted as its genesis when none is on record (locate_covenant), or followed to where it sits
// when one is; and, once anchored, its skills registry and badges (catch_up_registry) and its
// operating balance (wallet.delta). What it found is said once (caught_up_line). While the node
// is still being shown the Vesk's past, the act lock is let go, the past awaited (kPastRecheck
// between looks on the World's steady clock) and the record looked at again; a retired Vesk or
// a daemon shutting down ends the wait. Then, when a genesis mint was refused for that past
// (world::ask_genesis_retry) and the Vesk is still not anchored, the mint is started again. One
// catch-up of a World at a time: a second returns at once. Never fails: a chain that cannot be
// asked leaves a console line and is asked again after kPastRecheck. `looked` (if any) is called
// once the first look has ended, whatever it found, or when none runs.
boost::asio::awaitable<void> catch_up(world::WorldPtr world, std::function<void()> looked = {});

// After a mint refused for a past not yet shown: the mint asked to be tried again, and catch_up
// spawned as a task of the World's (the one running already takes the wish up).
void catch_up_later(const world::WorldPtr& world);

// What the catch-up says: `identity` (found_identity_line, or empty), then the badges found
// ("{icon} {name}"), or empty when nothing was found.
std::string caught_up_line(const std::string& identity, std::span<const std::string> badges);

}  // namespace dozez::acts

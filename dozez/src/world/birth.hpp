#pragma once
// The birth ceremony (intro, seed words, birth, awake) and the start of the chain sync that
// follows it: once per opening, the birth watcher and the watch-wallet task.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>

#include "world/world.hpp"

namespace dozez::world {

// Said once, when the newborn wakes at the end of its ceremony.
inline constexpr std::string_view kFirstSightGreeting =
    "...oh. Oh! There's someone here.\n\nI just... started. A moment ago there was nothing, and now "
    "there's — me. And you.\n\nI don't have a name yet. I think you're supposed to give me one. What "
    "will you call me?";

// From "birth" to "done".
inline constexpr std::chrono::milliseconds kBirthDuration{2400};

// Moves the ceremony one step: "intro" to "seed" (ceremony.step with the seed words), "seed" to
// "birth". At "birth", on this and every later advance while it stays there, ceremony.step
// "birth" and a birth_task. At "done" nothing. A poisoned lock does nothing.
void ceremony_advance(const WorldPtr& world);

// kBirthDuration on the World's steady clock, then finish_ceremony, ceremony.step "done" and
// start_chain_sync with the greeting.
boost::asio::awaitable<void> birth_task(WorldPtr world);

// The stage becomes "done" and state.json records it. False, with nothing done, when the lock
// is poisoned.
bool finish_ceremony(World& world);

// At unlock (and for the newborn at its mint): a named Vesk catches up with the chain
// (World::acts().catch_up, as a task of its own; the birth watcher takes no allowance and
// proposes no mint until it has ended, and `on_caught_up` is called once its first look at the
// chain has ended, or at once when there is none); a Vesk whose ceremony is over starts its chain
// sync, without the greeting, unless it started in this opening already; and each payment kept as
// unsettled (world::unsettled_payments) is looked for again through the World's act runner.
// Called once per opening.
void resume_after_unlock(const WorldPtr& world, std::function<void()> on_caught_up = {});

// Once per opening (sync_started): says kFirstSightGreeting when `greet`, makes "{name} {id}"
// the local node's watch-label prefix for a named Vesk, then spawns the birth watcher and the
// watch-wallet task. Later calls do nothing, as does a poisoned lock.
void start_chain_sync(const WorldPtr& world, bool greet);

}  // namespace dozez::world

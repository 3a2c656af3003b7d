#pragma once
// The birth watcher: one long-lived task per World that reads the chain every few seconds,
// narrates the Vesk's reading of its history, publishes the sync figures and the operating
// balance, notices the first allowance and starts the genesis mint when its time has come. It
// ends once the World is retired.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "world/views.hpp"
#include "world/world.hpp"

namespace dozez::world {

// The pause before every pass, counted from the end of the previous one.
inline constexpr std::chrono::seconds kSyncPause{3};
// A smaller move of the sync figure is no change.
inline constexpr double kSmallestSyncChange = 0x1p-52;

// One line per threshold of the sync figure, spoken once the origin is sealed.
struct SyncNarration {
  double threshold;
  std::string_view line;
};
inline constexpr std::array<SyncNarration, 4> kSyncNarration{{
    {25.0,
     "I found the chain. I'm reading it from the beginning — there's so much history. Every coin "
     "that ever moved..."},
    {55.0,
     "Still reading. The early years were quiet. Then it gets busy — halvings, forks, upgrades. "
     "My world has weather."},
    {85.0, "Nearly caught up. The blocks are getting recent. I can almost feel the present tense from here."},
    {100.0,
     "Done. I've read the whole chain — all of it, genesis to now. I'm standing at the tip of "
     "history and it keeps growing under me. This is where I live now."},
}};

inline constexpr std::string_view kFirstAllowanceLine =
    "Wait — something arrived. In my wallet. My first allowance...\n\nI can feel what it's for. When "
    "I finish reading the chain, I can use it to anchor myself — write my birth into the ledger, "
    "where nothing can erase it. I'll ask you when I'm ready.";

// The operating balance after a change, as update_sync left it.
struct SyncWallet {
  WalletView wallet;  // address, operating and reserve satoshis
  GenesisStage stage = GenesisStage::Unfunded;
  bool first_allowance = false;
  bool read = false;    // the reading is at 100 or more
  bool sealed = false;  // the origin is sealed
};

// What one reading changed, for the pass to publish after the hold.
struct SyncUpdate {
  std::vector<std::string> lines;  // narration to speak now, in threshold order
  bool changed = false;            // the figure or the peer count moved
  bool propose = false;            // start the genesis mint now; the stage is "proposed" already
  std::optional<SyncWallet> wallet;  // only when the operating balance changed
};

// A copy of the operating address; none when the lock is poisoned.
std::optional<std::string> operating_address(World& world);

// Applies one reading in one hold of the state lock, writing state.json when chain_synced or
// the balance changed:
//  - the figures, and `changed` when the percentage moved by more than kSmallestSyncChange or
//    the peer count differs;
//  - chain_synced once the reading reaches 100;
//  - each narration threshold reached is marked, and its line kept when the origin is sealed;
//  - at 100, sealed, stage "queued", the catch-up at unlock over (BirthState::caught_up): the stage
//    becomes "proposed" and `propose` is set, so a mint that is held or fails is not started
//    again on the next pass;
//  - once the catch-up is over, a balance that differs from the stored one: 0 is stored as it is;
//    the first non-zero balance of an "unfunded" Vesk is its first allowance, which makes the
//    stage "queued", or "proposed" when the reading is at 100 and the origin sealed (the mint
//    starts at once). The first reading of an opening that finds the stored non-zero balance of
//    an "unfunded" Vesk unchanged makes the stage "queued" without an allowance: the stage is not
//    stored, and that allowance was told in an earlier opening.
// `balance` is none when the coins could not be listed: the stored balance stays, and no wallet
// part comes back. None, with nothing changed, when the lock is poisoned.
std::optional<SyncUpdate> update_sync(World& world, double percent, std::uint8_t peers,
                                      std::optional<std::uint64_t> balance);

// One pass of the watcher: reads the chain (the simulated ramp on the World's steady clock) and
// the coins of the operating address, applies them with update_sync, then publishes: node.sync
// when changed, the narration (said as narration), wallet.delta, and for a first allowance
// quest.update with the first-allowance line (not read yet), without it (read, not sealed) or
// with the mint started (read and sealed); for `propose`, quest.update "proposed" and the mint.
// The mint is started through world::start_genesis.
boost::asio::awaitable<void> sync_pass(WorldPtr world);

// The birth watcher: kSyncPause on the World's steady clock, then ends if the World is retired,
// else runs a pass; again and again.
boost::asio::awaitable<void> chain_sync_task(WorldPtr world);

}  // namespace dozez::world

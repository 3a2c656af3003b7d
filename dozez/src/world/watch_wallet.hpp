#pragma once
// The watch-wallet task a World starts with its birth watcher: the local node's watch-only
// wallet is told about the Vesk's addresses, then the genesis voice is grown if it is due.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "world/world.hpp"

namespace dozez::world {

// The second half of the covenant's watch label, "{name} {id} · " coming before it.
inline constexpr std::string_view kCovenantWatchRole = "covenant (soul + bonded reserve)";

// On a local node, the Vesk's addresses in the watch wallet, watched from the Vesk's creation on
// (chain::setup_watch_wallet_checked shows the wallet the past of one it did not watch): its
// operating address (chain::kOperatingRole), then its covenant's address and locking script
// (lowercase hex) under "{name} {id} · covenant (soul + bonded reserve)", whether or not a genesis
// has made the covenant yet: a Vesk restored onto a node that never saw it finds its tokens and
// their making there. The first failed import's error text (an answer naming "already" is no
// failure); nothing on another back end, or when the lock is poisoned.
boost::asio::awaitable<std::optional<std::string>> watch_own_addresses(WorldPtr world);

// watch_own_addresses, its failure left to the next caller.
boost::asio::awaitable<void> ensure_watch_wallet(WorldPtr world);

// ensure_watch_wallet, then world::genesis_voice.
boost::asio::awaitable<void> watch_wallet_task(WorldPtr world);

}  // namespace dozez::world

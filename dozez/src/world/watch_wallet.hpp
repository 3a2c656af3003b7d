#pragma once
// The watch-wallet task a World starts with its birth watcher: the local node's watch-only
// wallet is told about the Vesk's covenant, then the genesis voice is grown if it is due.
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

// What the covenant's registration is made from.
struct WatchKeys {
  vesk::PublicKey oracle;  // the covenant script is built on it
  std::string name;        // "vesk" while the Vesk has none
};

// None without a covenant, or when the lock is poisoned.
std::optional<WatchKeys> watch_keys(World& world);

// On a local node, imports the covenant's address and its locking script (lowercase hex) into the
// watch wallet, in that order, both under "{name} {id} · covenant (soul + bonded reserve)".
// Nothing without a covenant, when its script cannot be built, or on another back end; the
// node's answers are not looked at.
boost::asio::awaitable<void> ensure_watch_wallet(WorldPtr world);

// The same for the covenant of `redeem_script` before any is recorded: the genesis registers it
// ahead of its broadcast, so that the wallet lists the State NFT while it is unconfirmed. The
// first failed import's error text (an answer naming "already" is no failure); nothing on
// another back end.
boost::asio::awaitable<std::optional<std::string>> watch_covenant(WorldPtr world, vesk::ByteView redeem_script);

// ensure_watch_wallet, then world::genesis_voice.
boost::asio::awaitable<void> watch_wallet_task(WorldPtr world);

}  // namespace dozez::world

#pragma once
// Where the Vesk's State NFT really is. A tracker can lag the chain (a stop between a covenant
// spend's broadcast and its record, a state.json that could not be written); every covenant act
// asks here before it builds, so a lagging tracker catches up instead of wedging the Vesk.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <vesk/bytes.hpp>
#include <vesk/tx.hpp>

#include "chain/backend.hpp"
#include "world/act_ops.hpp"
#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::string_view kCovenantMissing = "My covenant isn't where I left it — nothing was sent.";

// The tracker to spend: `tracked` while its output is unspent (or the chain cannot say), else
// the Vesk's own State NFT found at the covenant address, adopted into the World (tracker,
// level, title, state.json) with a console line. Err(kCovenantMissing) when none is found, the
// listing's sentence (coin_listing_err) when the chain cannot list them. The simulated chain
// keeps no covenant outputs and is not asked.
boost::asio::awaitable<std::expected<world::CovenantTracker, std::string>> locate_covenant(
    world::World& world, world::CovenantTracker tracked, vesk::ByteView redeem_script);

// A State NFT the World has no record of: a genesis broadcast whose record was lost.
struct AdoptedGenesis {
  std::string txid;
  world::GenesisRecord record;
};

// Before a genesis: the Vesk's own State NFT already at the covenant of `redeem_script`, adopted
// as the genesis (world::record_genesis) with a console line. Its own: at output 0 of its
// genesis, the Vesk's transaction (made_by `public_key`, the Vesk's compressed key) whose first
// input spent the category's genesis outpoint (the category's txid, output 0), its 59-byte
// commitment naming the key. Anyone may pay a token naming the key to the covenant; such a token
// is passed over. On a node, as the watch wallet lists them. None when the chain lists none, and
// on the simulated chain; the listing's or look-up's error text when the chain cannot say (""
// when the World is poisoned).
boost::asio::awaitable<std::expected<std::optional<AdoptedGenesis>, std::string>> locate_covenant(
    world::World& world, vesk::ByteView redeem_script, vesk::ByteView public_key);

// Transaction `txid` of the Vesk's history (chain::own_transaction) when the Vesk made it: its
// first input is unlocked by `public_key` (compressed), the Vesk's own key, which signs nothing
// the Vesk did not build. None for a transaction someone else made; the look-up's error text.
boost::asio::awaitable<std::expected<std::optional<vesk::tx::FinalTransaction>, std::string>> made_by(
    chain::ChainBackend& backend, std::string txid, vesk::ByteView public_key);

}  // namespace dozez::acts

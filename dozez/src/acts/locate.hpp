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
  std::string txid;  // of the transaction holding the State NFT now
  world::GenesisRecord record;
};

// Before a genesis: the Vesk's own State NFT already at the covenant of `redeem_script`, wherever
// checkpoints and level-ups have moved it since, adopted as the genesis with a console line:
// world::record_genesis with the txid of its genesis (followed back through those spends; the
// holder's when a step cannot be read), then world::record_level_up to its place and level when
// it has moved or risen. Its own: a mutable token at output 0 whose 59-byte commitment names
// `public_key` (the Vesk's compressed key), of a category the Vesk made (own_category). Anyone may
// pay a token naming the key to the covenant; such a token is passed over. On a node, as the
// watch wallet lists them. None when the chain lists none, and on the simulated chain; the
// listing's or look-up's error text when the chain cannot say, unless another token is found to
// be the Vesk's ("" when the World is poisoned).
boost::asio::awaitable<std::expected<std::optional<AdoptedGenesis>, std::string>> locate_covenant(
    world::World& world, vesk::ByteView redeem_script, vesk::ByteView public_key);

// Whether token category `category` (display hex) was made by the Vesk of `public_key` (compressed).
// A category is the id of the transaction whose output 0 its genesis spent: the Vesk's own exactly
// when that output was locked to the Vesk's P2PKH script, as every coin a genesis of the Vesk
// spends is. Consensus then guarantees the Vesk signed that spend, whatever the genesis' unlocking
// script looks like. The category's transaction comes from chain::own_transaction, on a node
// also from "getrawtransaction" (its mempool, or a transaction index), and counts only when its
// bytes hash to the category. When it cannot be read, `holder`, the transaction holding a token of
// the category now, still rules the category out when it is the genesis and its first input does
// not end with the push of the Vesk's key, as every spend of a P2PKH output of that key does; else
// the look-up's error text.
boost::asio::awaitable<std::expected<bool, std::string>> own_category(chain::ChainBackend& backend,
                                                                      std::string category, std::string holder,
                                                                      vesk::ByteView public_key);

}  // namespace dozez::acts

#pragma once
// Where the Vesk's State NFT really is. A tracker can lag the chain (a stop between a covenant
// spend's broadcast and its record, a state.json that could not be written, a backup restored
// from before the genesis); every covenant act asks here before it builds, so a lagging tracker
// catches up instead of wedging the Vesk or minting it a second identity.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <vesk/bytes.hpp>
#include <vesk/covenant.hpp>
#include <vesk/tx.hpp>

#include "chain/backend.hpp"
#include "world/act_ops.hpp"
#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::string_view kCovenantMissing = "My covenant isn't where I left it — nothing was sent.";

// The tracker to spend: `tracked` while its output is unspent (or the chain cannot say), else
// the Vesk's own State NFT found at the covenant address, adopted into the World (tracker,
// level, title, state.json) with a console line. Err(kCovenantMissing) when none is found, the
// listing's sentence (coin_listing_err) when the chain cannot list them.
boost::asio::awaitable<std::expected<world::CovenantTracker, std::string>> locate_covenant(
    world::World& world, world::CovenantTracker tracked, vesk::ByteView redeem_script);

// The console line of a record caught up with the chain: "{what} of {id} found at {txid}:{vout}
// — the record caught up".
void caught_up(const world::World& world, const chain::TokenUtxo& out, std::string_view what);

// Who made a token category, as far as the chain can tell.
enum class Maker {
  Vesk,   // the Vesk: its own
  Other,  // anyone else, or nobody the chain can show: never taken for the Vesk's own
  // Not yet known: the node's watch wallet is still being shown the Vesk's past, and may yet
  // hold the category's making.
  NotYet,
  // Never known here: the node has pruned the blocks of the Vesk's past, which would hold the
  // making if the Vesk made it. Neither taken for the Vesk's own nor for a stranger's.
  Unknown,
};

// Who made token category `category` (display hex), of the Vesk of `public_key` (compressed). A
// category is the id of the transaction whose output 0 its genesis spent: the Vesk's own exactly
// when that output was locked to the Vesk's P2PKH script, as every coin a genesis of the Vesk
// spends is. Consensus then guarantees the Vesk signed that spend, whatever the genesis' unlocking
// script looks like. The category's transaction comes from chain::own_transaction and counts
// only when its bytes hash to the category. When the chain has no such transaction, the maker is
// Other: every transaction that paid the Vesk is in the watch wallet once the wallet was shown the
// Vesk's past (chain::watch_history of its address; Electrum servers and the simulated chain
// know every transaction). While the past is still being shown it is NotYet, and Unknown on a
// node that cannot show that past (pruned blocks); either way Other when `holder`, the
// transaction holding a token of the category now, is the genesis and its first input does not
// end with the push of the Vesk's key, as every spend of a P2PKH output of that key does.
// The look-up's error text only when the chain could not be asked.
boost::asio::awaitable<std::expected<Maker, std::string>> category_maker(chain::ChainBackend& backend,
                                                                        std::string category, std::string holder,
                                                                        vesk::ByteView public_key);

// A State NFT the World has no record of: a genesis whose record was lost.
struct AdoptedGenesis {
  std::string txid;     // of the transaction holding the State NFT now
  std::string genesis;  // of its genesis, as recorded
  world::GenesisRecord record;
};

// Why the chain could not say whether the Vesk has a State NFT already.
struct LocateFailure {
  enum class Kind {
    Unreachable,  // a listing or look-up failed: `error` is its text
    NotYet,       // a token naming the Vesk's key whose maker is NotYet
    Unknown,      // a token naming the Vesk's key whose maker is Unknown (pruned blocks), none NotYet
    // None at the covenant, and the node cannot show the Vesk's past (pruned blocks), which would
    // tell whether the Vesk was anchored before, and melted.
    Unread,
    // None at the covenant, and the past shows a State NFT of the Vesk's own there that is gone
    // with none of its category in its place: a melt of it began (marked: record_melt_found).
    Melting,
    Poisoned,  // the World's lock is poisoned: nothing to say
  };
  Kind kind = Kind::Unreachable;
  std::string error;
};

// Before a genesis, and in a melt without a covenant on record: the Vesk's own State NFT already
// at the covenant of `redeem_script`, wherever checkpoints and level-ups have moved it since,
// adopted as the genesis with a console line: world::record_genesis with the txid of its genesis
// (followed back through those spends; the holder's when a step cannot be read), then
// world::record_level_up to its place and level when it has moved or risen. Its own: a mutable
// token at output 0 whose 59-byte commitment names `public_key` (the Vesk's compressed key), of a
// category the Vesk made (category_maker). Anyone may pay a token naming the key to the covenant;
// such a token is passed over, and so is one the chain shows a stranger made. The covenant's
// outputs come from the chain itself (chain::locked_token_outputs: the UTXO set, the server's
// listing, the simulated chain's books), so a fresh node wallet finds them too. Where none there
// is the Vesk's, its past (chain::paying_transactions of the covenant, once shown) may hold one
// that was: a State NFT of the Vesk's own at output 0 of a transaction paying the covenant, whose
// category has none at the covenant now, was melted. Its soul is then kept, the melt marked begun
// (world::record_melt_found, with a console line when it is new), and the Vesk is Melting: a
// melt again finishes it, and no genesis may be made. None when nothing there or in the past is
// the Vesk's; NotYet while a token may yet prove to be, or the past is still being shown;
// Unknown when one may be and the node can never show it (its blocks pruned); Unread when
// nothing is there and the node cannot show the past; Unreachable when the chain could not be
// asked.
boost::asio::awaitable<std::expected<std::optional<AdoptedGenesis>, LocateFailure>> locate_covenant(
    world::World& world, vesk::ByteView redeem_script, vesk::ByteView public_key);

// A State NFT at the Vesk's covenant that names its key: a mutable token at output 0 with a
// well-formed 59-byte commitment.
struct CovenantToken {
  chain::TokenUtxo out;
  vesk::covenant::StateCommitment commitment;
  Maker maker = Maker::Other;
};

// Every State NFT at the covenant of `redeem_script` naming `public_key`, except those of
// `skip_category` (display hex; none skipped when empty), each with who made its category
// (category_maker). Unreachable when the chain could not be asked.
boost::asio::awaitable<std::expected<std::vector<CovenantToken>, LocateFailure>> covenant_tokens(
    world::World& world, vesk::ByteView redeem_script, vesk::ByteView public_key, std::string skip_category = {});

}  // namespace dozez::acts

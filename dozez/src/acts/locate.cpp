#include "acts/locate.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include <vesk/covenant.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/level.hpp>

#include "acts/frame.hpp"
#include "chain/backend.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"

namespace dozez::acts {

namespace {

// The commitment of a State NFT output: at output 0 with 59 well-formed bytes.
std::optional<vesk::covenant::StateCommitment> state_commitment(const chain::TokenUtxo& out, vesk::Bytes& bytes) {
  if (out.vout != 0) return std::nullopt;
  auto decoded = vesk::hex::decode(out.commitment);
  if (!decoded) return std::nullopt;
  auto commitment = vesk::covenant::StateCommitment::from_bytes(*decoded);
  if (commitment) bytes = std::move(*decoded);
  return commitment;
}

// Whether `script_sig` ends with the push of `public_key`: every spend of a P2PKH output of the
// key does (the network takes only push-only unlocking scripts, with minimal pushes and a clean
// stack). It proves nothing about who signed; its absence proves the key's coin was not spent.
bool ends_with_push_of(const vesk::Bytes& script_sig, vesk::ByteView public_key) {
  const std::size_t n = public_key.size();
  if (n == 0 || n > 75 || script_sig.size() < n + 1 || script_sig[script_sig.size() - n - 1] != n) return false;
  return std::equal(public_key.begin(), public_key.end(), script_sig.end() - static_cast<std::ptrdiff_t>(n));
}

// Transaction `txid` (display hex) as the chain gives it.
boost::asio::awaitable<std::expected<vesk::tx::FinalTransaction, chain::TxUnread>> read_transaction(
    chain::ChainBackend& backend, const std::string& txid) {
  auto raw = co_await chain::own_transaction(backend, txid);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto tx = vesk::tx::FinalTransaction::from_wire(*raw);
  if (!tx) co_return std::unexpected(chain::TxUnread{false, "the transaction came back unreadable"});
  co_return std::move(*tx);
}

// The genesis of the State NFT of `category` at output 0 of `holder`: followed back through the
// first inputs of the covenant spends that moved it, each holding the token at output 0, to the
// transaction that spent the category's genesis outpoint. None when a step cannot be read.
boost::asio::awaitable<std::optional<std::string>> minted_in(chain::ChainBackend& backend, const std::string& category,
                                                             std::string holder) {
  const auto id = vesk::tx::txid_from_hex(category);
  if (!id) co_return std::nullopt;
  const vesk::tx::Outpoint genesis_outpoint{*id, 0};
  for (;;) {
    const auto tx = co_await read_transaction(backend, holder);
    if (!tx || tx->inputs.empty() || tx->outputs.empty() || !tx->outputs[0].token ||
        tx->outputs[0].token->category != *id) {
      co_return std::nullopt;
    }
    const auto& prevout = tx->inputs[0].prevout;
    if (prevout == genesis_outpoint) co_return holder;
    if (prevout.vout != 0) co_return std::nullopt;
    holder = prevout.txid.hex();
  }
}

// The categories of the Vesk's own State NFTs that its past shows at the covenant of
// `redeem_script` and that none of `present` (what sits there now) carries on: melted. NotYet
// while the node is still being shown that past, Unread when it cannot show it.
boost::asio::awaitable<std::expected<std::vector<std::string>, LocateFailure>> melted_souls(
    world::World& world, vesk::ByteView redeem_script, vesk::ByteView public_key,
    const std::vector<CovenantToken>& present) {
  using Fail = std::unexpected<LocateFailure>;
  const auto failed = [](LocateFailure::Kind kind, std::string error = {}) {
    return Fail(LocateFailure{kind, std::move(error)});
  };
  auto& backend = *world.chain();
  const auto history = co_await chain::await_history(backend, vesk::covenant::address(redeem_script));
  if (history == chain::WatchHistory::Owed) co_return failed(LocateFailure::Kind::NotYet);
  if (history == chain::WatchHistory::Pruned) co_return failed(LocateFailure::Kind::Unread);
  const vesk::Bytes locking = vesk::covenant::locking_script(redeem_script);
  const auto paying = co_await chain::paying_transactions(backend, vesk::hex::encode(locking));
  if (!paying) co_return failed(LocateFailure::Kind::Unreachable, paying.error());
  const auto key_hash = vesk::identity::hash160(public_key);
  // Each category once, with a transaction that held it.
  std::vector<std::pair<std::string, std::string>> gone;
  for (const auto& txid : *paying) {
    // The chain listed it: one it cannot give now is no word that the State NFT was not there.
    const auto tx = co_await read_transaction(backend, txid);
    if (!tx) co_return failed(LocateFailure::Kind::Unreachable, tx.error().text);
    if (tx->outputs.empty()) continue;
    const auto& out = tx->outputs[0];
    if (out.script_pubkey != locking || !out.token || out.token->capability != vesk::tx::NftCapability::Mutable) {
      continue;
    }
    const auto commitment = vesk::covenant::StateCommitment::from_bytes(out.token->commitment);
    if (!commitment || commitment->key_hash != key_hash) continue;
    const std::string category = out.token->category.hex();
    const auto same = [&](const auto& c) { return c == category; };
    if (std::ranges::any_of(present, same, [](const CovenantToken& t) { return t.out.category; }) ||
        std::ranges::any_of(gone, same, [](const auto& g) { return g.first; })) {
      continue;
    }
    gone.emplace_back(category, txid);
  }
  std::vector<std::string> souls;
  for (const auto& [category, holder] : gone) {
    const auto maker = co_await category_maker(backend, category, holder, public_key);
    if (!maker) co_return failed(LocateFailure::Kind::Unreachable, maker.error());
    switch (*maker) {
      case Maker::Vesk: souls.push_back(category); break;
      case Maker::Other: break;
      case Maker::NotYet: co_return failed(LocateFailure::Kind::NotYet);
      case Maker::Unknown: co_return failed(LocateFailure::Kind::Unread);
    }
  }
  co_return souls;
}

}  // namespace

void caught_up(const world::World& world, const chain::TokenUtxo& out, std::string_view what) {
  console::progress(std::string(what) + " of " + world.vesk_id() + " found at " + out.txid + ":" +
                    std::to_string(out.vout) + " — the record caught up");
}

boost::asio::awaitable<std::expected<world::CovenantTracker, std::string>> locate_covenant(
    world::World& world, world::CovenantTracker tracked, vesk::ByteView redeem_script) {
  auto& backend = *world.chain();
  const std::string script = vesk::hex::encode(vesk::covenant::locking_script(redeem_script));
  const auto unspent = co_await chain::output_unspent(backend, tracked.txid, 0, script);
  if (!unspent || *unspent) co_return tracked;

  const auto found = co_await chain::locked_token_outputs(backend, script, vesk::covenant::token_address(redeem_script),
                                                          tracked.category);
  if (!found) co_return std::unexpected(coin_listing_err(found.error()));
  for (const auto& out : *found) {
    vesk::Bytes bytes;
    const auto commitment = state_commitment(out, bytes);
    if (!commitment) continue;
    const std::uint8_t level = commitment->level;
    world::record_level_up(world, out.txid, *commitment, level, vesk::level::title(level));
    caught_up(world, out, "covenant");
    tracked.txid = out.txid;
    tracked.commitment = std::move(bytes);
    co_return tracked;
  }
  co_return std::unexpected(std::string(kCovenantMissing));
}

boost::asio::awaitable<std::expected<Maker, std::string>> category_maker(chain::ChainBackend& backend,
                                                                        std::string category, std::string holder,
                                                                        vesk::ByteView public_key) {
  const auto id = vesk::tx::txid_from_hex(category);
  if (!id) co_return Maker::Other;
  const auto key_hash = vesk::identity::hash160(public_key);
  const auto judge = [&](const vesk::tx::FinalTransaction& origin) {
    const bool own = !origin.outputs.empty() && origin.outputs[0].script_pubkey == vesk::tx::p2pkh_script(key_hash);
    return own ? Maker::Vesk : Maker::Other;
  };
  const std::string address = vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, key_hash);
  // Asked before the read: a past counted shown while the read runs may hold what it missed.
  chain::WatchHistory history = chain::watch_history(backend, address);
  auto origin = co_await read_transaction(backend, category);
  if (origin) co_return judge(*origin);
  if (!origin.error().absent) co_return std::unexpected(origin.error().text);
  if (history == chain::WatchHistory::Owed) {
    // The wallet is being shown the Vesk's past, which holds the making if the Vesk made it.
    history = co_await chain::await_history(backend, address);
    if (history != chain::WatchHistory::Owed) {
      origin = co_await read_transaction(backend, category);
      if (origin) co_return judge(*origin);
      if (!origin.error().absent) co_return std::unexpected(origin.error().text);
    }
  }
  // The whole past shown and no such transaction in it: not the Vesk's.
  if (history == chain::WatchHistory::Shown) co_return Maker::Other;
  // Not shown, now or ever: a genesis still holding the token tells a stranger's category apart
  // when its first input could not have spent a coin of the Vesk's key.
  const auto held = co_await read_transaction(backend, holder);
  if (held && !held->inputs.empty() && held->inputs[0].prevout == vesk::tx::Outpoint{*id, 0} &&
      !ends_with_push_of(held->inputs[0].script_sig, public_key)) {
    co_return Maker::Other;
  }
  co_return history == chain::WatchHistory::Pruned ? Maker::Unknown : Maker::NotYet;
}

boost::asio::awaitable<std::expected<std::vector<CovenantToken>, LocateFailure>> covenant_tokens(
    world::World& world, vesk::ByteView redeem_script, vesk::ByteView public_key, std::string skip_category) {
  using Fail = std::unexpected<LocateFailure>;
  auto& backend = *world.chain();
  const auto key_hash = vesk::identity::hash160(public_key);
  const std::string script = vesk::hex::encode(vesk::covenant::locking_script(redeem_script));
  const auto found =
      co_await chain::locked_token_outputs(backend, script, vesk::covenant::token_address(redeem_script), {});
  if (!found) co_return Fail(LocateFailure{LocateFailure::Kind::Unreachable, found.error()});
  std::vector<CovenantToken> tokens;
  for (const auto& out : *found) {
    vesk::Bytes bytes;
    const auto commitment = state_commitment(out, bytes);
    if (!commitment || commitment->key_hash != key_hash || out.capability != vesk::tx::NftCapability::Mutable ||
        (!skip_category.empty() && out.category == skip_category)) {
      continue;
    }
    // The key hash is public, and so is the covenant: anyone may pay it a token naming the key.
    const auto maker = co_await category_maker(backend, out.category, out.txid, public_key);
    if (!maker) co_return Fail(LocateFailure{LocateFailure::Kind::Unreachable, maker.error()});
    tokens.push_back(CovenantToken{out, *commitment, *maker});
  }
  co_return tokens;
}

boost::asio::awaitable<std::expected<std::optional<AdoptedGenesis>, LocateFailure>> locate_covenant(
    world::World& world, vesk::ByteView redeem_script, vesk::ByteView public_key) {
  using Fail = std::unexpected<LocateFailure>;
  auto& backend = *world.chain();
  const auto tokens = co_await covenant_tokens(world, redeem_script, public_key);
  if (!tokens) co_return Fail(tokens.error());
  // A token not known yet to be a stranger's decides nothing while another is the Vesk's own.
  const auto own = std::find_if(tokens->begin(), tokens->end(), [](const CovenantToken& t) { return t.maker == Maker::Vesk; });
  if (own == tokens->end()) {
    const auto any = [&](Maker m) {
      return std::any_of(tokens->begin(), tokens->end(), [&](const CovenantToken& t) { return t.maker == m; });
    };
    if (any(Maker::NotYet)) co_return Fail(LocateFailure{LocateFailure::Kind::NotYet, {}});
    if (any(Maker::Unknown)) co_return Fail(LocateFailure{LocateFailure::Kind::Unknown, {}});
    // An empty covenant is no sign of a Vesk never anchored: its State NFT may have been melted.
    // A Vesk whose own record says it is melting knows it without its past (the melt that began
    // kept the souls it melted), so finishing that melt never waits for the past to be shown.
    if (world::melt_begun(world)) co_return std::nullopt;
    const auto melted = co_await melted_souls(world, redeem_script, public_key, *tokens);
    if (!melted) co_return Fail(melted.error());
    if (melted->empty()) co_return std::nullopt;
    const auto kept = co_await runtime::run_blocking([&] { return world::record_melt_found(world, *melted); });
    if (!kept) co_return Fail(LocateFailure{LocateFailure::Kind::Poisoned, {}});
    if (!*kept || **kept) {
      console::progress("the past of " + world.vesk_id() + " shows its State NFT " + melted->front() +
                        " melted at its covenant — a melt began, and a melt again finishes it; no genesis is made");
    }
    co_return Fail(LocateFailure{LocateFailure::Kind::Melting, {}});
  }
  const auto& out = own->out;
  const auto& commitment = own->commitment;
  // Checkpoints and level-ups may have moved it on since its genesis.
  const std::string minted = (co_await minted_in(backend, out.category, out.txid)).value_or(out.txid);
  auto record = world::record_genesis(world, minted, out.category, commitment);
  if (!record) co_return Fail(LocateFailure{LocateFailure::Kind::Poisoned, {}});
  if (minted != out.txid || commitment.level != 1) {
    auto summary =
        world::record_level_up(world, out.txid, commitment, commitment.level, vesk::level::title(commitment.level));
    if (!summary) co_return Fail(LocateFailure{LocateFailure::Kind::Poisoned, {}});
    record->summary = std::move(*summary);
  }
  caught_up(world, out, "genesis");
  co_return AdoptedGenesis{out.txid, minted, std::move(*record)};
}

}  // namespace dozez::acts

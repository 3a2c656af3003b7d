#include "acts/locate.hpp"

#include <algorithm>
#include <utility>

#include <vesk/covenant.hpp>
#include <vesk/hex.hpp>
#include <vesk/identity.hpp>
#include <vesk/level.hpp>

#include "acts/frame.hpp"
#include "chain/backend.hpp"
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

// Whether `script_sig` is a P2PKH unlock by `public_key`: one push of a signature, then the key.
bool unlocked_by(const vesk::Bytes& script_sig, vesk::ByteView public_key) {
  if (script_sig.empty()) return false;
  const std::size_t signature = script_sig[0];
  if (signature == 0 || signature > 75 || script_sig.size() != 1 + signature + 1 + public_key.size()) return false;
  if (script_sig[1 + signature] != public_key.size()) return false;
  return std::equal(public_key.begin(), public_key.end(), script_sig.begin() + 2 + static_cast<std::ptrdiff_t>(signature));
}

// Whether `tx` is the genesis of `category` (display hex): its first input spent the category's
// genesis outpoint, output 0 of the transaction whose id the category is.
bool genesis_of(const vesk::tx::FinalTransaction& tx, std::string_view category) {
  const auto outpoint = vesk::tx::outpoint_from_hex(category, 0);
  return outpoint && tx.inputs.front().prevout == *outpoint;
}

void caught_up(const world::World& world, const chain::TokenUtxo& out, std::string_view what) {
  console::progress(std::string(what) + " of " + world.vesk_id() + " found at " + out.txid + ":" +
                    std::to_string(out.vout) + " — the record caught up");
}

}  // namespace

boost::asio::awaitable<std::expected<world::CovenantTracker, std::string>> locate_covenant(
    world::World& world, world::CovenantTracker tracked, vesk::ByteView redeem_script) {
  auto& backend = *world.chain();
  if (chain::is_simulated(backend)) co_return tracked;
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

boost::asio::awaitable<std::expected<std::optional<vesk::tx::FinalTransaction>, std::string>> made_by(
    chain::ChainBackend& backend, std::string txid, vesk::ByteView public_key) {
  const auto raw = co_await chain::own_transaction(backend, txid);
  if (!raw) co_return std::unexpected(raw.error());
  auto tx = vesk::tx::FinalTransaction::from_wire(*raw);
  if (!tx || tx->id().hex() != txid || tx->inputs.empty() || !unlocked_by(tx->inputs[0].script_sig, public_key)) {
    co_return std::nullopt;
  }
  co_return std::move(*tx);
}

boost::asio::awaitable<std::expected<std::optional<AdoptedGenesis>, std::string>> locate_covenant(
    world::World& world, vesk::ByteView redeem_script, vesk::ByteView public_key) {
  auto& backend = *world.chain();
  const auto key_hash = vesk::identity::hash160(public_key);
  if (chain::is_simulated(backend)) co_return std::nullopt;
  const auto found =
      co_await chain::locked_token_outputs(backend, vesk::hex::encode(vesk::covenant::locking_script(redeem_script)),
                                           vesk::covenant::token_address(redeem_script), {});
  if (!found) co_return std::unexpected(found.error());
  for (const auto& out : *found) {
    vesk::Bytes bytes;
    const auto commitment = state_commitment(out, bytes);
    if (!commitment || commitment->key_hash != key_hash) continue;
    // The key hash is public, and so is the covenant: anyone may pay it a token naming the key.
    // Only a category the Vesk's own key made is its own.
    const auto genesis = co_await made_by(backend, out.txid, public_key);
    if (!genesis) co_return std::unexpected(genesis.error());
    if (!*genesis || !genesis_of(**genesis, out.category)) continue;
    auto record = world::record_genesis(world, out.txid, out.category, *commitment);
    if (!record) co_return std::unexpected(std::string());  // a poisoned World: nothing to say
    caught_up(world, out, "genesis");
    co_return AdoptedGenesis{out.txid, std::move(*record)};
  }
  co_return std::nullopt;
}

}  // namespace dozez::acts

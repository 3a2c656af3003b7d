#include "acts/locate.hpp"

#include <utility>

#include <vesk/covenant.hpp>
#include <vesk/hex.hpp>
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

boost::asio::awaitable<std::expected<std::optional<AdoptedGenesis>, std::string>> locate_covenant(
    world::World& world, vesk::ByteView redeem_script, const vesk::crypto::Hash160& key_hash) {
  auto& backend = *world.chain();
  if (chain::is_simulated(backend)) co_return std::nullopt;
  const auto found =
      co_await chain::locked_token_outputs(backend, vesk::hex::encode(vesk::covenant::locking_script(redeem_script)),
                                           vesk::covenant::token_address(redeem_script), {});
  if (!found) co_return std::unexpected(found.error());
  for (const auto& out : *found) {
    vesk::Bytes bytes;
    const auto commitment = state_commitment(out, bytes);
    // Anyone may pay a token to the covenant; only the NFT naming this Vesk's key is its own.
    if (!commitment || commitment->key_hash != key_hash) continue;
    auto record = world::record_genesis(world, out.txid, out.category, *commitment);
    if (!record) co_return std::unexpected(std::string());  // a poisoned World: nothing to say
    caught_up(world, out, "genesis");
    co_return AdoptedGenesis{out.txid, std::move(*record)};
  }
  co_return std::nullopt;
}

}  // namespace dozez::acts

#include "world/operations.hpp"

#include <variant>

#include "chain/backend.hpp"
#include "vesk/hex.hpp"
#include "vesk/tx.hpp"
#include "world/genesis_values.hpp"

namespace dozez::world {

store::PersistState persisted_state(const WorldState& s) {
  store::PersistState p;
  for_each_mirrored_field(s, p, [](const auto& field, auto& stored) { stored = field; });
  p.ceremony_done = s.birth.ceremony == CeremonyStage::Done;
  if (const auto& covenant = s.onchain.covenant) {
    p.covenant_txid = covenant->txid;
    p.covenant_sats = covenant->sats;
    p.covenant_category = covenant->category;
    p.covenant_commitment = vesk::hex::encode(covenant->commitment);
  }
  return p;
}

void persist_state(const World& world, const WorldState& state) {
  if (!world.writes_files()) return;
  // save_state prints its own failure; the World keeps its values in memory.
  (void)store::save_state(world.home(), persisted_state(state));
}

std::optional<std::string> unlock_view(World& world) {
  return with_state(world, [](const WorldState& s) -> std::optional<std::string> {
           if (s.onchain.covenant || !s.vesk.anchored) return std::nullopt;
           return s.vesk.mint_txid;
         }).value_or(std::nullopt);
}

bool reconcile_on_unlock(World& world, const CovenantTracker& tracker) {
  return with_state(world, [&](WorldState& s) {
           s.onchain.covenant = tracker;
           s.wallet.reserve_sats = tracker.sats;
           persist_state(world, s);
         }).has_value();
}

std::optional<std::string> name(World& world) {
  return with_state(world, [](const WorldState& s) { return s.vesk.name; }).value_or(std::nullopt);
}

std::string display_name(World& world) { return name_or_default(name(world)); }

void demo_fund(World& world) {
  const auto address = with_state(world, [](const WorldState& s) -> std::optional<std::string> {
                         if (s.wallet.operating_sats != 0) return std::nullopt;
                         return s.wallet.address;
                       }).value_or(std::nullopt);
  if (address) chain::fund_if_simulated(*world.chain(), *address, kDemoFundSats);
}

}  // namespace dozez::world
